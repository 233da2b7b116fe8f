/*
 * Draws the program icon in memory and builds a fixed-size dialog around it, with the version, the
 * platform and an OK button. The drawing uses QPixmap and text, so the application object must
 * exist before programIcon is called.
 */
#include "CAboutDlg.h"

#include "Controls.h"
#include "config/Version.h"

#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtGlobal>

QIcon programIcon() {
    QPixmap pixmap(64, 64);
    // A new pixmap holds undefined pixels, so the area outside the rounded square has to be
    // cleared first.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x1d, 0x4e, 0x89));
    painter.setPen(Qt::NoPen);
    // Runs from 2 to 62 on both axes, leaving a margin of 2 pixels on each side of the 64.
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    QFont letter = painter.font();
    letter.setPixelSize(44);
    letter.setBold(true);
    painter.setFont(letter);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(0, 0, 64, 64), Qt::AlignCenter, QStringLiteral("V"));
    painter.end();
    return QIcon(pixmap);
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("バージョン情報 varnel"));
    auto* icon = new QLabel(this);
    icon->setPixmap(programIcon().pixmap(32, 32));
    auto* version =
        new QLabel(QStringLiteral("Varnel Version ") + QString::fromLatin1(kVarnelVersion), this);
    version->setObjectName(QStringLiteral("version"));
    auto* platform =
        new QLabel(QStringLiteral("Linux, Qt ") + QString::fromLatin1(qVersion()), this);
    platform->setObjectName(QStringLiteral("platform"));
    QPushButton* ok = makeButton(QStringLiteral("OK"), 1, this);
    // makeButton turns the default off, so it is turned on after that call for Enter to close the
    // box.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* texts = new QVBoxLayout;
    texts->addWidget(version);
    texts->addWidget(platform);
    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(texts, 1);
    top->addWidget(ok, 0, Qt::AlignTop);
    auto* box = new QVBoxLayout(this);
    box->addLayout(top);
    // Taken last, when the layout holds all the widgets, so that the hint covers them.
    setFixedSize(sizeHint());
}

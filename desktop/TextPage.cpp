/*
 * Builds a page with a text and its reload and save buttons, and keeps the bytes last loaded or
 * saved in mShown beside the text control. The document's modified flag decides which of the two
 * counts as the page's content.
 */
#include "TextPage.h"

#include "CTabPage2.h"
#include "Controls.h"
#include "DesktopText.h"
#include "Prompter.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

TextPage::TextPage(ServerLink& link, Prompter& prompter, int textId, int reloadId, int saveId,
                   QWidget* parent)
    : QWidget(parent), mLink(link), mPrompter(prompter) {
    QPushButton* reloadButton = makeButton(QStringLiteral("再読み込み"), reloadId, this);
    QPushButton* saveButton = makeButton(QStringLiteral("保存"), saveId, this);
    mText = makeLines(textId, this);
    addIdleButton(this);
    connect(reloadButton, &QPushButton::clicked, this, [this] { reload(); });
    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(reloadButton);
    buttons->addWidget(saveButton);
    buttons->addStretch(1);
    mLayout = new QVBoxLayout(this);
    mLayout->addLayout(buttons);
    mLayout->addWidget(mText, 1);
}

void TextPage::showBytes(std::string bytes) {
    // Shown before the move, which leaves bytes unspecified.
    showLines(*mText, bytes);
    mShown = std::move(bytes);
}

bool TextPage::edited() const {
    return mText->document()->isModified();
}

// An unedited page returns its original bytes, so characters that could not be decoded are not
// written back as replacements. An edited text that cannot be converted gives nothing, after the
// operator has been told why.
std::optional<std::string> TextPage::pageBytes() {
    if (!edited())
        return mShown;
    QStringList refusals;
    std::optional<std::string> bytes = editedLines(*mText, QStringLiteral("テキスト"), refusals);
    if (!bytes)
        warn(refusals.join(QChar('\n')));
    return bytes;
}

// Makes the saved bytes the new unedited state, so that pageBytes returns them until the next
// edit.
void TextPage::markSaved(std::string bytes) {
    mShown = std::move(bytes);
    mText->document()->setModified(false);
}

void TextPage::warn(const QString& text) {
    mPrompter.tell(window(), QMessageBox::Warning, text);
}

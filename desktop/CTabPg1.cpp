/*
 * Moves log lines from a queue to a read-only view on a timer. Each tick takes one limited batch
 * and appends it as a single text, so a flood of lines cannot hold up the window for long; what
 * remains waits for later ticks.
 */
#include "CTabPg1.h"

#include "Controls.h"
#include "DesktopText.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

CTabPg1::CTabPg1(QWidget* parent) : QWidget(parent) {
    mView = makeLines(1004, this);
    mView->setReadOnly(true);
    mView->setLineWrapMode(QPlainTextEdit::NoWrap);
    mView->setMaximumBlockCount(kMaxLines);
    // Without this, the undo history would record the appended text.
    mView->setUndoRedoEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mView);
    addIdleButton(this);

    mTimer = new QTimer(this);
    connect(mTimer, &QTimer::timeout, this, &CTabPg1::takeLines);
    mTimer->start(kTickMilliseconds);
}

void CTabPg1::takeLines() {
    LogLineQueue::Batch batch = mQueue.take(kBatchLines);
    // A batch without lines can still report dropped ones, so both are checked.
    if (batch.lines.empty() && batch.dropped == 0)
        return;
    QString text;
    for (const std::string& line : batch.lines) {
        std::string_view bytes = line;
        // Strips the line's own ending, so "ab\r\n" becomes "ab"; the separators are added below.
        while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r'))
            bytes.remove_suffix(1);
        if (!text.isEmpty())
            text += QChar('\n');
        text += shownText(bytes);
    }
    if (batch.dropped > 0) {
        if (!text.isEmpty())
            text += QChar('\n');
        text += QStringLiteral("(表示できなかったログ %1 行)").arg(batch.dropped);
    }
    // appendPlainText keeps the caret where the operator put it; the view follows the end.
    mView->appendPlainText(text);
    mView->verticalScrollBar()->setValue(mView->verticalScrollBar()->maximum());
}

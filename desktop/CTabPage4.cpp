/*
 * Shows the message board as editable text and, below it, a tree of the threaded news. Loading
 * keeps a copy of the board, and saving hands that copy to the server link as the expected state,
 * so a board that changed in between is noticed instead of replaced unasked. The tree is rebuilt
 * from the link on each reload and takes no part in saving.
 */
#include "CTabPage4.h"

#include "Prompter.h"
#include "ServerLink.h"
#include "storage/Log.h"

#include <QDateTime>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cerrno>

namespace {

QString text(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

void addItems(QTreeWidgetItem* parent, const std::vector<NewsTreeItem>& items);

// Turns the flat, depth-marked list into nested rows. atDepth[d] is the parent for a line of depth
// d, starting with the category at 0. For depths 0, 1, 0 the second row goes under the first, and
// the third goes under the category again.
void addThreads(QTreeWidgetItem* category, const NewsTreeItem& item) {
    std::vector<QTreeWidgetItem*> atDepth{category};
    for (const ThreadLine& line : threadLines(item.articles)) {
        const NewsTreeArticle& a = item.articles[line.article];
        // Cuts off deeper rows left from the previous branch. A line may be at most one level
        // deeper than the one before it; a bigger jump would put null parents in the list.
        atDepth.resize(line.depth + 1);
        auto* row = new QTreeWidgetItem(atDepth.back());
        row->setText(0, text(a.title));
        row->setText(1, text(a.poster));
        row->setText(2, QDateTime::fromSecsSinceEpoch(a.posted).toString("yyyy-MM-dd HH:mm"));
        atDepth.push_back(row);
    }
}

void addItems(QTreeWidgetItem* parent, const std::vector<NewsTreeItem>& items) {
    for (const NewsTreeItem& item : items) {
        auto* row = new QTreeWidgetItem(parent);
        row->setText(0, text(item.name));
        if (item.kind == NewsItemKind::Bundle) {
            addItems(row, item.children);
        } else {
            // For a category the second column holds the article count; for the articles below it,
            // the poster.
            row->setText(1, QStringLiteral("%1 件").arg(item.articleCount));
            addThreads(row, item);
        }
    }
}

} // namespace

CTabPage4::CTabPage4(ServerLink& link, Prompter& prompter, QWidget* parent)
    : TextPage(link, prompter, 1015, 1013, 1014, parent), mThreads(new QTreeWidget(this)) {
    mThreads->setObjectName("threadedNews");
    mThreads->setHeaderLabels({QStringLiteral("スレッド形式のニュース（閲覧のみ）"),
                               QStringLiteral("投稿者"), QStringLiteral("投稿日")});
    mThreads->setEditTriggers(QAbstractItemView::NoEditTriggers);
    pageLayout()->addWidget(mThreads, 1);
}

void CTabPage4::reload() {
    mBoardAtLoad = mLink.boardText();
    showBytes(mBoardAtLoad);
    showThreadedNews();
}

void CTabPage4::showThreadedNews() {
    mThreads->clear();
    addItems(mThreads->invisibleRootItem(), mLink.threadedNews());
    mThreads->expandAll();
}

void CTabPage4::save() {
    std::optional<std::string> bytes = pageBytes();
    if (!bytes)
        return;
    // A local copy, so that declining leaves mBoardAtLoad as it was and the next save asks again.
    std::string expected = mBoardAtLoad;
    for (;;) {
        std::string current;
        switch (mLink.saveBoard(*bytes, expected, current)) {
        case ServerLink::BoardSave::Saved:
            // Copied before the next line moves the bytes away.
            mBoardAtLoad = *bytes;
            markSaved(std::move(*bytes));
            return;
        case ServerLink::BoardSave::Failed:
            logError("TabPage4", __LINE__, "error saving news file: %s", errorText(errno).c_str());
            return;
        case ServerLink::BoardSave::Changed:
            if (!mPrompter.ask(window(), QMessageBox::Question,
                               QStringLiteral("このページを開いた後にニュースが変更されました"
                                              "（新しい投稿など）。\nこのページの内容で置き換え"
                                              "ますか？")))
                return;
            // If the board went from A to B, the next try expects B; a post that makes it C
            // meanwhile brings the question up again.
            expected = current; // replace what the operator was just told about
            break;
        }
    }
}

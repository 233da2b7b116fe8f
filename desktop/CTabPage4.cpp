#include "CTabPage4.h"

#include "Prompter.h"
#include "ServerLink.h"
#include "storage/Log.h"

#include <cerrno>

CTabPage4::CTabPage4(ServerLink& link, Prompter& prompter, QWidget* parent)
    : TextPage(link, prompter, 1015, 1013, 1014, parent) {}

void CTabPage4::reload() {
    mBoardAtLoad = mLink.boardText();
    showBytes(mBoardAtLoad);
}

void CTabPage4::save() {
    std::optional<std::string> bytes = pageBytes();
    if (!bytes)
        return;
    std::string expected = mBoardAtLoad;
    for (;;) {
        std::string current;
        switch (mLink.saveBoard(*bytes, expected, current)) {
        case ServerLink::BoardSave::Saved:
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
            expected = current; // replace what the operator was just told about
            break;
        }
    }
}

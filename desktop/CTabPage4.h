#pragma once

#include "TextPage.h"

class QTreeWidget;

// The news page: the whole message board, saved into the server's board and the news file.
// Posts that arrive while the operator edits are not silently overwritten: the save asks first.
// Below it the threaded news, read only: bundles, categories and their threads.
class CTabPage4 : public TextPage {
    Q_OBJECT
public:
    CTabPage4(ServerLink& link, Prompter& prompter, QWidget* parent = nullptr);
    void reload() override;
    void save() override;

private:
    void showThreadedNews();

    std::string mBoardAtLoad; // the board as it was when the page showed it
    QTreeWidget* mThreads;
};

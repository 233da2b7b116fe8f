#include "commands/CommandRunner.h"

#include "commands/CommandHost.h"
#include "commands/CommandReplies.h"
#include "commands/CommandSession.h"
#include "commands/FileSearch.h"

#include <string>

void CommandRunner::startSearch(CommandSession& session, std::string_view searchText) {
    auto search = std::make_shared<FileSearch>(session.filesRoot(), searchText);
    mSearch = search;
    mSearchSerial = session.serial();
    uint64_t serial = session.serial();
    mSearchThread.submit([this, search, serial] {
        FindResult result = search->run();
        std::string answer = result.cancelled ? std::string() : findReply(result);
        mHost.postToLoop([this, search, serial, answer = std::move(answer)] {
            std::scoped_lock lock(mHost.serverLock());
            if (mSearch == search)
                mSearch.reset();
            mBusy = false;
            if (!answer.empty())
                mHost.sendToSession(serial, commandReplyLine(answer));
        });
    });
}

void CommandRunner::clientLeft(uint64_t serial) {
    if (mSearch && mSearchSerial == serial)
        mSearch->cancel();
}

void CommandRunner::stop() {
    {
        std::scoped_lock lock(mHost.serverLock());
        if (mSearch)
            mSearch->cancel();
    }
    mSearchThread.stop();
}

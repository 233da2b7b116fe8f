/*
 * Runs the search away from the loop and brings its answer back: the walk and the reply text are
 * made on the search thread, then a task posted to the loop clears the shared state and sends. The
 * session crosses threads only as its serial, because it may be gone by then.
 */
#include "commands/CommandRunner.h"

#include "commands/CommandHost.h"
#include "commands/CommandReplies.h"
#include "commands/CommandSession.h"
#include "commands/FileSearch.h"
#include "protocol/MessageTable.h"

#include <string>

void CommandRunner::startSearch(CommandSession& session, std::string_view searchText) {
    // A session that takes UTF-8 typed the text in UTF-8 and is answered in UTF-8, built here
    // so that the names in it are not converted a second time.
    const bool utf8 = session.takesUtf8();
    // The constructor copies searchText into its pattern, so the view need not outlive this call.
    auto search = std::make_shared<FileSearch>(session.filesRoot(), searchText,
                                               utf8 ? NameForm::Modern : NameForm::Stored);
    mSearch = search;
    mSearchSerial = session.serial();
    uint64_t serial = session.serial();
    mSearchThread.submit([this, search, serial, utf8] {
        FindResult result = search->run();
        std::string answer =
            result.cancelled ? std::string()
                             : findReply(result, utf8 ? MessageTable::utf8 : MessageTable::text);
        mHost.postToLoop([this, search, serial, utf8, answer = std::move(answer)] {
            std::scoped_lock lock(mHost.serverLock());
            if (mSearch == search)
                mSearch.reset();
            // Cleared before the empty-answer return: a cancelled search sends nothing but must
            // still let the next command in.
            mBusy = false;
            if (answer.empty())
                return;
            if (utf8)
                mHost.sendToSessionAsIs(serial, commandReplyLine(answer));
            else
                mHost.sendToSession(serial, commandReplyLine(answer));
        });
    });
}

void CommandRunner::clientLeft(uint64_t serial) {
    // mSearchSerial keeps its old value after a search ends, so mSearch is tested first.
    if (mSearch && mSearchSerial == serial)
        mSearch->cancel();
}

void CommandRunner::stop() {
    {
        // The lock covers only the look at mSearch and is released before the wait. Cancelling
        // first keeps that wait from lasting until the walk ends by itself.
        std::scoped_lock lock(mHost.serverLock());
        if (mSearch)
            mSearch->cancel();
    }
    mSearchThread.stop();
}

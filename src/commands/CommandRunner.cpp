#include "commands/CommandRunner.h"

#include "commands/CommandProcessor.h"
#include "commands/FileSearch.h"
#include "server/HLClient.h"
#include "server/HLServer.h"

#include <string>

void CommandRunner::startSearch(HLClient& client, std::string_view searchText) {
    auto search = std::make_shared<FileSearch>(client.user().account.filesFolder, searchText);
    mSearch = search;
    mSearchSerial = client.serial();
    uint64_t serial = client.serial();
    mSearchThread.submit([this, search, serial] {
        FindResult result = search->run();
        std::string answer = result.cancelled ? std::string() : findReply(result);
        mServer.eventLoop().post([this, search, serial, answer = std::move(answer)] {
            std::scoped_lock lock(mServer.serverLock());
            if (mSearch == search)
                mSearch.reset();
            mBusy = false;
            HLClient* owner = mServer.clientWithSerial(serial);
            if (!answer.empty() && owner && owner->isConnected())
                CommandProcessor::reply(*owner, answer);
        });
    });
}

void CommandRunner::clientLeft(uint64_t serial) {
    if (mSearch && mSearchSerial == serial)
        mSearch->cancel();
}

void CommandRunner::stop() {
    {
        std::scoped_lock lock(mServer.serverLock());
        if (mSearch)
            mSearch->cancel();
    }
    mSearchThread.stop();
}

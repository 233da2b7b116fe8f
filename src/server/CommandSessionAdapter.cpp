/*
 * Passes a chat command's questions and replies to its HLClient. The strings are references into
 * the client's account, so they follow changes to it and must not outlive it.
 */
#include "server/CommandSessionAdapter.h"

#include "server/HLClient.h"

const std::string& CommandSessionAdapter::login() const {
    return mClient.user().account.login;
}

const std::string& CommandSessionAdapter::filesRoot() const {
    return mClient.user().account.filesFolder;
}

uint64_t CommandSessionAdapter::serial() const {
    return mClient.serial();
}

bool CommandSessionAdapter::takesUtf8() const {
    return mClient.takesUtf8();
}

void CommandSessionAdapter::send(const HLPacket& transaction) {
    mClient.send(transaction);
}

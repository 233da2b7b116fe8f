#pragma once

#include "TempDir.h"
#include "TestAccounts.h"
#include "TestClient.h"
#include "config/ServerConfig.h"
#include "server/HLClient.h"
#include "server/HLServer.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

// A real HLServer running in this process on its own thread, in a temporary working folder,
// on a free loopback port. Tests talk to it with TestClient and reach inside with onServer().
class ServerFixture {
public:
    ServerFixture();
    ~ServerFixture();

    // Starts the server; configure may change the configuration first (paths already point
    // into the working folder).
    void start(const std::function<void(ServerConfig&)>& configure = {});
    void stop();

    uint16_t port() const noexcept { return mPort; }
    // The TLS port when the test's configuration turned it on, else 0.
    uint16_t tlsPort() const noexcept { return mTlsPort; }
    const TempDir& dir() const noexcept { return mDir; }
    HLServer& server() { return *mServer; }

    // Runs fn on the server thread under the server lock and waits for it.
    void onServer(const std::function<void(HLServer&)>& fn);
    // From now on connect() and connectListed() reach the TLS port over TLS (turned on by
    // the test's configuration).
    void connectOverTls(bool on) noexcept { mOverTls = on; }
    // Connects (from sourceAddress when given) and passes the handshake.
    TestClient connect(const char* sourceAddress = nullptr);
    // Logs the client with this user id in as the account (loaded from the store) with a
    // nickname and makes it listed, as an accepted login would.
    void listUser(uint16_t userId, const std::string& login, const std::string& nickname);
    // connect() and listUser() in one: a client that shows in everybody's user list.
    TestClient connectListed(const std::string& login, const std::string& nickname,
                             uint16_t* userId = nullptr, const char* sourceAddress = nullptr);
    // Creates an account (name = login) holding the given access bits.
    void createAccount(const std::string& login, std::initializer_list<unsigned> bits,
                       const std::string& password = "");
    // The user id of the most recently accepted client.
    uint16_t lastUserId();
    // The contents of a file in the log folder.
    std::string log(const std::string& name) const;

private:
    TempDir mDir;
    uint16_t mPort = 0;
    uint16_t mTlsPort = 0;
    bool mOverTls = false;
    std::unique_ptr<HLServer> mServer;
    std::thread mThread;
};

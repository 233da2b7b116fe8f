#include "ServerFixture.h"

#include "LoopbackNames.h"
#include "net/FlushPool.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>

ServerFixture::ServerFixture() {
    setLookupResolver(&LoopbackNames::instance());
    for (const char* folder : {"data", "files", "log"})
        std::filesystem::create_directory(mDir / folder);
}

ServerFixture::~ServerFixture() {
    stop();
    setLookupResolver(nullptr);
}

void ServerFixture::start(const std::function<void(ServerConfig&)>& configure) {
    ServerConfig config;
    config.profilePath = mDir / "data/varnel.ini";
    config.loginMessagePath = mDir / "data/login_pm.txt";
    config.rateTablePath = mDir / "data/rate.conf";
    config.banListPath = mDir / "data/ban_list.txt";
    config.filesPath = mDir / "files/";
    config.logPath = mDir / "log/";
    config.accountDirPath = mDir / "Users/";
    config.newsPath = mDir / "data/MessageBoard.txt";
    config.agreePath = mDir / "data/Agreement.txt";
    config.threadedNewsPath = mDir / "data/ThreadedNews.sqlite3";
    config.adminPasswordPath = mDir / "data/admin-password";
    // The suite's admin logs in with a known word; a real first start draws a random one.
    config.adminPassword = kTestAdminPassword;
    config.tlsCertificatePath = mDir / "data/tls-certificate.pem";
    config.tlsKeyPath = mDir / "data/tls-key.pem";
    mPort = freePortBlock();
    config.port = mPort;
    // TLS only for the tests that ask for it (kTlsPortFollows: port + 100).
    config.tlsPort = 0;
    // The suite runs its server tests with the writes on the loop thread alone and spread over
    // flush threads; spread, even a pass that writes to one connection goes through them.
    if (const char* threads = std::getenv("VARNEL_TEST_IO_THREADS")) {
        config.ioThreads = static_cast<uint32_t>(std::strtoul(threads, nullptr, 10));
        FlushPool::setSpreadMinimumForTesting(config.ioThreads > 1 ? 1 : 0);
    }
    if (configure)
        configure(config);
    mPort = config.port;
    mTlsPort = config.tlsListenPort();
    mServer = std::make_unique<HLServer>(config);
    std::promise<void> started;
    auto ready = started.get_future();
    mThread = std::thread([this, &started] {
        // The loop posts this once it runs: then the listener is open.
        mServer->eventLoop().post([&started] { started.set_value(); });
        try {
            mServer->run();
        } catch (...) {
            try {
                started.set_exception(std::current_exception());
            } catch (...) {
            }
        }
    });
    if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        throw std::runtime_error("server did not start");
    try {
        ready.get();
    } catch (...) {
        // The server thread lets go of the exception on its way out: wait for it first.
        mThread.join();
        mServer.reset();
        throw;
    }
}

void ServerFixture::stop() {
    if (!mServer)
        return;
    mServer->stop();
    if (mThread.joinable())
        mThread.join();
    mServer.reset();
}

void ServerFixture::onServer(const std::function<void(HLServer&)>& fn) {
    std::promise<void> done;
    auto finished = done.get_future();
    mServer->eventLoop().post([&] {
        try {
            std::scoped_lock lock(mServer->serverLock());
            fn(*mServer);
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

TestClient ServerFixture::connect(const char* sourceAddress) {
    TestClient client;
    TlsClientOptions tls;
    if (sourceAddress)
        tls.sourceAddress = sourceAddress;
    bool connected =
        mOverTls ? client.connectTls(mTlsPort, tls) : client.connect(mPort, sourceAddress);
    if (!connected || !client.handshake())
        throw std::runtime_error("connect or handshake failed");
    return client;
}

TestClient ServerFixture::connectListed(const std::string& login, const std::string& nickname,
                                        uint16_t* userId, const char* sourceAddress) {
    TestClient client = connect(sourceAddress);
    uint16_t id = lastUserId();
    listUser(id, login, nickname);
    if (userId)
        *userId = id;
    return client;
}

void ServerFixture::createAccount(const std::string& login, std::initializer_list<unsigned> bits,
                                  const std::string& password) {
    Account account;
    account.login = login;
    account.name = login;
    account.password = password;
    for (unsigned bit : bits)
        account.access.set(bit);
    onServer([&](HLServer& s) {
        if (s.dataBase().createAccount(account) != StoreResult::Written)
            throw std::runtime_error("cannot create account " + login);
    });
}

uint16_t ServerFixture::lastUserId() {
    uint16_t id = 0;
    // The accept may still be on its way: give the loop a moment.
    for (int attempt = 0; attempt < 100 && id == 0; ++attempt) {
        onServer([&](HLServer& server) {
            if (!server.clients().empty())
                id = server.clients().back()->user().userId;
        });
        if (id == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return id;
}

void ServerFixture::listUser(uint16_t userId, const std::string& login,
                             const std::string& nickname) {
    onServer([&](HLServer& server) {
        for (const auto& client : server.clients()) {
            OnlineUser& user = client->user();
            if (user.userId != userId)
                continue;
            user.account.login = login;
            if (!server.dataBase().loadAccount(user.account, false))
                throw std::runtime_error("no account " + login);
            user.nickname = nickname;
            user.loggedIn = true;
            user.loginTime = std::time(nullptr);
            return;
        }
        throw std::runtime_error("no such user id");
    });
}

std::string ServerFixture::log(const std::string& name) const {
    return fileContents(mDir / ("log/" + name));
}

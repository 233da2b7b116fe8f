// A fake SOCKS proxy on a loopback address, for the probe's tests: it records what each
// connection carried and answers as its script says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeSocksProxy {
public:
    // What the fake does on each connection it accepts, in order (past the script: close).
    enum class Act {
        Answer, // reads the request, sends the answer, closes
        Close,  // reads the request, closes without a byte
        Silent, // reads the request, keeps the connection open and says nothing
        Held,   // reads the request, answers once the test calls release()
    };
    struct Step {
        Act act;
        std::string answer;
    };

    // port 0 takes a free one. listening false: the port is taken but refuses connections.
    // Throws std::runtime_error when the address and port cannot be bound.
    FakeSocksProxy(const char* address, std::vector<Step> script, bool listening = true,
                   uint16_t port = 0);
    ~FakeSocksProxy();
    FakeSocksProxy(const FakeSocksProxy&) = delete;
    FakeSocksProxy& operator=(const FakeSocksProxy&) = delete;

    uint32_t address() const { return mAddress; } // network byte order
    uint16_t port() const { return mPort; }
    void release();

    // The bytes each accepted connection carried, once at least count connections came or the
    // wait is over.
    std::vector<std::string> requests(size_t count = 0,
                                      std::chrono::milliseconds wait = std::chrono::seconds(3));

private:
    static void signal(int fd);
    // Waits for fd to be readable; false when the fake stops first.
    bool readable(int fd);
    void serve();

    std::vector<Step> mScript;
    int mFd;
    int mStop;    // eventfd: the fake ends
    int mRelease; // eventfd: a held answer goes out
    uint32_t mAddress = 0;
    uint16_t mPort = 0;
    std::thread mThread;

    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mRequests;
};

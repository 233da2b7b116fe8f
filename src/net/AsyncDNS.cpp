#include "net/AsyncDNS.h"

#include <arpa/inet.h>
#include <fstream>
#include <sstream>

#include "net/BThread.h"
#include "net/NumericAddress.h"
#include "net/StateGate.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <utility>

std::optional<uint32_t> SystemResolver::forward(const std::string& hostName) {
    // A name with an embedded NUL would be looked up as its prefix.
    if (hostName.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(hostName.c_str(), nullptr, &hints, &result) != 0) {
        return std::nullopt;
    }
    std::optional<uint32_t> address;
    for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr &&
            entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in in;
            std::memcpy(&in, entry->ai_addr, sizeof in);
            address = in.sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(result);
    return address;
}

namespace {

// The name /etc/hosts gives a loopback address, or empty text. Loopback addresses are names of
// this machine alone: asking a name server about them cannot help and would send every local
// client's address off the machine.
std::string loopbackName(uint32_t address) {
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string text, name;
        in_addr parsed{};
        if (words >> text >> name && ::inet_pton(AF_INET, text.c_str(), &parsed) == 1 &&
            parsed.s_addr == address)
            return name;
    }
    return {};
}

} // namespace

std::string SystemResolver::reverse(uint32_t address) {
    if ((ntohl(address) >> 24) == 127)
        return loopbackName(address);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address;
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, name, sizeof name, nullptr,
                    0, NI_NAMEREQD) != 0) {
        return {};
    }
    return name;
}

namespace {

thread_local bool tOnLookupThread = false;

struct LookupRequest {
    enum class Kind { Forward, Reverse };
    AsyncDNSCallback* callback = nullptr;
    Kind kind = Kind::Forward;
    std::string text; // the host name (forward) or the address text (reverse)
};

class AsyncDNSLookupThread : public BThread {
public:
    ~AsyncDNSLookupThread() override { join(); }

    // Binds the server lock and starts the thread unless it runs; the caller holds the lookup lock.
    void startWith(std::recursive_mutex& serverLock) {
        {
            std::lock_guard queue(mQueueLock);
            if (mServerLock != nullptr) {
                if (mServerLock != &serverLock) {
                    throw std::logic_error("startLookupService: a different server lock");
                }
                return;
            }
            mServerLock = &serverLock;
        }
        try {
            start();
        } catch (...) {
            std::lock_guard queue(mQueueLock);
            mServerLock = nullptr;
            throw;
        }
    }

    void request(LookupRequest request) {
        {
            std::lock_guard queue(mQueueLock);
            mQueue.push_back(std::move(request));
        }
        mGate.set(kRequestsWaiting);
    }

    void cancel(AsyncDNSCallback* callback) {
        std::recursive_mutex* serverLock;
        {
            std::lock_guard queue(mQueueLock);
            serverLock = mServerLock;
            if (serverLock == nullptr) {
                // No thread, so no delivery can be under way.
                dropLocked(callback);
                return;
            }
        }
        std::lock_guard server(*serverLock);
        std::lock_guard queue(mQueueLock);
        dropLocked(callback);
    }

    // First half of a stop: the thread ends after the lookup it may be making.
    void requestStop() {
        {
            std::lock_guard queue(mQueueLock);
            mStopping = true;
            mQueue.clear();
        }
        mGate.set(kRequestsWaiting);
    }

    // Second half, after join: the service can be started again.
    void finishStop() {
        std::lock_guard queue(mQueueLock);
        mStopping = false;
        mServerLock = nullptr;
        mCurrent = nullptr;
    }

    void setResolver(LookupResolver* resolver) {
        std::lock_guard queue(mQueueLock);
        mResolver = resolver;
    }

    void run() override {
        tOnLookupThread = true;
        for (;;) {
            mGate.waitFor(kRequestsWaiting, kIdle);
            while (serveNext()) {
            }
            std::lock_guard queue(mQueueLock);
            if (mStopping) {
                return;
            }
        }
    }

private:
    static constexpr uint32_t kIdle = 0;
    static constexpr uint32_t kRequestsWaiting = 1;

    void dropLocked(AsyncDNSCallback* callback) {
        std::erase_if(mQueue,
                      [callback](const LookupRequest& r) { return r.callback == callback; });
        if (mCurrent != nullptr && mCurrent == callback) {
            mCurrentCancelled = true;
        }
    }

    // Serves the first waiting request; false when there is none or the service stops.
    bool serveNext() {
        LookupRequest request;
        LookupResolver* resolver;
        std::recursive_mutex* serverLock;
        {
            std::lock_guard queue(mQueueLock);
            if (mStopping || mQueue.empty()) {
                return false;
            }
            request = std::move(mQueue.front());
            mQueue.pop_front();
            mCurrent = request.callback;
            mCurrentCancelled = false;
            resolver = mResolver != nullptr ? mResolver : &mSystemResolver;
            serverLock = mServerLock;
        }

        // The blocking part, without any lock.
        bool answered = true;
        std::optional<uint32_t> address;
        std::string hostName;
        try {
            if (request.kind == LookupRequest::Kind::Forward) {
                address = resolver->forward(request.text);
            } else if (const auto numeric = parseNumericIPv4(request.text)) {
                hostName = resolver->reverse(*numeric);
            }
        } catch (...) {
            // A failing resolver costs this request its answer, not the service.
            answered = false;
        }

        std::lock_guard server(*serverLock);
        bool deliver;
        {
            std::lock_guard queue(mQueueLock);
            deliver = answered && !mCurrentCancelled && !mStopping && request.callback != nullptr;
        }
        if (deliver) {
            try {
                if (request.kind == LookupRequest::Kind::Forward) {
                    request.callback->hostResolved(request.text, address);
                } else {
                    request.callback->addressResolved(request.text, hostName);
                }
            } catch (...) {
                // The receiver's failure is its own; later requests are still served.
            }
        }
        std::lock_guard queue(mQueueLock);
        mCurrent = nullptr;
        mCurrentCancelled = false;
        return true;
    }

    StateGate mGate;
    SystemResolver mSystemResolver;

    std::mutex mQueueLock; // guards every member below; always taken after the server lock
    std::deque<LookupRequest> mQueue;
    AsyncDNSCallback* mCurrent = nullptr; // owner of the request being served
    bool mCurrentCancelled = false;
    bool mStopping = false;
    std::recursive_mutex* mServerLock = nullptr; // set while the thread runs or stops
    LookupResolver* mResolver = nullptr;         // null = mSystemResolver
};

struct LookupService {
    std::mutex lookupLock; // guards starting and stopping the thread
    bool stopping = false; // a stop is joining the thread
    AsyncDNSLookupThread thread;
};

void stopService(LookupService& service) {
    if (tOnLookupThread) {
        throw std::logic_error("stopLookupService called on the lookup thread");
    }
    std::unique_lock lookup(service.lookupLock);
    if (service.stopping || !service.thread.joinable()) {
        return;
    }
    service.stopping = true;
    service.thread.requestStop();
    // Joined without the lookup lock: an answer being delivered may still start or use the
    // service, and cancelLookups keeps working until the thread is gone.
    lookup.unlock();
    service.thread.join();
    lookup.lock();
    service.thread.finishStop();
    service.stopping = false;
}

// Stops the thread at process exit, so that no lookup runs while the rest is torn down.
struct StopAtExit {
    LookupService* service;
    ~StopAtExit() {
        try {
            stopService(*service);
        } catch (...) {
        }
    }
};

LookupService& lookupService() {
    // Never freed: callback objects destroyed during exit still cancel through it.
    static LookupService* const service = new LookupService;
    static const StopAtExit stopAtExit{service};
    return *service;
}

} // namespace

void startLookupService(std::recursive_mutex& serverLock) {
    LookupService& service = lookupService();
    std::lock_guard lookup(service.lookupLock);
    service.thread.startWith(serverLock);
}

void lookupHost(const std::string& hostName, AsyncDNSCallback* callback) {
    if (const auto address = parseNumericIPv4(hostName)) {
        if (callback != nullptr) {
            try {
                callback->hostResolved(hostName, address);
            } catch (...) {
            }
        }
        return;
    }
    lookupService().thread.request({callback, LookupRequest::Kind::Forward, hostName});
}

void lookupAddress(const std::string& addressText, AsyncDNSCallback* callback) {
    lookupService().thread.request({callback, LookupRequest::Kind::Reverse, addressText});
}

void cancelLookups(AsyncDNSCallback* callback) {
    lookupService().thread.cancel(callback);
}

void stopLookupService() {
    stopService(lookupService());
}

void setLookupResolver(LookupResolver* resolver) {
    lookupService().thread.setResolver(resolver);
}

AsyncDNSCallback::~AsyncDNSCallback() {
    cancelLookups(this);
}

#pragma once

#include "net/AsyncDNSCallback.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// The lookup service: one process-wide worker thread (AsyncDNSLookupThread) serves forward
// (name -> IPv4 address) and reverse (address text -> name) lookups one at a time, in the order
// they were asked, and answers each through its AsyncDNSCallback while holding the server lock.
//
// An answer runs on the lookup thread, so it may change shared state under the server lock but
// must not touch a socket: closing or writing to a connection is handed to the loop thread
// (EventLoop::post, HLServer::postToClient).
//
// Locks: the server lock is always taken before the service's queue lock. Queuing a request takes
// only the queue lock, so it may be done with or without the server lock held. Requests made
// while the thread is not running wait for startLookupService.

// Blocking resolver behind the service, replaceable so that tests never depend on DNS.
// Its operations run on the lookup thread without any lock.
class LookupResolver {
public:
    LookupResolver() = default;
    LookupResolver(const LookupResolver&) = delete;
    LookupResolver& operator=(const LookupResolver&) = delete;
    virtual ~LookupResolver() = default;

    // The first IPv4 address of hostName in network byte order, or none when it does not resolve.
    virtual std::optional<uint32_t> forward(const std::string& hostName) = 0;

    // The name of the IPv4 address (network byte order), or empty text when it has none.
    virtual std::string reverse(uint32_t address) = 0;
};

// The system's resolver: getaddrinfo for IPv4 only, getnameinfo with a name required.
class SystemResolver : public LookupResolver {
public:
    std::optional<uint32_t> forward(const std::string& hostName) override;
    std::string reverse(uint32_t address) override;
};

// Creates and starts the lookup thread if it is not running. serverLock is the lock the thread
// holds while it delivers answers and that cancelLookups takes; it is bound when the thread is
// created, and every later call must pass the same lock (another one throws std::logic_error).
void startLookupService(std::recursive_mutex& serverLock);

// Answers a numeric IPv4 name at once on the caller's thread (an exception from the callback is
// dropped); queues any other name for a forward lookup, answered by hostResolved on the lookup
// thread. callback may be null: the lookup is then made and its answer dropped.
void lookupHost(const std::string& hostName, AsyncDNSCallback* callback);

// Queues a reverse lookup of addressText, answered by addressResolved on the lookup thread; a
// text that is not a numeric IPv4 address is answered with an empty name.
void lookupAddress(const std::string& addressText, AsyncDNSCallback* callback);

// Removes the callback's waiting requests and cancels the one being served for it, under the
// server lock: once it returns, no answer reaches the callback. The server lock is recursive, so
// callers may hold it; answers delivered from the lookup thread may call this too. An object
// destroyed without the server lock held should call it in its own destructor: the base
// destructor's call comes after the derived members an answer would use are gone.
void cancelLookups(AsyncDNSCallback* callback);

// Stops the lookup thread and waits for it; waiting requests are dropped (a lookup in progress
// finishes first, unanswered). Afterwards startLookupService may start it again, with any lock.
// Must not be called holding the server lock; from an answer it throws std::logic_error. Runs by
// itself at process exit when no one called it.
void stopLookupService();

// Makes the service use resolver (not owned; null restores the system resolver). Requests taken
// afterwards use it; the resolver must outlive every lookup it may be serving.
void setLookupResolver(LookupResolver* resolver);

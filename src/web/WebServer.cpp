#include "web/WebServer.h"

#include "protocol/Charset.h"
#include "storage/Log.h"
#include "web/FormReader.h"
#include "web/FormValues.h"
#include "web/WebBackend.h"
#include "web/WebPages.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// The paths behind the authentication step.
enum class Page { Menu, Status, News, Config, Reconfig, Broadcast, Shutdown };

struct PagePath {
    const char* path;
    Page page;
};

const PagePath kProtectedPages[] = {
    {"/login.html", Page::Menu},          {"/shutdown.html", Page::Shutdown},
    {"/config.html", Page::Config},       {"/reconfig.html", Page::Reconfig},
    {"/status.html", Page::Status},       {"/news.html", Page::News},
    {"/broadcast.html", Page::Broadcast},
};

const char* const kUnauthorizedBody = "Authorization Failed";
const char* const kForbiddenPage =
    "<html><title>Forbidden</title><body>Changes are taken only from this site's own "
    "pages.</body></html>";
const char* const kTooLargePage =
    "<html><title>Too Large</title><body>The request is too large.</body></html>";
const char* const kBannedPage =
    "<html><title>Forbidden</title><body>This address is banned.</body></html>";
const char* const kMethodPage =
    "<html><title>Not Allowed</title><body>Only GET, HEAD and POST are served.</body></html>";

// A body past the limit is dropped up to this size, and its connection closed beyond it.
constexpr size_t kDropLimitBytes = 1024 * 1024;

// One request as the daemon hands it over in several calls: the body arrives in pieces.
struct Request {
    std::string query;            // the raw query string of the target, after "?"
    std::string body;             // as it came, up to kMaxBodyBytes
    size_t dropped = 0;           // bytes of a body over the limit, read and dropped
    bool started = false;         // the headers have been seen
    bool formBody = false;        // a url-encoded POST body, read as form variables
    bool tooLarge = false;        // the body went past the limit
    bool answered = false;        // answered from the headers alone
    bool stopAfterAnswer = false; // the confirmed shutdown
};

std::string headerValue(MHD_Connection* c, const char* name, bool& present) {
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    present = v != nullptr;
    return v ? v : "";
}

// A POST that a browser sent from another site's page. A browser's Sec-Fetch-Site is its own
// word and decides (behind a TLS proxy the Origin is "https://" and the host); without it, an
// Origin of this host by either scheme is ours. A request with neither (an older browser, a
// script) is taken as this site's own.
bool isForeign(MHD_Connection* c) {
    bool hasFetchSite = false, hasOrigin = false, hasHost = false;
    std::string fetchSite = headerValue(c, "Sec-Fetch-Site", hasFetchSite);
    if (hasFetchSite)
        return strcasecmp(fetchSite.c_str(), "same-origin") != 0 &&
               strcasecmp(fetchSite.c_str(), "none") != 0;
    std::string origin = headerValue(c, "Origin", hasOrigin);
    std::string host = headerValue(c, MHD_HTTP_HEADER_HOST, hasHost);
    if (!hasOrigin)
        return false;
    return !hasHost || (strcasecmp(origin.c_str(), ("http://" + host).c_str()) != 0 &&
                        strcasecmp(origin.c_str(), ("https://" + host).c_str()) != 0);
}

WebPeer clientPeer(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr || info->client_addr->sa_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = "";
    const auto* in = reinterpret_cast<const sockaddr_in*>(info->client_addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return {in->sin_addr.s_addr, text};
}

bool isUrlEncoded(MHD_Connection* c) {
    const char* type =
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    std::string_view kForm = MHD_HTTP_POST_ENCODING_FORM_URLENCODED;
    return type && strncasecmp(type, kForm.data(), kForm.size()) == 0 &&
           (type[kForm.size()] == '\0' || type[kForm.size()] == ';' || type[kForm.size()] == ' ');
}

MHD_Response* makeResponse(MHD_Connection* c, const std::string& body) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r)
        throw std::runtime_error("no memory for a web answer");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    MHD_add_response_header(r, "Content-Security-Policy", "frame-ancestors 'none'");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION))
        MHD_add_response_header(r, MHD_HTTP_HEADER_STRICT_TRANSPORT_SECURITY,
                                WebServer::kStrictTransportSecurity);
    // One request per connection, so that the request time covers a connection's whole life.
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    return r;
}

MHD_Result answer(MHD_Connection* c, unsigned status, const std::string& body,
                  const char* location = nullptr) {
    MHD_Response* r = makeResponse(c, body);
    if (location)
        MHD_add_response_header(r, MHD_HTTP_HEADER_LOCATION, location);
    MHD_Result queued = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return queued;
}

// Every refusal asks again: without the challenge a browser offers no second try.
MHD_Result refuse(MHD_Connection* c) {
    MHD_Response* r = makeResponse(c, kUnauthorizedBody);
    MHD_Result queued = MHD_queue_basic_auth_fail_response(c, WebServer::kRealm, r);
    MHD_destroy_response(r);
    return queued;
}

} // namespace

class WebServer::Site {
public:
    using Clock = std::chrono::steady_clock;

    Site(WebBackend& backend, Settings settings)
        : mBackend(backend), mSettings(std::move(settings)) {}

    WebBackend& mBackend;
    const Settings mSettings;
    MHD_Daemon* mDaemon = nullptr;
    uint16_t mPort = 0;
    std::thread mThread; // the web thread, which alone drives the daemon
    std::atomic<bool> mStopping{false};
    int mWake = -1; // an eventfd that ends the web thread's wait

    // The connections the daemon holds, by the web thread alone (and by the stop once that
    // thread has ended).
    struct Connection {
        Clock::time_point cutAt; // its request time ends here
        int fd = -1;
        bool cut = false; // shut down; the daemon closes it on its next look
    };
    std::unordered_map<MHD_Connection*, Connection> mConnections;
    bool mClosedInRun = false;

    time_t now() const { return mSettings.clock ? mSettings.clock() : std::time(nullptr); }

    // The web thread: waits for the daemon's sockets, the next time-out or the stop, lets the
    // daemon serve, and cuts the connections whose request time is up.
    void run() {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(mDaemon, MHD_DAEMON_INFO_EPOLL_FD);
        pollfd waits[2] = {{info ? info->epoll_fd : -1, POLLIN, 0}, {mWake, POLLIN, 0}};
        while (!mStopping.load()) {
            ::poll(waits, 2, waitMilliseconds());
            if (waits[1].revents) {
                uint64_t count;
                [[maybe_unused]] ssize_t n = ::read(mWake, &count, sizeof count);
            }
            if (mStopping.load())
                break;
            // A pass that closes connections at the limit opens the listener again only on the
            // daemon's next pass: run that one at once, or the wait would not see new ones.
            do {
                mClosedInRun = false;
                MHD_run(mDaemon);
            } while (mClosedInRun);
            cutOverdue();
        }
    }

    // Until the daemon's next time-out or the next request time that ends; -1 for no end.
    int waitMilliseconds() const {
        long long wait = -1;
        MHD_UNSIGNED_LONG_LONG daemonWait = 0;
        if (MHD_get_timeout(mDaemon, &daemonWait) == MHD_YES)
            wait = static_cast<long long>(std::min<MHD_UNSIGNED_LONG_LONG>(daemonWait, INT32_MAX));
        Clock::time_point at = Clock::now();
        for (const auto& [c, connection] : mConnections) {
            if (connection.cut)
                continue;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(connection.cutAt - at);
            long long ms = std::max<long long>(0, left.count());
            wait = wait < 0 ? ms : std::min(wait, ms);
        }
        return static_cast<int>(std::min<long long>(wait, INT32_MAX));
    }

    // A connection past its request time is shut down: the daemon sees it end and closes it.
    // Only this thread closes the daemon's sockets, so the descriptor is still the one it
    // tracks.
    void cutOverdue() {
        Clock::time_point at = Clock::now();
        for (auto& [c, connection] : mConnections) {
            if (!connection.cut && at >= connection.cutAt) {
                ::shutdown(connection.fd, SHUT_RDWR);
                connection.cut = true;
            }
        }
    }

    bool overdue(MHD_Connection* c) const {
        auto it = mConnections.find(c);
        return it != mConnections.end() && (it->second.cut || Clock::now() >= it->second.cutAt);
    }

    static void onConnection(void* cls, MHD_Connection* c, void**,
                             MHD_ConnectionNotificationCode code) {
        auto* site = static_cast<Site*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            site->mConnections.erase(c);
            site->mClosedInRun = true;
            return;
        }
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        site->mConnections[c] = {Clock::now() + site->mSettings.requestTime,
                                 info ? info->connect_fd : -1, false};
    }

    // The request line is in: the raw target still holds the query, undecoded.
    static void* onRequestLine(void*, const char* uri, MHD_Connection*) {
        auto* request = new Request;
        if (const char* question = uri ? std::strchr(uri, '?') : nullptr)
            request->query = question + 1;
        return request;
    }

    static MHD_Result onAccess(void* cls, MHD_Connection* c, const char* url, const char* method,
                               const char*, const char* data, size_t* dataSize, void** state) {
        auto* site = static_cast<Site*>(cls);
        if (!*state)
            *state = new Request;
        auto& request = *static_cast<Request*>(*state);
        try {
            if (!request.started)
                return site->begin(c, request, method);
            if (*dataSize != 0) {
                // The daemon takes no answer before the body is complete: a body over the
                // limit is read and dropped, and one that goes on far beyond it is cut off.
                if (request.body.size() + *dataSize > kMaxBodyBytes) {
                    request.tooLarge = true;
                    request.body.clear();
                    request.body.shrink_to_fit();
                }
                if (!request.tooLarge)
                    request.body.append(data, *dataSize);
                else if ((request.dropped += *dataSize) > kDropLimitBytes)
                    return MHD_NO;
                *dataSize = 0;
                return MHD_YES;
            }
            if (request.tooLarge)
                return answer(c, MHD_HTTP_CONTENT_TOO_LARGE, kTooLargePage);
            if (request.answered)
                return MHD_YES;
            return site->serve(c, request, url, method);
        } catch (const std::exception& e) {
            logError("WebServer", __LINE__, "web request failed: %s", e.what());
            return MHD_NO; // the daemon closes the connection
        }
    }

    static void onCompleted(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        auto* request = static_cast<Request*>(*state);
        *state = nullptr;
        bool stopServer = request && request->stopAfterAnswer;
        delete request;
        // After the answer has gone out, so that the operator reads it before the daemon
        // closes.
        if (stopServer)
            static_cast<Site*>(cls)->mBackend.stop();
    }

private:
    // The first call of a request: its headers are in, its body is not.
    MHD_Result begin(MHD_Connection* c, Request& request, std::string_view method) {
        request.started = true;
        // A request that completes just as its time ends is not served.
        if (overdue(c))
            return MHD_NO;
        // A banned address is told so before anything else is looked at.
        if (mBackend.isBanned(clientPeer(c))) {
            request.answered = true;
            return answer(c, MHD_HTTP_FORBIDDEN, kBannedPage);
        }
        if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD &&
            method != MHD_HTTP_METHOD_POST) {
            request.answered = true;
            MHD_Response* r = makeResponse(c, kMethodPage);
            MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD, POST");
            MHD_Result queued = MHD_queue_response(c, MHD_HTTP_METHOD_NOT_ALLOWED, r);
            MHD_destroy_response(r);
            return queued;
        }
        const char* length =
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length && std::strtoull(length, nullptr, 10) > kMaxBodyBytes) {
            request.answered = true;
            return answer(c, MHD_HTTP_CONTENT_TOO_LARGE, kTooLargePage);
        }
        request.formBody = method == MHD_HTTP_METHOD_POST && isUrlEncoded(c);
        return MHD_YES;
    }

    MHD_Result serve(MHD_Connection* c, Request& request, std::string_view path,
                     std::string_view method) {
        if (path == "/" || path == "/index.html")
            return answer(c, MHD_HTTP_OK, indexPage(mBackend.status(), now()));
        const PagePath* page = nullptr;
        for (const PagePath& p : kProtectedPages)
            if (path == p.path)
                page = &p;
        if (!page)
            return answer(c, MHD_HTTP_NOT_FOUND, notFoundPage());

        std::optional<WebAccount> account = authenticate(c);
        if (!account)
            return refuse(c);

        FormValues form;
        readUrlEncoded(request.query, form);
        if (request.formBody)
            readUrlEncoded(request.body, form);
        // Only a POST from this site's own pages changes anything.
        bool post = method == MHD_HTTP_METHOD_POST;
        bool changes = page->page == Page::Reconfig || page->page == Page::Broadcast ||
                       page->page == Page::Shutdown;
        if (changes && post && isForeign(c))
            return answer(c, MHD_HTTP_FORBIDDEN, kForbiddenPage);

        const AccessBits& access = account->access;
        switch (page->page) {
        case Page::Menu:
            return answer(c, MHD_HTTP_OK, menuPage(*account));
        case Page::Status:
            return answer(c, MHD_HTTP_OK,
                          statusPage(*account,
                                     access.has(GetClientInfo) ? mBackend.status() : WebStatus{},
                                     now()));
        case Page::News:
            return answer(c, MHD_HTTP_OK,
                          access.has(ReadNews)
                              ? newsPage(*account, mBackend.boardText(), mBackend.threadedNews())
                              : newsPage(*account, ""));
        case Page::Config:
            return answer(c, MHD_HTTP_OK,
                          configPage(*account, access.has(ModifyAccount) ? mBackend.configuration()
                                                                         : ServerConfig{}));
        case Page::Reconfig:
            if (post && access.has(ModifyAccount))
                reconfigure(form);
            return answer(c, MHD_HTTP_MOVED_PERMANENTLY, "", "index.html");
        case Page::Broadcast:
            if (post && access.has(Broadcast))
                if (const std::string* message = form.find("message"))
                    broadcast(*message);
            return answer(c, MHD_HTTP_MOVED_PERMANENTLY, "", "login.html");
        case Page::Shutdown: {
            bool confirmed = post && access.has(ModifyAccount) && form.has("confirm");
            request.stopAfterAnswer = confirmed;
            return answer(c, MHD_HTTP_OK, shutdownPage(*account, confirmed));
        }
        }
        return answer(c, MHD_HTTP_NOT_FOUND, notFoundPage());
    }

    // Every protected request is logged, whether its credentials hold or not. Credentials that
    // are refused are a failed login: logged to the account log (never the password) and
    // counted against the address.
    std::optional<WebAccount> authenticate(MHD_Connection* c) {
        char* password = nullptr;
        char* user = MHD_basic_auth_get_username_password(c, &password);
        std::string login = user ? user : "";
        std::string pass = password ? password : "";
        bool sent = user != nullptr;
        MHD_free(user);
        MHD_free(password);
        WebPeer peer = clientPeer(c);
        logServer("Web", {peer.text, login});
        if (!sent)
            return std::nullopt;
        std::optional<WebAccount> account;
        if (login != "guest" && !pass.empty())
            account = mBackend.checkAccount(login, pass);
        if (!account) {
            logAccount(LogSubject{peer.text, login, ""}, "Web login failed", login);
            mBackend.loginFailed(peer, login);
        }
        return account;
    }

    void reconfigure(const FormValues& form) {
        ConfigFormResult result = readConfigForm(form, mBackend.configuration());
        for (const std::string& name : result.refused)
            logError("WebServer", __LINE__,
                     "The web form's %s has no CP932 form or breaks its line; kept as it was",
                     name.c_str());
        mBackend.applyConfiguration(result.edit);
    }

    void broadcast(const std::string& message) {
        if (std::optional<std::string> text = wireTextOf(message))
            mBackend.broadcast(*text);
        else
            logError("WebServer", __LINE__, "A web broadcast has no CP932 form; not sent");
    }
};

WebServer::WebServer(WebBackend& backend, Settings settings)
    : mSite(std::make_unique<Site>(backend, std::move(settings))) {}

WebServer::~WebServer() {
    stop();
}

bool WebServer::start() {
    Site& site = *mSite;
    if (site.mDaemon)
        return true;
    const Settings& s = site.mSettings;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s.port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!s.address.empty() && ::inet_pton(AF_INET, s.address.c_str(), &address.sin_addr) != 1) {
        logError("WebServer", __LINE__, "The web server's address %s is not an IPv4 address",
                 s.address.c_str());
        return false;
    }
    // The daemon's own time-out closes a silent connection; it never outlasts the request time.
    auto idleSeconds = static_cast<unsigned>(
        std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(s.requestTime).count()));
    const bool tls = !s.tlsCertificatePem.empty();
    std::vector<MHD_OptionItem> tlsOptions;
    if (tls) {
        // The daemon's TLS library reads both from memory.
        tlsOptions = {
            {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(s.tlsKeyPem.c_str())},
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(s.tlsCertificatePem.c_str())},
            {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(WebServer::kTlsPriorities)}};
    }
    tlsOptions.push_back({MHD_OPTION_END, 0, nullptr});
    site.mWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (site.mWake >= 0)
        site.mDaemon = MHD_start_daemon(
            MHD_USE_EPOLL | (tls ? MHD_USE_TLS : 0), s.port, nullptr, nullptr, &Site::onAccess,
            &site, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
            MHD_OPTION_CONNECTION_LIMIT, std::max(1u, s.connectionLimit),
            MHD_OPTION_PER_IP_CONNECTION_LIMIT,
            std::clamp(s.connectionsPerAddress, 1u, std::max(1u, s.connectionLimit)),
            MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds, MHD_OPTION_NOTIFY_CONNECTION,
            &Site::onConnection, &site, MHD_OPTION_URI_LOG_CALLBACK, &Site::onRequestLine, &site,
            MHD_OPTION_NOTIFY_COMPLETED, &Site::onCompleted, &site, MHD_OPTION_ARRAY,
            tlsOptions.data(), MHD_OPTION_END);
    if (!site.mDaemon) {
        logError("WebServer", __LINE__, "The web server cannot listen on port %u",
                 unsigned{s.port});
        if (site.mWake >= 0)
            ::close(site.mWake);
        site.mWake = -1;
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(site.mDaemon, MHD_DAEMON_INFO_BIND_PORT);
    site.mPort = info ? info->port : s.port;
    site.mStopping = false;
    site.mThread = std::thread([&site] { site.run(); });
    logServer("info", std::string("Varnel web server started. ") + (tls ? "https" : "http") +
                          "://localhost:" + std::to_string(site.mPort));
    return true;
}

void WebServer::stop() {
    Site& site = *mSite;
    if (!site.mDaemon)
        return;
    site.mStopping = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(site.mWake, &one, sizeof one);
    if (site.mThread.joinable())
        site.mThread.join();
    // The web thread has ended: the daemon's last callbacks run here.
    MHD_stop_daemon(site.mDaemon);
    site.mDaemon = nullptr;
    site.mConnections.clear();
    ::close(site.mWake);
    site.mWake = -1;
}

bool WebServer::isRunning() const noexcept {
    return mSite->mDaemon != nullptr;
}

uint16_t WebServer::port() const noexcept {
    return mSite->mPort;
}

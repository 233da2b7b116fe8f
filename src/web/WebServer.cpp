#include "web/WebServer.h"

#include "storage/Log.h"
#include "protocol/Charset.h"
#include "web/FormValues.h"
#include "web/WebBackend.h"
#include "web/WebPages.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>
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
const char* const kMethodPage =
    "<html><title>Not Allowed</title><body>Only GET, HEAD and POST are served.</body></html>";

// A body past the limit is dropped up to this size, and its connection closed beyond it.
constexpr size_t kDropLimitBytes = 1024 * 1024;

// One request as the daemon hands it over in several calls: the body arrives in pieces.
struct Request {
    MHD_PostProcessor* post = nullptr;
    std::vector<std::pair<std::string, std::string>> bodyValues; // in the order they came
    size_t bodyBytes = 0;
    bool answered = false;        // answered from the headers alone
    bool tooLarge = false;        // the body went past the limit
    bool stopAfterAnswer = false; // the confirmed shutdown

    ~Request() {
        if (post)
            MHD_destroy_post_processor(post);
    }
};

// One body variable, possibly in several pieces: off is where this piece belongs in the value.
MHD_Result onBodyValue(void* cls, MHD_ValueKind, const char* key, const char*, const char*,
                       const char*, const char* data, uint64_t off, size_t size) {
    auto& values = static_cast<Request*>(cls)->bodyValues;
    if (off == 0 || values.empty() || values.back().first != key)
        values.emplace_back(key, std::string());
    values.back().second.append(data ? data : "", data ? size : 0);
    return MHD_YES;
}

MHD_Result onQueryValue(void* cls, MHD_ValueKind, const char* key, size_t keySize,
                        const char* value, size_t valueSize) {
    static_cast<FormValues*>(cls)->add(std::string(key, keySize),
                                       value ? std::string(value, valueSize) : std::string());
    return MHD_YES;
}

std::string headerValue(MHD_Connection* c, const char* name, bool& present) {
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    present = v != nullptr;
    return v ? v : "";
}

// A POST that a browser sent from another site's page: its Origin or its Sec-Fetch-Site says
// so. A request with neither (an older browser, a script) is taken as this site's own.
bool isForeign(MHD_Connection* c) {
    bool hasFetchSite = false, hasOrigin = false, hasHost = false;
    std::string fetchSite = headerValue(c, "Sec-Fetch-Site", hasFetchSite);
    std::string origin = headerValue(c, "Origin", hasOrigin);
    std::string host = headerValue(c, MHD_HTTP_HEADER_HOST, hasHost);
    if (hasFetchSite && strcasecmp(fetchSite.c_str(), "same-origin") != 0 &&
        strcasecmp(fetchSite.c_str(), "none") != 0)
        return true;
    if (hasOrigin && (!hasHost || strcasecmp(origin.c_str(), ("http://" + host).c_str()) != 0))
        return true;
    return false;
}

std::string clientAddress(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr || info->client_addr->sa_family != AF_INET)
        return "";
    char text[INET_ADDRSTRLEN] = "";
    const auto* in = reinterpret_cast<const sockaddr_in*>(info->client_addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return text;
}

MHD_Response* makeResponse(const std::string& body) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r)
        throw std::runtime_error("no memory for a web answer");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    MHD_add_response_header(r, "Content-Security-Policy", "frame-ancestors 'none'");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return r;
}

MHD_Result answer(MHD_Connection* c, unsigned status, const std::string& body,
                  const char* location = nullptr) {
    MHD_Response* r = makeResponse(body);
    if (location)
        MHD_add_response_header(r, MHD_HTTP_HEADER_LOCATION, location);
    MHD_Result queued = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return queued;
}

// Every refusal asks again: without the challenge a browser offers no second try.
MHD_Result refuse(MHD_Connection* c) {
    MHD_Response* r = makeResponse(kUnauthorizedBody);
    MHD_Result queued = MHD_queue_basic_auth_fail_response(c, WebServer::kRealm, r);
    MHD_destroy_response(r);
    return queued;
}

// A posted text as the wire carries it: CP932, line ends as CR. None when it has no CP932 form.
std::optional<std::string> wireText(const std::string& utf8) {
    std::string text;
    for (size_t i = 0; i < utf8.size(); ++i) {
        if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n')
            continue;
        text += utf8[i] == '\n' ? '\r' : utf8[i];
    }
    try {
        return toCP932(text);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

} // namespace

class WebServer::Site {
public:
    Site(WebBackend& backend, Settings settings)
        : mBackend(backend), mSettings(std::move(settings)) {}

    WebBackend& mBackend;
    const Settings mSettings;
    MHD_Daemon* mDaemon = nullptr;
    uint16_t mPort = 0;

    time_t now() const { return mSettings.clock ? mSettings.clock() : std::time(nullptr); }

    static MHD_Result onAccess(void* cls, MHD_Connection* c, const char* url, const char* method,
                               const char*, const char* data, size_t* dataSize, void** state) {
        auto* site = static_cast<Site*>(cls);
        auto* request = static_cast<Request*>(*state);
        try {
            if (!request)
                return site->begin(c, method, state);
            if (*dataSize != 0) {
                // The daemon takes no answer before the body is complete: a body over the
                // limit is read and dropped, and one that goes on far beyond it is cut off.
                request->bodyBytes += *dataSize;
                if (request->bodyBytes > kMaxBodyBytes) {
                    request->tooLarge = true;
                    if (request->bodyBytes > kDropLimitBytes)
                        return MHD_NO;
                } else if (request->post) {
                    MHD_post_process(request->post, data, *dataSize);
                }
                *dataSize = 0;
                return MHD_YES;
            }
            if (request->tooLarge)
                return answer(c, MHD_HTTP_CONTENT_TOO_LARGE, kTooLargePage);
            if (request->answered)
                return MHD_YES;
            return site->serve(c, *request, url, method);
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
    MHD_Result begin(MHD_Connection* c, std::string_view method, void** state) {
        auto* request = new Request;
        *state = request;
        if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD &&
            method != MHD_HTTP_METHOD_POST) {
            request->answered = true;
            MHD_Response* r = makeResponse(kMethodPage);
            MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD, POST");
            MHD_Result queued = MHD_queue_response(c, MHD_HTTP_METHOD_NOT_ALLOWED, r);
            MHD_destroy_response(r);
            return queued;
        }
        const char* length =
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length && std::strtoull(length, nullptr, 10) > kMaxBodyBytes) {
            request->answered = true;
            return answer(c, MHD_HTTP_CONTENT_TOO_LARGE, kTooLargePage);
        }
        if (method == MHD_HTTP_METHOD_POST)
            request->post = MHD_create_post_processor(c, 4096, &onBodyValue, request);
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
        MHD_get_connection_values_n(c, MHD_GET_ARGUMENT_KIND, &onQueryValue, &form);
        for (auto& [name, value] : request.bodyValues)
            form.add(std::move(name), std::move(value));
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
                          newsPage(*account, access.has(ReadNews) ? mBackend.boardText() : ""));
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

    // Every protected request is logged, whether its credentials hold or not.
    std::optional<WebAccount> authenticate(MHD_Connection* c) {
        char* password = nullptr;
        char* user = MHD_basic_auth_get_username_password(c, &password);
        std::string login = user ? user : "";
        std::string pass = password ? password : "";
        bool sent = user != nullptr;
        MHD_free(user);
        MHD_free(password);
        logServer("Web", {clientAddress(c), login});
        if (!sent || login == "guest" || pass.empty())
            return std::nullopt;
        return mBackend.checkAccount(login, pass);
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
        if (std::optional<std::string> text = wireText(message))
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
    if (mSite->mDaemon)
        return true;
    const Settings& s = mSite->mSettings;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s.port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!s.address.empty() && ::inet_pton(AF_INET, s.address.c_str(), &address.sin_addr) != 1) {
        logError("WebServer", __LINE__, "The web server's address %s is not an IPv4 address",
                 s.address.c_str());
        return false;
    }
    mSite->mDaemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, s.port, nullptr, nullptr, &Site::onAccess,
        mSite.get(), MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
        MHD_OPTION_CONNECTION_LIMIT, s.connectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        s.connectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, s.timeoutSeconds,
        MHD_OPTION_NOTIFY_COMPLETED, &Site::onCompleted, mSite.get(), MHD_OPTION_END);
    if (!mSite->mDaemon) {
        logError("WebServer", __LINE__, "The web server cannot listen on port %u", unsigned{s.port});
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(mSite->mDaemon, MHD_DAEMON_INFO_BIND_PORT);
    mSite->mPort = info ? info->port : s.port;
    logServer("info",
              "Varnel web server started. http://localhost:" + std::to_string(mSite->mPort));
    return true;
}

void WebServer::stop() {
    if (mSite->mDaemon) {
        MHD_stop_daemon(mSite->mDaemon);
        mSite->mDaemon = nullptr;
    }
}

bool WebServer::isRunning() const noexcept {
    return mSite->mDaemon != nullptr;
}

uint16_t WebServer::port() const noexcept {
    return mSite->mPort;
}

/*
 * A small HTTP/1.1 client for tests: it turns a request into bytes, sends them over a fresh TCP or
 * TLS connection to the loopback address and parses what comes back. Reading goes on until the
 * server closes, not up to a Content-Length, so httpExchange asks for Connection: close. A failed
 * connection or an unusable answer gives a default HttpResponse instead of an exception from this
 * code.
 */
#include "support/HttpClient.h"
#include "support/TlsTunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>

namespace {

// Three bytes make a 24-bit group that is read as four 6-bit digits. Missing bytes count as zero
// and their digits become '='. "M" is 0x4D, so the group is 0x4D0000, the digits are 19 and 16,
// and the result is "TQ==".
std::string base64(std::string_view bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<uint8_t>(bytes[i + 2]);
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return out;
}

std::string formEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps the argument of isalnum in its valid range and c >> 4 within 0 to 15; a
    // plain char could be negative. A slash, 0x2F, becomes %2F.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

HttpResponse parse(const std::string& raw) {
    HttpResponse response;
    size_t end = raw.find("\r\n\r\n");
    // Without a complete header block nothing is filled in, so a caller can't tell a cut-off
    // header from no answer at all.
    if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos)
        return response;
    size_t space = raw.find(' ');
    // atoi stops at the blank after the code: "HTTP/1.1 404 Not Found" gives 404.
    response.status = std::atoi(raw.c_str() + space + 1);
    size_t line = raw.find("\r\n") + 2;
    // end is the position of the CRLF that closes the last header, so the search below finds one
    // for each header. With no headers line already starts at end + 2 and the loop is skipped.
    while (line < end) {
        size_t next = raw.find("\r\n", line);
        std::string header = raw.substr(line, next - line);
        size_t colon = header.find(':');
        std::string name = header.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t value = header.find_first_not_of(' ', colon + 1);
        response.headers.emplace_back(name, value == std::string::npos ? "" : header.substr(value));
        line = next + 2;
    }
    response.body = raw.substr(end + 4);
    return response;
}

} // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // The first match wins if a header is repeated. Sizes are compared first because a string_view
    // need not end in a zero byte.
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && strncasecmp(n.c_str(), name.data(), name.size()) == 0)
            return v;
    return std::nullopt;
}

HttpRequest HttpRequest::post(std::string target, std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.target = std::move(target);
    request.body = std::move(body);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return request;
}

HttpRequest HttpRequest::get(std::string target) {
    HttpRequest request;
    request.target = std::move(target);
    return request;
}

// Adds a header even if one of that name exists, and returns the request itself so that calls can
// be chained.
HttpRequest& HttpRequest::with(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

HttpRequest& HttpRequest::as(std::string_view login, std::string_view password) {
    return with("Authorization",
                "Basic " + base64(std::string(login) + ":" + std::string(password)));
}

HttpRequest& HttpRequest::from(std::string address) {
    source = std::move(address);
    return *this;
}

HttpRequest& HttpRequest::overTls() {
    tls = true;
    return *this;
}

// {"a", "1 2"} and {"b", "&"} give "a=1+2&b=%26": only the separators between pairs stay bare.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& values) {
    std::string body;
    for (const auto& [name, value] : values) {
        if (!body.empty())
            body += '&';
        body += formEncode(name) + "=" + formEncode(value);
    }
    return body;
}

HttpResponse httpExchange(uint16_t port, const HttpRequest& request, int timeoutMs) {
    std::string bytes = request.method + " " + request.target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
    for (const auto& [name, value] : request.headers)
        bytes += name + ": " + value + "\r\n";
    // A POST states its length even when the body is empty, so the server knows not to wait for
    // one.
    if (request.method == "POST" || !request.body.empty())
        bytes += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    bytes += "\r\n" + request.body;
    return httpExchangeRaw(port, bytes, timeoutMs, request.source, request.tls);
}

// The caller owns the returned descriptor and has to close it; -1 means that no connection was
// made.
int httpConnect(uint16_t port, const std::string& source, int timeoutMs) {
    int handle = ::socket(AF_INET, SOCK_STREAM, 0);
    if (handle < 0)
        return -1;
    // tv_usec must stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is still 0 at this bind, so the kernel picks the local one and only the source
    // address is fixed. The same structure is then refilled with the destination.
    if (!source.empty()) {
        if (::inet_pton(AF_INET, source.c_str(), &address.sin_addr) != 1 ||
            ::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(handle);
            return -1;
        }
    }
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(handle);
        return -1;
    }
    return handle;
}

HttpResponse httpExchangeRaw(uint16_t port, std::string_view bytes, int timeoutMs,
                             const std::string& source, bool tls) {
    // Declared outside the branch so that the tunnel lives until the exchange over its handle is
    // done.
    std::unique_ptr<TlsTunnel> tunnel;
    int handle = -1;
    if (tls) {
        TlsClientOptions options;
        options.sourceAddress = source;
        options.serverName.clear(); // a browser sends no name for an address
        options.timeoutMs = timeoutMs;
        if ((tunnel = TlsTunnel::open(port, options))) {
            handle = tunnel->takeHandle();
            timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
            ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        }
    } else {
        handle = httpConnect(port, source, timeoutMs);
    }
    if (handle < 0)
        return {};
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // whole test process.
        ssize_t n = ::send(handle, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may answer before it has read everything
        sent += static_cast<size_t>(n);
    }
    std::string raw;
    char buffer[4096];
    ssize_t n;
    // Ends on the server's close, on an error or when a single recv waits past the time-out;
    // whatever came before is still parsed. The limit applies to each recv, so a slow but steady
    // answer may take longer in total.
    while ((n = ::recv(handle, buffer, sizeof buffer, 0)) > 0)
        raw.append(buffer, static_cast<size_t>(n));
    ::close(handle);
    return parse(raw);
}

// A small blocking HTTP/1.1 client for loopback tests of the web pages: one request per
// connection, bounded by a time-out, the answer read until the server closes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpResponse {
    int status = 0;                                           // 0: no answer came
    std::vector<std::pair<std::string, std::string>> headers; // names lower case, in order
    std::string body;

    // The first value of a header (name in any case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers; // beside Host and Connection
    std::string body;
    std::string source; // the 127.x address to connect from; empty: the system's choice
    bool tls = false;   // over HTTPS, any certificate accepted

    // A url-encoded form POST of body.
    static HttpRequest post(std::string target, std::string body);
    static HttpRequest get(std::string target);
    HttpRequest& with(std::string name, std::string value);
    // Basic credentials "login:password".
    HttpRequest& as(std::string_view login, std::string_view password);
    HttpRequest& from(std::string address);
    HttpRequest& overTls();
};

// A connection to 127.0.0.1:port from source (a 127.x address; empty: the system's choice)
// whose sends and receives give up after timeoutMs; -1 when it cannot be made.
int httpConnect(uint16_t port, const std::string& source = {}, int timeoutMs = 3000);

// Sends request to 127.0.0.1:port (Host "127.0.0.1:port", Connection close) and reads the
// answer.
HttpResponse httpExchange(uint16_t port, const HttpRequest& request, int timeoutMs = 3000);

// Sends bytes as they are (from source, as httpConnect) and reads what comes back until the
// server closes.
HttpResponse httpExchangeRaw(uint16_t port, std::string_view bytes, int timeoutMs = 3000,
                             const std::string& source = {}, bool tls = false);

// A form body from name and value pairs, each percent-encoded ("a b" gives "a+b").
std::string formBody(const std::vector<std::pair<std::string, std::string>>& values);

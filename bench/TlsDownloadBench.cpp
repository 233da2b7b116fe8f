// One download over TLS from a real server, side by side with nginx serving the same file over
// HTTPS with the same certificate (the one the server made at its first start). A file of
// --size-mib (1 GiB by default) is written once into the server's files/ folder and read back,
// so it sits in the page cache. Each side runs once untimed and --runs times, in turn:
//   Varnel: a client logs in on the TLS port (port + 100), asks for the file (202) and reads
//   the whole download from the TLS transfer port (port + 101);
//   nginx: one GET over HTTPS, read to the end.
// Both clients are the same OpenSSL client (any certificate accepted, the library's default
// preferences), one stream, a 1 MiB buffer; the last data word is checked (the file holds its
// own offsets). The rate is the data bytes over the time from the request to the last byte;
// the median of the runs counts, with the server's CPU over that time.
//
//   tls_download_bench [--server build/varnel-server] [--nginx PATH] [--size-mib 1024]
//                      [--runs 3]
#include "BenchSupport.h"
#include "NginxPeer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;
const std::string kFileName = "tls-big.bin";

// A blocking TLS client connection to a loopback port.
class TlsClient {
public:
    TlsClient(SSL_CTX* context, uint16_t port) {
        mFd = connectLoopback(port);
        if (mFd < 0)
            return;
        mSsl = SSL_new(context);
        SSL_set_fd(mSsl, mFd);
        SSL_set_tlsext_host_name(mSsl, "hotline");
        if (SSL_connect(mSsl) != 1) {
            ERR_clear_error();
            SSL_free(mSsl);
            mSsl = nullptr;
        }
    }
    ~TlsClient() {
        if (mSsl) {
            SSL_shutdown(mSsl);
            SSL_free(mSsl);
        }
        if (mFd >= 0)
            ::close(mFd);
    }
    bool ok() const { return mSsl != nullptr; }
    bool send(const std::string& bytes) {
        return ok() && SSL_write(mSsl, bytes.data(), static_cast<int>(bytes.size())) ==
                           static_cast<int>(bytes.size());
    }
    // Some bytes; 0 at the end of the stream or on an error.
    size_t read(uint8_t* buffer, size_t size) {
        int n = SSL_read(mSsl, buffer, static_cast<int>(size));
        if (n <= 0) {
            ERR_clear_error();
            return 0;
        }
        return static_cast<size_t>(n);
    }
    std::string description() const {
        return std::string(SSL_get_version(mSsl)) + " " + SSL_get_cipher_name(mSsl);
    }

private:
    int mFd = -1;
    SSL* mSsl = nullptr;
};

// Reads a whole transaction reply with this task number from the session (others dropped).
bool replyTo(TlsClient& c, uint32_t task, std::string& pending, bool& handshaken,
             uint32_t& reference, uint32_t& size) {
    uint8_t buffer[65536];
    bool found = false;
    while (!found) {
        size_t n = c.read(buffer, sizeof buffer);
        if (n == 0)
            return false;
        pending.append(reinterpret_cast<char*>(buffer), n);
        cutTransactions(pending, handshaken, [&](const Transaction& t) {
            if (t.isReply() && t.task() == task) {
                reference = t.intField(107);
                size = t.intField(108);
                found = t.error() == 0;
            }
        });
    }
    return true;
}

// Reads count data bytes after skip header bytes; checks the last word of the file.
bool readBody(TlsClient& c, std::vector<uint8_t>& buffer, size_t skip, uint64_t count,
              const std::string& already = {}) {
    uint64_t got = 0;
    uint64_t lastWord = 0;
    auto take = [&](const uint8_t* p, size_t n) {
        size_t drop = std::min(skip, n);
        skip -= drop;
        p += drop;
        n -= drop;
        got += n;
        if (got >= 8 && got == count && n >= 8)
            std::memcpy(&lastWord, p + n - 8, 8);
    };
    take(reinterpret_cast<const uint8_t*>(already.data()), already.size());
    while (got < count) {
        size_t n = c.read(buffer.data(), buffer.size());
        if (n == 0)
            return false;
        take(buffer.data(), n);
    }
    return got == count && lastWord == count - 8;
}

struct Run {
    double seconds = 0;
    double serverCpu = 0; // of one core
};

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options(argc, argv, {"--server", "--nginx", "--size-mib", "--runs"});
    const std::string program = options.text("--server", "build/varnel-server");
    const std::string nginxProgram = options.text("--nginx", findNginx());
    const uint64_t size = static_cast<uint64_t>(options.number("--size-mib", 1024)) << 20;
    const auto runs = static_cast<size_t>(options.number("--runs", 3));
    cleanUpOnSignal();

    ServerUnderTest server(program, "max_client_per_addr=10\n");
    const auto tlsPort = static_cast<uint16_t>(server.port() + 100);
    for (int i = 0; i < 500; ++i) {
        int probe = connectLoopback(static_cast<uint16_t>(tlsPort + 1));
        if (probe >= 0) {
            ::close(probe);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string files = server.folder() + "/files/";
    {
        // The file holds the offset of each of its 8-byte words.
        int fd = ::open((files + kFileName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<uint64_t> words(1 << 17);
        for (uint64_t at = 0; at < size; at += words.size() * 8) {
            for (size_t i = 0; i < words.size(); ++i)
                words[i] = at + i * 8;
            if (::write(fd, words.data(), words.size() * 8) < 0)
                return 1;
        }
        ::fsync(fd);
        ::close(fd);
        std::ifstream warm(files + kFileName, std::ios::binary);
        std::vector<char> sink(1 << 20);
        while (warm.read(sink.data(), static_cast<std::streamsize>(sink.size())))
            ;
    }
    std::string mode;
    {
        std::ifstream log(server.folder() + "/log/varnel.log");
        for (std::string line; std::getline(log, line);)
            if (line.find("TLS downloads:") != std::string::npos)
                mode = line.substr(line.find("TLS downloads:"));
    }

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    std::vector<uint8_t> buffer(1 << 20);
    std::string description;
    uint32_t task = 10;

    auto varnelDownload = [&]() -> bool {
        TlsClient session(context, tlsPort);
        std::string pending;
        bool handshaken = false;
        uint32_t reference = 0, announced = 0;
        if (!session.send(loginRequest("bench", "admin", ServerUnderTest::kAdminPassword)) ||
            !replyTo(session, 1, pending, handshaken, reference, announced))
            return false;
        ++task;
        if (!session.send(hotlineTransaction(202, task, {{201, kFileName}, {204, "\0\1"}})) ||
            !replyTo(session, task, pending, handshaken, reference, announced))
            return false;
        TlsClient transfer(context, static_cast<uint16_t>(tlsPort + 1));
        std::string opening = "HTXF";
        for (uint32_t word : {reference, 0u, 0u})
            for (int shift = 24; shift >= 0; shift -= 8)
                opening += static_cast<char>((word >> shift) & 0xFF);
        description = transfer.ok() ? transfer.description() : "";
        return transfer.send(opening) && announced == size && readBody(transfer, buffer, 0, size);
    };

    std::unique_ptr<NginxPeer> nginx;
    // The workers run as an unprivileged user: the folders on the way must be readable (the
    // master reads the key as root).
    ::chmod(server.folder().c_str(), 0755);
    ::chmod(files.c_str(), 0755);
    if (!nginxProgram.empty())
        nginx = std::make_unique<NginxPeer>(
            nginxProgram, files,
            NginxPeer::Tls{server.folder() + "/data/tls-certificate.pem",
                           server.folder() + "/data/tls-key.pem"});
    auto nginxDownload = [&]() -> bool {
        TlsClient c(context, nginx->port());
        if (!c.send("GET /" + kFileName +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
            return false;
        std::string head;
        size_t end = std::string::npos;
        while (end == std::string::npos) {
            size_t n = c.read(buffer.data(), buffer.size());
            if (n == 0)
                return false;
            head.append(reinterpret_cast<char*>(buffer.data()), n);
            end = head.find("\r\n\r\n");
        }
        if (head.rfind("HTTP/1.1 200", 0) != 0)
            std::fprintf(stderr, "nginx: %s\n", head.substr(0, head.find("\r\n")).c_str());
        return head.rfind("HTTP/1.1 200", 0) == 0 &&
               readBody(c, buffer, 0, size, head.substr(end + 4));
    };

    auto measure = [&](const std::function<bool()>& download, pid_t pid) -> std::optional<Run> {
        // nginx works in its worker processes.
        double before = cpuSecondsOf(pid, true);
        auto start = Clock::now();
        if (!download())
            return std::nullopt;
        Run r;
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.serverCpu = (cpuSecondsOf(pid, true) - before) / r.seconds;
        return r;
    };
    std::vector<Run> ours, theirs;
    for (size_t r = 0; r <= runs; ++r) {
        auto a = measure(varnelDownload, server.pid());
        if (!a) {
            std::fprintf(stderr, "the download over TLS failed\n");
            return 1;
        }
        if (r > 0)
            ours.push_back(*a);
        if (nginx && nginx->running()) {
            auto b = measure(nginxDownload, nginx->pid());
            if (!b) {
                std::fprintf(stderr, "the download from nginx failed\n");
                return 1;
            }
            if (r > 0)
                theirs.push_back(*b);
        }
    }
    auto median = [](std::vector<Run> v) {
        std::sort(v.begin(), v.end(),
                  [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
        return v[v.size() / 2];
    };
    const double gb = static_cast<double>(size) / 1e9;
    Run mine = median(ours);
    std::printf("download over TLS, 1 stream, %llu MiB, %s\n",
                static_cast<unsigned long long>(size >> 20), description.c_str());
    std::printf("%s\n", mode.c_str());
    std::printf("varnel   %.2f GB/s  server CPU %.0f%% of one core\n", gb / mine.seconds,
                100 * mine.serverCpu);
    if (theirs.empty()) {
        std::printf("nginx    skipped (no nginx: apt-get install nginx-light)\n");
        return 0;
    }
    Run peer = median(theirs);
    std::printf("nginx    %.2f GB/s  server CPU %.0f%% of one core (HTTPS, same certificate)\n",
                gb / peer.seconds, 100 * peer.serverCpu);
    std::printf("ratio    %.2f (floor 0.9)\n", peer.seconds / mine.seconds);
    std::printf("RESULT tls_download_gbps=%.2f nginx_https_gbps=%.2f ratio=%.2f\n",
                gb / mine.seconds, gb / peer.seconds, peer.seconds / mine.seconds);
    SSL_CTX_free(context);
    return 0;
}

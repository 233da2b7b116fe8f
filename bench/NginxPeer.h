// The nginx the transfer benchmarks compare with, started with a configuration of its own on a
// loopback port (never the system's service).
#pragma once

#include "BenchSupport.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

// An nginx of our own: its configuration, pid file, logs and temporary folders in a fresh
// folder, serving root on a free loopback port, stopped (and the folder removed) at the end.
// With a certificate and key (PEM files) it serves HTTPS only, TLS 1.2 and 1.3.
class NginxPeer {
public:
    // Both are paths, written as they stand into the nginx configuration.
    struct Tls {
        std::string certificate, key;
    };
    // Does not throw when nginx fails to start: the caller must check running() before using the
    // port, and failure() holds the reason.
    NginxPeer(const std::string& program, const std::string& root,
              const std::optional<Tls>& tls = std::nullopt)
        : mTls(tls) {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp replaces the six X characters in place, so the string must be writable. mFolder
        // is set only once the folder exists, so after a failure the destructor removes nothing.
        std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnel-nginx-XXXXXX";
        if (!::mkdtemp(folder.data())) {
            mFailure = "cannot make a folder for nginx";
            return;
        }
        mFolder = folder;
        // Each attempt picks a new port, since another process can take a free one before nginx
        // binds it. The loop ends as soon as start() sets mPid.
        for (int attempt = 0; attempt < 3 && mPid < 0; ++attempt)
            start(program, root);
    }
    ~NginxPeer() {
        if (mPid > 0) {
            ::kill(mPid, SIGTERM); // the master stops its workers and waits for them
            ::waitpid(mPid, nullptr, 0);
        }
        // With an error code remove_all reports failures through it rather than as a
        // filesystem_error, which must not leave a destructor.
        std::error_code ignored;
        if (!mFolder.empty())
            std::filesystem::remove_all(mFolder, ignored);
    }
    // A copy would stop the same process and remove the same folder a second time.
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    bool running() const { return mPid > 0; }
    pid_t pid() const { return mPid; }
    uint16_t port() const { return mPort; }
    const std::string& failure() const { return mFailure; }

private:
    // One attempt: writes the configuration, forks nginx and waits until the port accepts a
    // connection. mPid is set only then.
    void start(const std::string& program, const std::string& root) {
        mPort = freePort();
        const std::string& f = mFolder;
        {
            // The inner block closes the stream, so the whole configuration is on file before
            // nginx reads it.
            std::ofstream conf(f + "/nginx.conf");
            conf << "worker_processes auto;\n";
            // In the foreground the master stays the forked child, so its pid is the one to
            // signal, wait for and measure.
            conf << "daemon off;\n";
            conf << "pid " << f << "/nginx.pid;\n";
            conf << "error_log " << f << "/error.log warn;\n";
            conf << "events { worker_connections 1024; }\n";
            conf << "http {\n";
            conf << "    access_log off;\n";
            conf << "    sendfile on;\n";
            conf << "    tcp_nopush on;\n";
            conf << "    keepalive_timeout 0;\n";
            conf << "    default_type application/octet-stream;\n";
            // Temporary folders beside the configuration avoid the built-in paths, which may not
            // be writable for this user.
            for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
                conf << "    " << temp << "_temp_path " << f << "/" << temp << ";\n";
            conf << "    server {\n";
            conf << "        listen 127.0.0.1:" << mPort << (mTls ? " ssl" : "") << ";\n";
            conf << "        root " << root << ";\n";
            if (mTls) {
                conf << "        ssl_certificate " << mTls->certificate << ";\n";
                conf << "        ssl_certificate_key " << mTls->key << ";\n";
                conf << "        ssl_protocols TLSv1.2 TLSv1.3;\n";
            }
            conf << "    }\n";
            conf << "}\n";
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::string conf = f + "/nginx.conf", log = f + "/error.log", prefix = f + "/";
            ::execl(program.c_str(), program.c_str(), "-p", prefix.c_str(), "-c", conf.c_str(),
                    "-e", log.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied
            // from the parent.
            _exit(127);
        }
        // Up to 500 probes with 10 ms pauses, so about 5 s, cut short when the child exits.
        for (int i = 0; i < 500; ++i) {
            int probe = connectLoopback(mPort);
            if (probe >= 0) {
                ::close(probe);
                mPid = pid;
                return;
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        // The last line of the log is the most recent message and becomes the reason.
        std::ifstream log(f + "/error.log");
        std::string line, last;
        while (std::getline(log, line))
            last = line;
        mFailure = "nginx did not start" + (last.empty() ? std::string() : ": " + last);
    }

    std::optional<Tls> mTls;
    std::string mFolder;
    pid_t mPid = -1;
    uint16_t mPort = 0;
    // Keeps the text of a failed attempt even if a later one succeeds, so running() decides.
    std::string mFailure;
};

// The nginx program in the usual folders, or empty.
inline std::string findNginx() {
    // The first executable match wins; PATH is not searched.
    for (const char* dir : {"/usr/sbin/", "/usr/local/sbin/", "/usr/bin/", "/usr/local/bin/"}) {
        std::string path = std::string(dir) + "nginx";
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

} // namespace bench

#include "server/TlsIdentity.h"

#include "storage/AtomicFile.h"
#include "storage/Log.h"

#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The file at path, one of pair (the text that names both files).
std::string readPem(const std::string& path, const std::string& pair) {
    // A fifo or a device would hold the start until someone writes to it. A link is followed:
    // certificates are often renewed behind one.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw std::runtime_error(pair + ": " + path + " is not a regular file");
    std::string text;
    if (!readWholeFile(path, text))
        throw std::runtime_error(pair + ": " + path + " cannot be read: " + errorText(errno));
    return text;
}

} // namespace

std::unique_ptr<TlsContext> loadTlsIdentity(const std::string& certificatePath,
                                            const std::string& keyPath) {
    const std::string pair = "TLS certificate " + certificatePath + " and key " + keyPath;
    bool haveCertificate = exists(certificatePath);
    bool haveKey = exists(keyPath);
    if (!haveCertificate && !haveKey) {
        SelfSignedIdentity made = makeSelfSignedIdentity("Varnel");
        // The key first: a certificate without its key would stop the next start. One path
        // for both gets both, with the key's mode.
        const bool oneFile = certificatePath == keyPath;
        if (!writeFileAtomically(keyPath, oneFile ? made.certificatePem + made.keyPem : made.keyPem,
                                 0600) ||
            (!oneFile && !writeFileAtomically(certificatePath, made.certificatePem, 0644)))
            throw std::runtime_error(pair + " cannot be written: " + errorText(errno));
        auto context = std::make_unique<TlsContext>(made.certificatePem, made.keyPem);
        logServer("info", "made a self-signed " + pair);
        logServer("info", "TLS certificate SHA-256 fingerprint " + context->fingerprint());
        return context;
    }
    if (!haveCertificate || !haveKey)
        throw std::runtime_error(pair + ": " + (haveKey ? certificatePath : keyPath) +
                                 " is missing");
    std::string certificate = readPem(certificatePath, pair);
    std::string key = readPem(keyPath, pair);
    std::unique_ptr<TlsContext> context;
    try {
        context = std::make_unique<TlsContext>(certificate, key);
    } catch (const TlsError& e) {
        throw std::runtime_error(pair + ": " + e.what());
    }
    logServer("info", "TLS certificate SHA-256 fingerprint " + context->fingerprint());
    return context;
}

#pragma once

#include "net/TlsContext.h"

#include <memory>
#include <string>

// The certificate and key that the TLS ports and the HTTPS pages present. When neither file
// exists, a self-signed pair is made and written (the key readable by the server's user only),
// so the TLS ports work from the first start. Logs the certificate's SHA-256 fingerprint, for
// the operator to tell users what their client will be shown.
//
// Throws std::runtime_error naming the files when one of them is missing, cannot be read, does
// not hold what it should, or the key does not belong to the certificate.
std::unique_ptr<TlsContext> loadTlsIdentity(const std::string& certificatePath,
                                            const std::string& keyPath);

// The development node's self-signed TLS certificate for 127.0.0.1 and localhost.
#pragma once

#include <string>

#include "base/error.h"

namespace corvane::devnode {

struct CertificatePair {
  std::string cert_pem;
  std::string key_pem;
};

// A new P-256 key and a self-signed certificate (ten years) naming 127.0.0.1, ::1 and localhost.
Result<CertificatePair> MakeSelfSignedCertificate();

// Loads "tls-cert.pem" and "tls-key.pem" from `dir`, making and saving them (mode 0600) when
// either is missing.
Result<CertificatePair> LoadOrMakeCertificate(const std::string& dir);

}  // namespace corvane::devnode

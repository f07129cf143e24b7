#include "devnode/tls_cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>

#include "base/file.h"
#include "base/time.h"
#include "crypto/ssl_ptr.h"

namespace corvane::devnode {
namespace {

Error SSLError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error("the TLS certificate could not be made (" + what + "): " + buf);
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  crypto::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

Result<CertificatePair> MakeSelfSignedCertificate() {
  crypto::PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SSLError("key");
  crypto::X509Ptr cert(X509_new());
  if (!cert) return SSLError("certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  // A random serial keeps browsers from confusing two certificates made on one machine.
  if (RAND_bytes(serial, sizeof serial) != 1) return SSLError("serial");
  serial[0] &= 0x7f;
  crypto::BIGNUMPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) : nullptr;
  bn.reset();
  if (!sn) return SSLError("serial");
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kSecondsPerHour);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * kSecondsPerDay);
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return SSLError("public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Corvane development node"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") ||
      !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth")) {
    return SSLError("extensions");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return SSLError("signature");

  crypto::BIOPtr cbio(BIO_new(BIO_s_mem()));
  crypto::BIOPtr kbio(BIO_new(BIO_s_mem()));
  if (!cbio || !kbio || PEM_write_bio_X509(cbio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SSLError("PEM");
  }
  return CertificatePair{BioText(cbio.get()), BioText(kbio.get())};
}

Result<CertificatePair> LoadOrMakeCertificate(const std::string& dir) {
  const std::string cert_path = dir + "/tls-cert.pem";
  const std::string key_path = dir + "/tls-key.pem";
  auto cert = ReadFile(cert_path, 1 << 20);
  auto key = ReadFile(key_path, 1 << 20);
  if (cert.ok() && key.ok() && !cert->empty() && !key->empty()) {
    return CertificatePair{*cert, *key};
  }
  auto made = MakeSelfSignedCertificate();
  if (!made.ok()) return made.error();
  // The key first: a certificate without its key would be replaced on the next start anyway.
  if (auto st = WriteFileAtomic(key_path, made->key_pem); !st.ok()) return st.error();
  if (auto st = WriteFileAtomic(cert_path, made->cert_pem); !st.ok()) return st.error();
  return made;
}

}  // namespace corvane::devnode

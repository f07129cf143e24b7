// Owning pointers for OpenSSL objects: one deleter per type, so every object is freed on every
// path. SSL and SSL_CTX are here too; a user of those links libssl.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace corvane::crypto {

template <typename T, void (*Free)(T*)>
struct SSLDeleter {
  void operator()(T* p) const { Free(p); }
};

template <typename T, void (*Free)(T*)>
using SSLPtr = std::unique_ptr<T, SSLDeleter<T, Free>>;

using BIGNUMPtr = SSLPtr<BIGNUM, BN_free>;
using BIOPtr = SSLPtr<BIO, BIO_free_all>;
using CipherCtxPtr = SSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using KDFCtxPtr = SSLPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using KDFPtr = SSLPtr<EVP_KDF, EVP_KDF_free>;
using MDCtxPtr = SSLPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using PKeyCtxPtr = SSLPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using PKeyPtr = SSLPtr<EVP_PKEY, EVP_PKEY_free>;
using SSLCtxPtr = SSLPtr<SSL_CTX, SSL_CTX_free>;
using SSLConnPtr = SSLPtr<SSL, SSL_free>;
using X509ExtensionPtr = SSLPtr<X509_EXTENSION, X509_EXTENSION_free>;
using X509Ptr = SSLPtr<X509, X509_free>;

}  // namespace corvane::crypto

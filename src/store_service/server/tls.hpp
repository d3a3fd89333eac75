// The store's TLS identity in OpenSSL terms: making a new certificate,
// reading private keys, and the server configuration registers connect to.
//
// A new store certificate: X.509 v3, self-signed, a new P-256 key, ECDSA
// with SHA-256; subject and issuer one common name (kStoreCertificateLabel);
// valid from 1975-01-01 to 4096-01-01 UTC; serial = the first 20 bytes of
// the SHA-256 of the DER SubjectPublicKeyInfo, top bit cleared; exactly one
// extension, the subject alternative name holding the DNS name
// kStoreHostName. The key is written as PKCS#8 PEM ("PRIVATE KEY").
//
// The server configuration: the certificate text's every CERTIFICATE block
// as the chain, exactly one private key block (PKCS#8, SEC 1 or PKCS#1), no
// client certificates, TLS 1.2 and 1.3 only, and ALPN "h2" preferred over
// "http/1.1" (a client offering neither is served HTTP/1.1).
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vpos {

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct GeneratedCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};
Result<GeneratedCertificate> generate_store_certificate();

// How many PEM blocks of text are private keys (any of the three forms).
int count_private_key_blocks(std::string_view pem);
// The first private key block of text, or nothing.
EvpKey read_private_key_pem(std::string_view pem);
// Whether text holds at least one certificate block that parses.
bool has_certificate_pem(std::string_view pem);
// Whether key can sign TLS handshakes (EC, RSA, Ed25519, Ed448).
bool is_tls_signing_key(EVP_PKEY* key);
// Whether key is the private half of the first certificate in cert_pem.
bool certificate_matches_key(std::string_view cert_pem, EVP_PKEY* key);

// Failures: "private key format not supported" (not exactly one private key
// block), "unknown or invalid key format", "no certificate in the store
// certificate file", "the private key does not match the certificate", or
// the library's text.
Result<SslCtx> build_store_tls_context(std::string_view certificate_pem, std::string_view private_key_pem);

}  // namespace vpos

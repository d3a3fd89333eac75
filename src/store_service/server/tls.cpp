#include "store_service/server/tls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "db_crypto/crypto.hpp"
#include "store_service/protocol/names.hpp"

namespace vpos {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string library_error(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Bio memory_bio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), int(text.size()))); }

std::string bio_text(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

bool is_private_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "RSA PRIVATE KEY";
}

// The labels of the "-----BEGIN <label>-----" lines of text, in order, with
// the offset of each line.
template <class F>
void each_pem_block(std::string_view text, F f) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    size_t end = text.find("-----", at + kBegin.size());
    if (end == std::string_view::npos) return;
    f(text.substr(at + kBegin.size(), end - at - kBegin.size()), at);
    at = end;
  }
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void*) {
  static const unsigned char kPreferred[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kPreferred, sizeof kPreferred - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: HTTP/1.1 without ALPN
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<GeneratedCertificate> generate_store_certificate() {
  EvpKey key(EVP_EC_gen("P-256"));
  if (!key) return fail(library_error("key generation failed"));
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return fail(library_error("certificate generation failed"));

  unsigned char* spki = nullptr;
  int spki_len = i2d_PUBKEY(key.get(), &spki);
  if (spki_len <= 0) return fail(library_error("certificate generation failed"));
  auto digest = sha256_bytes(spki, size_t(spki_len));
  OPENSSL_free(spki);
  digest[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(digest.data(), 20, nullptr);
  bool ok = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);

  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(kStoreCertificateLabel), -1, -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1 &&
       ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1 &&
       ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1 &&
       X509_set_pubkey(cert.get(), key.get()) == 1;
  if (ok) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ok = names && dns && text && ASN1_STRING_set(text, kStoreHostName, -1) == 1;
    if (ok) {
      GENERAL_NAME_set0_value(dns, GEN_DNS, text);
      text = nullptr;
      ok = sk_GENERAL_NAME_push(names, dns) > 0;
      if (ok) dns = nullptr;
    }
    ok = ok && X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    ASN1_IA5STRING_free(text);
    GENERAL_NAME_free(dns);
    GENERAL_NAMES_free(names);
  }
  ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return fail(library_error("certificate generation failed"));

  Bio cert_out(BIO_new(BIO_s_mem())), key_out(BIO_new(BIO_s_mem()));
  if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(library_error("certificate encoding failed"));
  GeneratedCertificate out{bio_text(cert_out.get()), bio_text(key_out.get())};
  char* key_data = nullptr;
  long key_len = BIO_get_mem_data(key_out.get(), &key_data);
  wipe_secret(key_data, size_t(key_len));
  return out;
}

int count_private_key_blocks(std::string_view pem) {
  int n = 0;
  each_pem_block(pem, [&](std::string_view label, size_t) { n += is_private_key_label(label); });
  return n;
}

EvpKey read_private_key_pem(std::string_view pem) {
  std::optional<size_t> first;
  each_pem_block(pem, [&](std::string_view label, size_t at) {
    if (!first && is_private_key_label(label)) first = at;
  });
  if (!first) return nullptr;
  auto bio = memory_bio(pem.substr(*first));
  EvpKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return key;
}

bool has_certificate_pem(std::string_view pem) {
  auto bio = memory_bio(pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return cert != nullptr;
}

bool is_tls_signing_key(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC:
    case EVP_PKEY_RSA:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448: return true;
    default: return false;
  }
}

bool certificate_matches_key(std::string_view cert_pem, EVP_PKEY* key) {
  auto bio = memory_bio(cert_pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  bool ok = cert && X509_check_private_key(cert.get(), key) == 1;
  ERR_clear_error();
  return ok;
}

Result<SslCtx> build_store_tls_context(std::string_view certificate_pem, std::string_view private_key_pem) {
  SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(library_error("TLS configuration failed"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A connection between requests keeps no record buffers (about 34 KiB).
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);

  auto bio = memory_bio(certificate_pem);
  int certificates = 0;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    long rc = certificates == 0 ? SSL_CTX_use_certificate(ctx.get(), cert.get())
                                : SSL_CTX_add_extra_chain_cert(ctx.get(), cert.get());
    if (rc != 1) return fail(library_error("TLS configuration failed"));
    if (certificates > 0) (void)cert.release();  // owned by the context now
    ++certificates;
  }
  ERR_clear_error();
  if (certificates == 0) return fail("no certificate in the store certificate file");

  if (count_private_key_blocks(private_key_pem) != 1) return fail("private key format not supported");
  EvpKey key = read_private_key_pem(private_key_pem);
  if (!key) return fail("unknown or invalid key format");
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return fail("the private key does not match the certificate");
  }
  return ctx;
}

}  // namespace vpos

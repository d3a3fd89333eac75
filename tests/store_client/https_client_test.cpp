// The register's HTTPS client: the store's own certificate as the only
// anchor, the fixed host name mapped to the endpoint, the texts of every
// kind of failure, and refusal of any other certificate for the same name.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>

#include "store_client/register_client_of.hpp"
#include "store_client/store_request.hpp"
#include "store_service/protocol/names.hpp"
#include "store_service/server/tls.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace vpos {
namespace {
using namespace vpos::testing;

// The 64 'b' characters are the credential; the wire test expects them back after "Bearer ", so
// both places must change together. The certificate and endpoint are left to the caller because
// they are what the tests vary.
RegisterConnection connection(const std::string& pem, const std::string& endpoint) {
  return RegisterConnection{"store-1", "reg-a", "dev-a", std::string(64, 'b'), pem, endpoint};
}

// A server that presents the store certificate, as the store does.
struct StoreLikeServer {
  // identity must stay declared before server: members are initialised in declaration order, and
  // the server's options read the certificate and key from it.
  GeneratedCertificate identity = *generate_store_certificate();
  HttpsServer server{HttpsServerOptions{identity.certificate_pem, identity.private_key_pem}};
};

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The returned pointer refers to the BIO's own buffer, which has no terminating zero and dies
  // with BIO_free, so the text is copied by length first.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}
std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

// Builds and signs a short-lived certificate. With a null issuer it is self-signed: its own
// subject becomes the issuer name and its own key signs. `ca` selects the serial and the
// extensions. The caller owns the result and releases it with X509_free.
X509* new_certificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the local extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // The leaf carries the very name the client expects, so the name cannot be the reason for a
    // refusal; only the trust anchor is left to decide.
    add(NID_subject_alt_name, (std::string("DNS:") + kStoreHostName).c_str());
  }
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

TEST(StoreHttpsClient, BuildsOnlyForAnAddressAndAUsableCertificate) {
  GeneratedCertificate identity = *generate_store_certificate();
  struct Case {
    std::string endpoint, pem, error;
  } cases[] = {
      {"store.local:43200", identity.certificate_pem, "Store endpoint must be an IP address and port"},
      {"192.168.1.20", identity.certificate_pem, "Store endpoint must be an IP address and port"},
      {"192.168.1.20:43200", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "Store certificate is not a usable PEM certificate"},
      {"192.168.1.20:43200", "", "Store certificate is not a usable PEM certificate"},
  };
  for (const Case& c : cases) {
    auto built = StoreHttpsClient::build(connection(c.pem, c.endpoint));
    ASSERT_FALSE(built) << c.endpoint;
    EXPECT_EQ(built.error().message, c.error) << c.endpoint;
  }
  for (const char* ok : {"192.168.1.20:43200", "[fe80::1]:43200"}) {
    auto built = StoreHttpsClient::build(connection(identity.certificate_pem, ok));
    ASSERT_TRUE(built) << ok;
    EXPECT_EQ((*built)->port(), 43200);
  }
}

TEST(StoreHttpsClient, RepliesAndFailuresBecomeTheirTexts) {
  StoreLikeServer store;
  // The store's certificate is a leaf without CA basic constraints; it must
  // still serve as the one anchor.
  {
    // This BIO reads the string's memory in place, so the string must outlive it. The parsed
    // certificate is separate and survives BIO_free.
    BIO* bio = BIO_new_mem_buf(store.identity.certificate_pem.data(), int(store.identity.certificate_pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_TRUE(cert);
    // OpenSSL sets EXFLAG_BCONS when the basic constraints extension is present, so a zero result
    // means it is absent, not merely CA:FALSE.
    EXPECT_EQ(X509_get_extension_flags(cert) & EXFLAG_BCONS, 0u);
    X509_free(cert);
  }
  auto& s = store.server;
  s.on("GET", "/ok", HttpReply::json(200, R"({"storeId":"store-1"})"));
  s.on("GET", "/empty-404", HttpReply::text(404, ""));
  s.on("GET", "/forbidden", HttpReply::json(403, R"({"error":"Store authorization required"})"));
  s.on("POST", "/refused", HttpReply::json(400, R"({"error":"Unsupported store command"})"));
  s.on("GET", "/no-text", HttpReply::json(503, R"({"error":7})"));
  s.on("GET", "/not-json", HttpReply::text(200, "ok"));
  s.on("GET", "/closed", HttpReply::closed());

  auto client = register_client(connection(store.identity.certificate_pem, "127.0.0.1:" + std::to_string(s.port())));
  // A success is compared as its JSON dump, a failure as its message. A body that is not JSON
  // counts as a lost reply, both for the empty 404 and for the 200 "ok". With a JSON body the
  // status forms the prefix: 403 gives "store_http_403: " plus the error text, and 503 with the
  // number 7 as error falls back to "Store request failed".
  struct Case {
    const char *method, *path, *result;
  } cases[] = {
      {"GET", "/ok", R"({"storeId":"store-1"})"},
      {"GET", "/empty-404", kStoreReplyLost},
      {"GET", "/forbidden", "store_http_403: Store authorization required"},
      {"POST", "/refused", "store_http_400: Unsupported store command"},
      {"GET", "/no-text", "store_http_503: Store request failed"},
      {"GET", "/not-json", kStoreReplyLost},
      {"GET", "/closed", kStoreConnectionLost},
  };
  for (const Case& c : cases) {
    auto r = store_request(*client, c.method, c.path, std::nullopt, std::nullopt);
    EXPECT_EQ(r ? r->dump() : r.error().message, c.result) << c.path;
  }

  // What goes on the wire: the fixed host name, the credential, the session
  // only when given, a JSON body only when given.
  s.clear_requests();
  // The log was just cleared, so seen[0] is this GET and seen[1] the POST below, whose 400 still
  // counts as a request sent.
  ASSERT_TRUE(store_request(*client, "GET", "/ok", std::nullopt, std::nullopt));
  ASSERT_FALSE(store_request(*client, "POST", "/refused", std::string("tok"), json{{"pin", "1"}}));
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string host = std::string(kStoreHostName) + ":" + std::to_string(s.port());
  for (const HttpRequest& r : seen) {
    EXPECT_EQ(r.header("host"), host);
    EXPECT_EQ(r.header("authorization"), "Bearer " + std::string(64, 'b'));
  }
  EXPECT_EQ(seen[0].header_count("x-vorthane-session"), 0u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].header("x-vorthane-session"), "tok");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"pin":"1"})");

  // This client has neither a connection nor a transport, yet reports the missing connection, so
  // that is checked first; the next one has the connection alone.
  RegisterClient standalone;
  EXPECT_EQ(store_request(standalone, "GET", "/ok", std::nullopt, std::nullopt).error().message,
            "Register is not connected to a store service");
  RegisterClient no_transport;
  no_transport.connection = client->connection;
  EXPECT_EQ(store_request(no_transport, "GET", "/ok", std::nullopt, std::nullopt).error().message,
            "Store transport unavailable");
}

TEST(StoreHttpsClient, TrustsNothingButThePinnedCertificate) {
  // An impostor with the store's very name, issued by a CA that the
  // environment offers to TLS clients, and a proxy the environment names.
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  X509* ca = new_certificate(ca_key, "Impostor CA", nullptr, nullptr, true);
  X509* leaf = new_certificate(leaf_key, "VorthanePOS store cert", ca, ca_key, false);
  TempDir dir;
  const auto bundle = dir / "ca.pem";
  // The temporary stream closes at the end of this statement, so the bundle is complete on disk
  // before a client could read it.
  std::ofstream(bundle) << pem_of(ca);
  HttpsServer impostor(HttpsServerOptions{pem_of(leaf), pem_of(leaf_key)});
  impostor.on("GET", "/health", HttpReply::json(200, R"({"storeId":"store-1"})"));
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);

  StoreLikeServer store;
  store.server.on("GET", "/health", HttpReply::json(200, R"({"storeId":"store-1"})"));
  // Nothing listens on this port, so a client that obeyed the proxy variables could not reach the
  // store and the last request would fail.
  const std::string unused_proxy = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
  // The variables are process-wide and would leak into later tests. Checks from here to the
  // unsetenv calls are EXPECT, not ASSERT, so a failed one still reaches the cleanup.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) setenv(name, bundle.c_str(), 1);
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    setenv(name, unused_proxy.c_str(), 1);

  const std::string pinned = store.identity.certificate_pem;
  auto fooled = register_client(connection(pinned, "127.0.0.1:" + std::to_string(impostor.port())));
  auto r = store_request(*fooled, "GET", "/health", std::nullopt, std::nullopt);
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_EQ(r.error().message, kStoreConnectionLost);
  }
  // An empty log shows that the refusal happened before the credential was sent, not after a reply
  // had come back.
  EXPECT_TRUE(impostor.requests().empty()) << "the request must not pass the handshake";

  // The real store, reached past the environment's proxy and bundle.
  auto real = register_client(connection(pinned, "127.0.0.1:" + std::to_string(store.server.port())));
  auto ok = store_request(*real, "GET", "/health", std::nullopt, std::nullopt);
  EXPECT_TRUE(ok) << ok.error().message;

  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
}

}  // namespace
}  // namespace vpos

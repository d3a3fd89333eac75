// A store's identity: its id, its certificate and key, its main register,
// and the adoption of a standalone shop database.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "common/hex.hpp"
#include "sales/cart_fixture.hpp"
#include "store_fixture.hpp"
#include "store_service/engine/store_fixture.hpp"
#include "store_service/protocol/names.hpp"
#include "store_service/protocol/register_connection.hpp"
#include "store_service/server/tls.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> parse_certificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

std::string file_text(const fs::path& p) {
  auto b = read_whole_file(p);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

RegisterConnection local_register(const fs::path& dir) {
  auto sealed = read_whole_file(dir / "local-register.enc");
  auto plain = decrypt_with_secret(machine_uid(), *sealed);
  EXPECT_TRUE(plain);
  return *decode_register_connection(std::string(plain->begin(), plain->end()));
}

std::unique_ptr<StartedStore> started(const std::vector<std::string>& args) {
  auto s = start_store(args);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

}  // namespace

TEST(StoreIdentity, ANewStoreGetsItsIdCertificateAndMainRegister) {
  TempDir tmp;
  fs::path dir = tmp / "store";
  auto s = started(store_args(dir, {"--store-listen=0.0.0.0:43200"}));
  ASSERT_TRUE(s);
  const auto& id = *s->opened.identity;
  auto conn = s->opened.pool->acquire();
  EXPECT_EQ(sql_text(conn->get(), "SELECT value FROM settings WHERE key='store_id'"), id.store_id);
  EXPECT_EQ(id.store_id.size(), 36u);
  struct stat key {
  }, cert{};
  ASSERT_EQ(::stat((dir / "store-key.enc").c_str(), &key), 0);
  ASSERT_EQ(::stat((dir / "store-certificate.pem").c_str(), &cert), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(cert.st_mode & 0777, 0600u);

  // The main register: one row, "legacy", prefix 1, marked; its record
  // pins the certificate and reaches the store on loopback.
  EXPECT_EQ(sql_text(conn->get(),
                     "SELECT id || '|' || name || '|' || terminal_code || '|' || is_main || '|' || active "
                     "FROM store_registers"),
            "legacy|Register 1|1|1|1");
  auto record = local_register(dir);
  EXPECT_EQ(record.store_id, id.store_id);
  EXPECT_EQ(record.register_id, "legacy");
  EXPECT_EQ(record.endpoint, "127.0.0.1:43200");
  EXPECT_EQ(record.certificate_pem, file_text(dir / "store-certificate.pem"));
  EXPECT_EQ(record.credential.size(), 64u);
  EXPECT_EQ(record.credential.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(sql_text(conn->get(), "SELECT credential_hash FROM store_registers"), credential_hash(record.credential));
  conn = PooledConnection();
  std::string cert_text = file_text(dir / "store-certificate.pem");
  auto store_id = id.store_id;
  stop_store(std::move(s));

  // A second start reads the same id and certificate and writes no register.
  auto again = started(store_args(dir));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->opened.identity->store_id, store_id);
  EXPECT_EQ(again->opened.identity->certificate_pem, cert_text);
  auto c2 = again->opened.pool->acquire();
  EXPECT_EQ(sql_int(c2->get(), "SELECT COUNT(*) FROM store_registers"), 1);
  EXPECT_EQ(sql_int(c2->get(), "SELECT COUNT(*) FROM settings WHERE key='store_id'"), 1);
  EXPECT_EQ(local_register(dir), record);
}

TEST(StoreIdentity, CertificateCarriesOnlyTheHostNameAndADerivedSerial) {
  auto made = generate_store_certificate();
  ASSERT_TRUE(made);
  auto cert = parse_certificate(made->certificate_pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), 2);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 1);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(names);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAME* only = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(only->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(only->d.dNSName))), kStoreHostName);
  GENERAL_NAMES_free(names);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), kStoreCertificateLabel);
  EXPECT_EQ(std::strlen(kStoreCertificateLabel), 22u);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  // Serial: the first 20 bytes of SHA-256 over the SubjectPublicKeyInfo, top bit cleared.
  unsigned char* spki = nullptr;
  int len = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &spki);
  auto digest = sha256_bytes(spki, size_t(len));
  OPENSSL_free(spki);
  digest[0] &= 0x7f;
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  std::vector<uint8_t> serial_bytes(20);
  BN_bn2binpad(serial, serial_bytes.data(), 20);
  BN_free(serial);
  EXPECT_EQ(serial_bytes, std::vector<uint8_t>(digest.begin(), digest.begin() + 20));
  ASN1_TIME* from = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(from, "19750101000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert.get()), from), 0);
  ASN1_TIME_set_string_X509(from, "40960101000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert.get()), from), 0);
  ASN1_TIME_free(from);
  // The key is PKCS#8 and belongs to the certificate.
  EXPECT_TRUE(made->private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(build_store_tls_context(made->certificate_pem, made->private_key_pem));
}

TEST(StoreIdentity, TlsKeyTextMustHoldExactlyOneKey) {
  auto a = *generate_store_certificate();
  auto b = *generate_store_certificate();
  EXPECT_EQ(build_store_tls_context(a.certificate_pem, a.private_key_pem + b.private_key_pem).error().message,
            "private key format not supported");
  EXPECT_EQ(build_store_tls_context(a.certificate_pem, "").error().message, "private key format not supported");
  EXPECT_EQ(build_store_tls_context(a.certificate_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
                .error()
                .message,
            "unknown or invalid key format");
  EXPECT_FALSE(build_store_tls_context(a.certificate_pem, b.private_key_pem));  // not this certificate's key
}

TEST(StoreIdentity, APartlyPresentIdentityIsNeverRepaired) {
  TempDir tmp;
  fs::path dir = tmp / "store";
  {
    auto s = started(store_args(dir));
    ASSERT_TRUE(s);
    stop_store(std::move(s));
  }
  auto key_before = *read_whole_file(dir / "store-key.enc");
  fs::remove(dir / "store-certificate.pem");
  auto r = start_store(store_args(dir));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Store TLS identity is incomplete; preserve files and recover the store identity");
  EXPECT_FALSE(fs::exists(dir / "store-certificate.pem"));
  EXPECT_EQ(*read_whole_file(dir / "store-key.enc"), key_before);
}

TEST(StoreIdentity, MainRegisterRecordMustMatch) {
  TempDir tmp;
  fs::path dir = tmp / "store", other = tmp / "other";
  {
    auto s = started(store_args(dir));
    ASSERT_TRUE(s);
    stop_store(std::move(s));
    auto o = started(store_args(other));
    ASSERT_TRUE(o);
    stop_store(std::move(o));
  }
  // Deleted after the first start: the file error, nothing written.
  auto record = *read_whole_file(dir / "local-register.enc");
  fs::remove(dir / "local-register.enc");
  auto r = start_store(store_args(dir));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "local-register.enc"));
  // Another store's record: the database does not know it.
  fs::copy_file(other / "local-register.enc", dir / "local-register.enc");
  r = start_store(store_args(dir));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Main register identity does not match this store; preserve store files");
  fs::remove(dir / "local-register.enc");
  ASSERT_TRUE(write_new_file(dir / "local-register.enc", record));
  // An inactive main register still passes.
  {
    auto s = started(store_args(dir));
    ASSERT_TRUE(s);
    auto c = s->opened.pool->acquire();
    sql(c->get(), "UPDATE store_registers SET active=0");
    c = PooledConnection();
    stop_store(std::move(s));
  }
  EXPECT_TRUE(started(store_args(dir)));
}

TEST(StoreIdentity, ARecordLeftBeforeItsRowIsReusedOnlyForThisStore) {
  TempDir tmp;
  fs::path dir = tmp / "store";
  // A first start that wrote the record file and stopped before the row:
  // here, a store whose register row is removed again.
  RegisterConnection first;
  {
    auto s = started(store_args(dir));
    ASSERT_TRUE(s);
    first = local_register(dir);
    auto c = s->opened.pool->acquire();
    sql(c->get(), "DELETE FROM store_registers");
    c = PooledConnection();
    stop_store(std::move(s));
  }
  {
    auto s = started(store_args(dir));
    ASSERT_TRUE(s);
    auto c = s->opened.pool->acquire();
    EXPECT_EQ(sql_text(c->get(), "SELECT device_id || '|' || credential_hash FROM store_registers"),
              first.device_id + "|" + credential_hash(first.credential));
    sql(c->get(), "DELETE FROM store_registers");
    c = PooledConnection();
    stop_store(std::move(s));
  }
  // A record of another store in a directory whose database has no register.
  TempDir other;
  {
    auto o = started(store_args(other / "store"));
    ASSERT_TRUE(o);
    stop_store(std::move(o));
  }
  fs::remove(dir / "local-register.enc");
  fs::copy_file(other / "store" / "local-register.enc", dir / "local-register.enc");
  auto r = start_store(store_args(dir));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Initial store register identity does not match this store");
}

TEST(StoreAdoption, ExistingShopDataNeedsTheFlagAndNothingOpen) {
  struct Case {
    std::string what;
    std::function<void(sqlite3*)> seed;
    bool flag;
    std::string error;  // empty: adopted
    bool cutover;       // a cut-over set exists afterwards
  };
  auto shop = [](sqlite3* db) {
    add_employee(db, "emp-1");
    add_shift(db, "shift-1", "emp-1", "closed");
    add_sale(db, "s1", 1000001, "shift-1", "emp-1");
    add_sale(db, "s2", 3000004, "shift-1", "emp-1");
    sql(db, "UPDATE settings SET value='0193b7e2-aaaa-7000-8000-00000000beef' WHERE key='terminal_id'");
  };
  const std::string refused_open = "Close all shifts and resolve pending financial requests before store cutover";
  std::vector<Case> cases = {
      {"no flag", shop, false,
       "Existing store data requires an explicit --store-adopt-local cutover after backup and closing every shift",
       false},
      {"an open shift",
       [&](sqlite3* db) {
         shop(db);
         add_shift(db, "shift-2", "emp-1", "open");
       },
       true, refused_open, false},
      {"a pending request",
       [&](sqlite3* db) {
         shop(db);
         sql(db, "INSERT INTO settings(key,value) VALUES('pending_sale:x','{}')");
       },
       true, refused_open, false},
      {"prefixes exhausted",
       [&](sqlite3* db) {
         shop(db);
         add_sale(db, "s3", 9999000001, "shift-1", "emp-1");
       },
       true, "Receipt prefixes are exhausted; preserve and review the store", true},
      {"adopted", shop, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    fs::path dir = tmp / "store";
    write_shop_image(dir, c.seed);
    auto s = start_store(
        store_args(dir, c.flag ? std::vector<std::string>{"--store-adopt-local"} : std::vector<std::string>{}));
    bool has_cutover = fs::exists(dir / "cutover-backups") && !fs::is_empty(dir / "cutover-backups");
    EXPECT_EQ(has_cutover, c.cutover);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, c.error);
      EXPECT_FALSE(fs::exists(dir / "local-register.enc"));
      continue;
    }
    ASSERT_TRUE(s) << s.error().message;
    auto conn = (*s)->opened.pool->acquire();
    // The adopted sales keep their register; the main register starts a new prefix.
    EXPECT_EQ(sql_text(conn->get(), "SELECT id || '|' || terminal_code FROM store_registers WHERE is_main=1"),
              "0193b7e2-aaaa-7000-8000-00000000beef|4");
    // The cut-over set holds the database as it was before the main
    // register existed, so it has no identity member.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cutover-backups"), fs::directory_iterator()), 2);

    // The shop's sales stay as they were, and the main register's first
    // sale is the first receipt under the new prefix.
    const std::string main_id = "0193b7e2-aaaa-7000-8000-00000000beef";
    sql(conn->get(),
        "INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at, "
        "terminal_id) VALUES ('shift-main', 'emp-1', '" +
            std::string(kTs) + "', 0, 'open', '" + kTs + "', '" + kTs + "', '" + main_id + "')");
    add_product(conn->get(), "p1", 100000);
    auto in = make_cart({make_line(1000, 500, 0, 0, "p1")}, {pay("cash", 500)});
    in.shift_id = "shift-main";
    in.employee_id = "emp-1";
    SessionTable sessions;
    auto session = sessions.with_lock([&](SessionMaps& maps) {
      CashierSession cs{main_id, "emp-1", sessions.now() + kCashierSessionLifetime};
      maps.sessions["main-token"] = cs;
      return cs;
    });
    StatementCache cache(conn->get());
    auto sold =
        execute_store_command(cache, sessions, StoreCaller{main_id, "main-token", *session},
                              CommandRequest{new_record_id(), "sales.commitSale", json::array({sale_json(in)})});
    cache.reset_all();
    ASSERT_TRUE(sold) << sold.error().message;
    EXPECT_EQ(sql_text(conn->get(),
                       "SELECT group_concat(id || ':' || receipt_no, ' ') FROM (SELECT id, receipt_no "
                       "FROM sales ORDER BY receipt_no)"),
              "s1:1000001 s2:3000004 " + in.sale_id + ":4000001");
  }
}

TEST(StoreAdoption, TheFlagOnANewStoreWritesNoCutover) {
  TempDir tmp;
  fs::path dir = tmp / "store";
  auto s = started(store_args(dir, {"--store-adopt-local"}));
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(dir / "cutover-backups"));
}

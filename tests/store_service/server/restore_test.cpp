// Rebuilding a store from a snapshot set into an empty data directory.
#include <gtest/gtest.h>

#include "db_crypto/backup_file.hpp"
#include "db_crypto/backup_key_file.hpp"
#include "db_crypto/db_files.hpp"
#include "store_fixture.hpp"
#include "store_service/backup/snapshot_set.hpp"
#include "store_service/protocol/register_connection.hpp"
#include "store_service/server/restore.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {

std::string file_text(const fs::path& p) {
  auto b = read_whole_file(p);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

void write_text(const fs::path& p, const std::string& s) {
  fs::remove(p);
  ASSERT_TRUE(create_store_file(p, std::string_view(s)));
}

// A store with one sale, a set of it, and the store stopped. Returns the
// manifest path.
fs::path make_set(const fs::path& store, const std::string& password = "") {
  fs::create_directories(store);
  if (!password.empty()) {
    EXPECT_TRUE(create_backup_key_file(store / kBackupKeyFile, machine_uid(), password));
  }
  auto s = start_store(store_args(store));
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  {
    auto c = (*s)->opened.pool->acquire();
    add_product(c->get(), "p1", "Sugar");
  }
  auto written = write_store_snapshot(*(*s)->opened.pool, store, store / "backups");
  EXPECT_TRUE(written);
  stop_store(std::move(*s));
  fs::path manifest = *written;
  manifest.replace_extension("snapshot.json");
  return manifest;
}

Result<> restore(const fs::path& dir, std::vector<std::string> more) {
  fs::create_directories(dir);
  return restore_store_from_manifest(store_args(dir, std::move(more)), dir, machine_uid());
}

}  // namespace

TEST(StoreRestore, APasswordSetRebuildsTheStoreAtRest) {
  TempDir tmp;
  fs::path manifest = make_set(tmp / "old", "recovery words");
  write_text(tmp / "pass", "recovery words\n");
  fs::path dir = tmp / "new";
  // The new PC's own key file does not count as content.
  fs::create_directories(dir);
  ASSERT_TRUE(create_backup_key_file(dir / kBackupKeyFile, machine_uid(), "other words"));
  auto r = restore(dir, {"--store-restore-manifest=" + manifest.string(),
                         "--store-recovery-passphrase-file=" + (tmp / "pass").string()});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(file_text(dir / "store-certificate.pem"), file_text(tmp / "old" / "store-certificate.pem"));
  EXPECT_EQ(*decrypt_with_secret(machine_uid(), *read_whole_file(dir / "store-key.enc")),
            *decrypt_with_secret(machine_uid(), *read_whole_file(tmp / "old" / "store-key.enc")));
  EXPECT_EQ(*decrypt_with_secret(machine_uid(), *read_whole_file(dir / "local-register.enc")),
            *decrypt_with_secret(machine_uid(), *read_whole_file(tmp / "old" / "local-register.enc")));
  EXPECT_FALSE(fs::exists(dir / "pos.db.runtime-recovery"));
  for (auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(is_portable_snapshot_temp(e.path().filename().string()));

  // The restored store starts, with the same identity and the sale's product.
  auto s = start_store(store_args(dir));
  ASSERT_TRUE(s) << s.error().message;
  auto c = (*s)->opened.pool->acquire();
  EXPECT_EQ(sql_int(c->get(), "SELECT COUNT(*) FROM products WHERE id='p1'"), 1);
  EXPECT_EQ(sql_int(c->get(), "SELECT COUNT(*) FROM store_registers"), 1);
  c = PooledConnection();
  stop_store(std::move(*s));
  // A one-time action: the filled directory refuses it.
  EXPECT_EQ(restore(dir, {"--store-restore-manifest=" + manifest.string()}).error().message,
            "Restore needs an empty store directory; existing files are preserved");
}

TEST(StoreRestore, RefusalsOfTheSetAndItsManifest) {
  TempDir tmp;
  fs::path manifest = make_set(tmp / "old", "recovery words");
  fs::path backups = manifest.parent_path();
  auto m = *decode_snapshot_manifest(file_text(manifest));
  write_text(tmp / "pass", "recovery words");
  auto variant = [&](const std::string& name, const std::function<void(json&)>& change) {
    json j = json::parse(file_text(manifest));
    change(j);
    write_text(backups / name, j.dump(2));
    return backups / name;
  };
  std::string upper = m.database_hash;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string what;
    fs::path manifest;
    std::string error;
    bool passphrase = true;
  };
  write_text(backups / "broken.json", "{\"version\":1,");
  write_text(backups / "twice.json", "{\"version\":1,\"version\":1,\"database\":\"a\",\"databaseHash\":\"b\"}");
  std::vector<Case> cases = {
      {"not JSON", backups / "broken.json", "Invalid store backup manifest"},
      {"a field twice", backups / "twice.json", "Invalid store backup manifest"},
      {"version 2", variant("v2.json", [](json& j) { j["version"] = 2; }), "Unsupported store backup version"},
      {"hash in upper case", variant("upper.json", [&](json& j) { j["databaseHash"] = upper; }),
       "Store backup member failed verification"},
      {"a directory part", variant("dir.json", [&](json& j) { j["database"] = "sub/" + m.database; }),
       "Invalid backup member path"},
      {"a leading dot component", variant("dot.json", [&](json& j) { j["database"] = "./" + m.database; }),
       "Invalid backup member path"},
      {"an empty name", variant("empty.json", [&](json& j) { j["database"] = ""; }), "Invalid backup member path"},
      {"identity without its hash", variant("half.json", [](json& j) { j["identityHash"] = nullptr; }),
       "Incomplete store backup identity"},
      {"no passphrase", manifest, "Backup recovery password required", false},
      {"registers but no identity",
       variant("noid.json",
               [](json& j) {
                 j.erase("identity");
                 j.erase("identityHash");
               }),
       "Store backup is missing its server identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir target;
    std::vector<std::string> args{"--store-restore-manifest=" + c.manifest.string()};
    if (c.passphrase) args.push_back("--store-recovery-passphrase-file=" + (tmp / "pass").string());
    auto r = restore(target / "store", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    for (auto& e : fs::directory_iterator(target / "store"))
      EXPECT_FALSE(is_portable_snapshot_temp(e.path().filename().string())) << e.path();
    EXPECT_FALSE(fs::exists(target / "store" / "pos.db.enc"));
  }
}

TEST(StoreRestore, ASetWithoutRegistersNeedsNoIdentity) {
  TempDir tmp;
  fs::path manifest = make_set(tmp / "old");
  // The same database without its register row, in a set without identity.
  fs::path backups = manifest.parent_path();
  auto m = *decode_snapshot_manifest(file_text(manifest));
  auto plain = *decrypt_with_secret(machine_uid(), *read_whole_file(backups / m.database));
  ASSERT_TRUE(create_store_file(tmp / "edit.db", plain));
  {
    auto db = sqlite_open(tmp / "edit.db", SQLITE_OPEN_READWRITE);
    sql(db->get(), "DELETE FROM store_registers");
  }
  auto edited = *encrypt_with_secret(machine_uid(), *read_whole_file(tmp / "edit.db"));
  ASSERT_TRUE(create_store_file(backups / "plain.db.enc", edited));
  write_text(backups / "plain.json",
             json{{"version", 1}, {"database", "plain.db.enc"}, {"databaseHash", sha256_hex(edited)}}.dump());
  fs::path dir = tmp / "new";
  auto r = restore(dir, {"--store-restore-manifest=" + (backups / "plain.json").string()});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(fs::exists(dir / "store-certificate.pem"));
  // The server then makes a new identity and main register.
  auto s = start_store(store_args(dir));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_NE((*s)->opened.identity->certificate_pem, file_text(tmp / "old" / "store-certificate.pem"));
}

TEST(StoreRestore, TheIdentityMustBelongTogether) {
  TempDir tmp;
  fs::path manifest = make_set(tmp / "old");
  fs::path backups = manifest.parent_path();
  auto m = *decode_snapshot_manifest(file_text(manifest));
  auto identity_plain = *decrypt_with_secret(machine_uid(), *read_whole_file(backups / *m.identity));
  auto identity = *decode_snapshot_identity(std::string(identity_plain.begin(), identity_plain.end()));
  auto record = *decode_register_connection(identity.local_register);
  TempDir other;
  fs::path other_manifest = make_set(other / "store");
  auto om = *decode_snapshot_manifest(file_text(other_manifest));
  auto other_plain = *decrypt_with_secret(machine_uid(), *read_whole_file(other_manifest.parent_path() / *om.identity));
  auto other_identity = *decode_snapshot_identity(std::string(other_plain.begin(), other_plain.end()));

  struct Case {
    std::string what;
    std::string identity_text;
    std::string error;
  };
  auto with = [&](std::string cert, std::string key, std::string reg) {
    return encode_snapshot_identity(SnapshotIdentity{std::move(cert), std::move(key), std::move(reg)});
  };
  RegisterConnection other_cert_record = record;
  other_cert_record.certificate_pem = other_identity.certificate;
  RegisterConnection unknown_register = record;
  unknown_register.credential = std::string(64, 'f');
  std::vector<Case> cases = {
      {"not an identity", "{\"certificate\":\"x\"}", "Invalid store backup identity"},
      {"no certificate", with("not a certificate", identity.private_key, identity.local_register),
       "Invalid restored certificate"},
      {"no private key", with(identity.certificate, "no key here", identity.local_register),
       "Invalid restored private key"},
      {"another store's key", with(identity.certificate, other_identity.private_key, identity.local_register),
       "Restored TLS certificate and key do not match"},
      {"a register record of five members",
       with(identity.certificate, identity.private_key, "[\"a\",\"b\",\"c\",\"d\",\"e\"]"),
       "Invalid restored register identity"},
      {"a record pinning another certificate",
       with(identity.certificate, identity.private_key, encode_register_connection(other_cert_record)),
       "Restored register certificate does not match"},
      {"a register the database does not know",
       with(identity.certificate, identity.private_key, encode_register_connection(unknown_register)),
       "Restored register identity does not match the database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sealed =
        *encrypt_with_secret(machine_uid(), std::vector<uint8_t>(c.identity_text.begin(), c.identity_text.end()));
    fs::remove(backups / "case.identity.enc");
    ASSERT_TRUE(create_store_file(backups / "case.identity.enc", sealed));
    json j = json::parse(file_text(manifest));
    j["identity"] = "case.identity.enc";
    j["identityHash"] = sha256_hex(sealed);
    write_text(backups / "case.json", j.dump());
    TempDir target;
    auto r = restore(target / "store", {"--store-restore-manifest=" + (backups / "case.json").string()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_FALSE(fs::exists(target / "store" / "store-certificate.pem"));
  }
}

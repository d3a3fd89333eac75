// Restoring a backup into a running data directory: the candidate is
// migrated and its search index rebuilt, failures leave the shop as it was,
// and a restore killed before any of its file changes leaves, after the next
// start, exactly the old or the restored shop and no candidate.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "common/hex.hpp"
#include "common/log.hpp"
#include "db_crypto/backup_file.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/reencrypt.hpp"
#include "db_crypto/restore.hpp"
#include "helpers.hpp"
#include "migrations/migrations.hpp"
#include "shop_db.hpp"
#include "support/kill_before_change.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {

const EncryptionKey kKey{"5e1f00d5e1f00d5e1f00d5e1f00d5e1f"};
// 64 hex digits make the 32 bytes copied into the approved key below. The salt that follows has 32
// digits for its 16 bytes.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kSaltHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// Adapts run_migrations to the callback type of start_database: an error is passed on and its
// success value is dropped.
Result<> migrate(sqlite3* db) {
  VPOS_TRY(run_migrations(db));
  return {};
}

// A running standalone data directory whose shop sells `title`.
void start_shop(const fs::path& dir, const std::string& title) {
  StartupWarning warning;
  std::ostringstream err;
  auto opened = start_database(dir, kKey, warning, migrate, nullptr, err);
  ASSERT_TRUE(opened && *opened);
  auto db = sqlite_connect(dir / "pos.db");
  // The title is pasted into the SQL and also forms the id, so it must not contain a quote.
  // "Dates" gives the id "p-Dates".
  exec(db->get(), "INSERT INTO products (id, sku, title, created_at, updated_at) VALUES ('p-" + title + "', 'S-" +
                      title + "', '" + title + "', 't', 't')");
}

// Ids of the products whose title matches word through the search index.
std::vector<std::string> search(const fs::path& db_path, const std::string& word) {
  auto db = sqlite_connect(db_path);
  // The join runs over rowid, so a product is found only if the index and the table agree on its
  // number. An index left stale after a copy returns nothing or the wrong id.
  auto st = Stmt::prepare(db->get(),
                          "SELECT p.id FROM products_fts JOIN products AS p ON p.rowid = products_fts.rowid "
                          "WHERE products_fts MATCH ?1 ORDER BY p.id");
  st->bind(1, word);
  std::vector<std::string> out;
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

// A restore of data, written as a backup file outside the data directory.
RestoreRequest request_of(const Bytes& data, const fs::path& dir, std::optional<std::string> passphrase = {}) {
  // Static, because the returned request refers to the file after this function has ended. The
  // counter gives every request its own file, so requests never overwrite one another.
  static TempDir files;
  static int made = 0;
  RestoreRequest r;
  r.source = files / ("backup-" + std::to_string(++made));
  write_bytes(r.source, data);
  r.passphrase = std::move(passphrase);
  r.secret = kKey.secret;
  r.data_dir = dir;
  return r;
}

// Uses the program's own test for snapshot names, so the check covers the same files as the
// start-up sweep. An empty result means the restore cleaned up after itself.
std::vector<std::string> candidates(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& n : listing(dir))
    if (is_portable_snapshot_temp(n)) out.push_back(n);
  return out;
}

// A password backup (password "abc") of a shop at schema version `version`
// selling three products of which the first was deleted before the copy:
// VACUUM INTO then renumbers the others, and the search index of the copy
// points past them.
Bytes old_schema_backup(int64_t version) {
  TempDir t;
  auto path = t / "pos.db";
  {
    auto db = open_create(path);
    // Applies only the first `version` migrations, so the restore has later ones to run. EXPECT is
    // used because ASSERT cannot appear in a function that returns a value.
    auto applied = run_migrations(db.get(), schema_migrations().first(size_t(version)));
    EXPECT_TRUE(applied) << applied.error().message;
    exec(db.get(),
         "INSERT INTO products (id, sku, title, created_at, updated_at) VALUES "
         "('a', 'A', 'Basmati rice', 't', 't'), ('b', 'B', 'Green tea', 't', 't'), ('c', 'C', 'Olive oil', 't', 't');"
         "DELETE FROM products WHERE id = 'a'");
  }
  BackupSalt salt{};
  // The salt goes into the key derivation here and is also handed to the backup below. Restoring
  // can then derive the same key from the password alone.
  std::memcpy(salt.data(), decode_hex(kSaltHex)->data(), 16);
  auto out = t / "backup";
  auto r = create_backup_snapshot(std::nullopt, path, t.path(), out, to_hex(*derive_backup_key("abc", salt)), kSaltHex,
                                  std::nullopt);
  EXPECT_TRUE(r) << r.error().message;
  // Read into memory before t goes out of scope and deletes the directory.
  return read_bytes(out);
}

}  // namespace

TEST(RestoreCandidate, OldSchemaBackupIsMigratedAndSearchable) {
  TempDir dir;
  start_shop(dir.path(), "Dates");
  const Bytes file = old_schema_backup(40);

  // No or a wrong password: nothing changes, nothing is left.
  StartupWarning warning;
  for (auto [pass, error] :
       {std::pair<std::optional<std::string>, std::string>{std::nullopt, "Backup recovery password required"},
        {"wrong", "Backup could not be unlocked. Check the recovery password or file."}}) {
    // The request is built anew for each password, while the data directory is shared. A change
    // made by the first failure would still be visible in the checks after the loop.
    RestoreRequest r = request_of(file, dir.path(), pass);
    EXPECT_EQ(stage_restore_candidate(r, warning).error().message, error);
  }
  EXPECT_EQ(search(dir / "pos.db", "dates"), std::vector<std::string>{"p-Dates"});
  EXPECT_EQ(candidates(dir.path()), std::vector<std::string>{});

  RestoreRequest r = request_of(file, dir.path(), "abc");
  bool checked = false;
  // Runs after the candidate has been prepared and before the swap. An error returned from it
  // stops the restore with the shop unchanged.
  r.final_check = [&]() -> Result<> {
    checked = true;
    // The plaintext candidate is gone before the running database is touched.
    if (!fs::exists(restore_encrypted_candidate_path(dir.path())) ||
        fs::exists(restore_plain_candidate_path(dir.path())))
      return fail("candidates not as expected");
    return {};
  };
  auto restored = stage_restore_candidate(r, warning);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_TRUE(checked);
  EXPECT_EQ(candidates(dir.path()), std::vector<std::string>{});
  // Proves that the index was rebuilt. Tea and oil had rowids 2 and 3, which become 1 and 2 in the
  // copy. With the old index, "olive" would point at the missing row 3 and "tea" at row 2, now the
  // olive oil.
  EXPECT_EQ(search(dir / "pos.db", "olive"), std::vector<std::string>{"c"});
  EXPECT_EQ(search(dir / "pos.db", "tea"), std::vector<std::string>{"b"});
  // The restore replaces the shop and does not merge into it, so the earlier product is gone.
  EXPECT_EQ(search(dir / "pos.db", "dates"), std::vector<std::string>{});
  auto db = sqlite_connect(dir / "pos.db");
  // The backup stopped at version 40, so reaching the newest version shows that the remaining
  // migrations ran on the candidate.
  EXPECT_EQ(**sqlite_query_int(db->get(), "SELECT MAX(version) FROM _migrations"), schema_migrations().back().version);
  EXPECT_FALSE(warning.get());
}

TEST(RestoreCandidate, AccountBackupPausesAutomaticBackupsOthersKeepThem) {
  const std::string account = "0192b3c4-d5e6-7f80-9a1b-2c3d4e5f6071";
  for (bool as_account : {false, true}) {
    SCOPED_TRACE(as_account ? "account backup" : "legacy backup");
    TempDir dir;
    start_shop(dir.path(), "Dates");
    TempDir src;
    {
      auto db = open_create(src / "pos.db");
      ASSERT_TRUE(run_migrations(db.get()));
      // Both kinds of backup start from a shop with automatic backups turned on. Any difference at
      // the end therefore comes from the restore.
      exec(db.get(), "INSERT INTO settings(key, value) VALUES ('auto_backup_enabled', '1')");
    }
    Bytes file;
    if (as_account) {
      ASSERT_TRUE(create_backup_snapshot(std::nullopt, src / "pos.db", src.path(), src / "b", kKeyHex, "", account));
      file = read_bytes(src / "b");
    } else {
      // A legacy backup is the database encrypted with this PC's own secret, so the request needs
      // neither a password nor an approved key.
      file = *encrypt_with_secret(kKey.secret, read_bytes(src / "pos.db"));
    }
    StartupWarning warning;
    RestoreRequest r = request_of(file, dir.path());
    if (as_account) {
      RestoreRequest unapproved = request_of(file, dir.path());
      // Names the account but carries no approved key, so it must be turned away before the file
      // is unlocked.
      unapproved.account_backup_id = account;
      EXPECT_EQ(stage_restore_candidate(unapproved, warning).error().message, "Account approval required");
      r.account_backup_id = account;
      BackupKey key{};
      std::memcpy(key.data(), decode_hex(kKeyHex)->data(), 32);
      r.approved_key = key;
    }
    // The final check refuses: the running shop stays.
    RestoreRequest refused = r;
    refused.final_check = [] { return fail("Recovery context changed"); };
    EXPECT_EQ(stage_restore_candidate(refused, warning).error().message, "Recovery context changed");
    EXPECT_EQ(search(dir / "pos.db", "dates"), std::vector<std::string>{"p-Dates"});
    EXPECT_EQ(candidates(dir.path()), std::vector<std::string>{});

    auto restored = stage_restore_candidate(r, warning);
    ASSERT_TRUE(restored) << restored.error().message;
    auto db = sqlite_connect(dir / "pos.db");
    // After an account backup the setting is switched off on the restored shop; the legacy backup
    // keeps its '1'.
    EXPECT_EQ(**sqlite_query_text(db->get(), "SELECT value FROM settings WHERE key = 'auto_backup_enabled'"),
              as_account ? "0" : "1");
    EXPECT_EQ(candidates(dir.path()), std::vector<std::string>{});
  }
}

TEST(RestoreCandidate, InspectionTellsTheUnlockNeeded) {
  TempDir t;
  struct Case {
    std::string what;
    Bytes data;
    std::string answer;
  };
  // The answer follows from the first eight bytes. Whatever has neither known prefix is answered
  // "legacy", even an empty file, so that answer does not say the file can be restored.
  Bytes account = as_bytes("VPOSBK02");
  account.resize(60, 1);
  std::vector<Case> cases = {
      {"account", account, "account"},
      {"password", as_bytes("VPOSBK01" + std::string(50, 'x')), "password"},
      {"legacy", *encrypt_with_secret("pc", as_bytes("db")), "legacy"},
      {"not a backup at all", as_bytes("hello"), "legacy"},
      {"empty", Bytes{}, "legacy"},
  };
  for (auto& c : cases) {
    write_bytes(t / "f", c.data);
    EXPECT_EQ(*inspect_database_backup((t / "f").string(), {}), c.answer) << c.what;
  }
  // Shrinks the data from 60 to 36 bytes. The prefix survives, so it is still recognised as an
  // account backup but is too short to be a valid one.
  account.resize(36);
  write_bytes(t / "f", account);
  EXPECT_EQ(inspect_database_backup((t / "f").string(), {}).error().message, "Invalid account backup file");
  // Only the start of the message is compared, because what follows depends on the failure that
  // was reported.
  EXPECT_EQ(inspect_database_backup((t / "missing").string(), {}).error().message.rfind("Read backup: ", 0), 0u);
}

// Killed before each change to a file, a restore leaves, once the next
// start has swept and recovered, either the shop as it was or the restored
// one, whole, and never a plaintext candidate.
TEST(RestoreCandidate, KilledBeforeEachChangeLeavesOldOrRestoredShop) {
  spdlog::set_level(spdlog::level::warn);
  ScratchDir running;
  start_shop(running.path, "Dates");
  {
    // As the running program leaves it between idle re-encryptions.
    DbLock lock;
    StartupWarning none;
    std::ostringstream err;
    // Encrypts the shop while it sells only dates. Figs are added afterwards, so the live database
    // is one product ahead of its image, and a recovery that fell back to the image would lose
    // them.
    run_exit_sequence(kKey, lock, none, running.path, err);
    ASSERT_EQ(err.str(), "");
    start_shop(running.path, "Figs");
  }
  TempDir src;
  start_shop(src.path(), "Olives");
  {
    auto db = sqlite_connect(src / "pos.db");
    // Only pos.db is read for the backup, so everything in the journal must first be folded into
    // it.
    exec(db->get(), "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const Bytes legacy = *encrypt_with_secret(kKey.secret, read_bytes(src / "pos.db"));

  int n = 1;
  std::set<std::string> outcomes;
  // Round n stops the restore just before its nth file change. The loop ends with the first round
  // in which the restore runs to completion, so no step count needs to be kept here.
  for (;; ++n) {
    ScratchDir dir;
    // Every round starts from a copy of the same shop, whatever the previous kill left behind.
    for (auto& e : fs::directory_iterator(running.path)) fs::copy_file(e.path(), dir.path / e.path().filename());
    // Prepared outside the stepped function, so that writing the backup file is not one of the
    // changes being counted.
    const RestoreRequest prepared = request_of(legacy, dir.path);
    bool killed = killed_before_change(
        [&] {
          StartupWarning warning;
          RestoreRequest r = prepared;
          (void)stage_restore_candidate(r, warning);
        },
        n, 32);
    // What a real next start does: sweep leftover candidates, then recover and open.
    sweep_portable_snapshots(dir.path);
    StartupWarning warning;
    std::ostringstream err;
    auto opened = start_database(dir.path, kKey, warning, migrate, nullptr, err);
    ASSERT_TRUE(opened) << "killed before change " << n << ": " << opened.error().message;
    // A refusal would also keep the data, but it leaves the shop closed. Each kill point has to
    // lead to a working start.
    ASSERT_TRUE(*opened) << "killed before change " << n << ": " << *warning.get();
    ASSERT_EQ(candidates(dir.path), std::vector<std::string>{}) << "killed before change " << n;
    auto dates = search(dir / "pos.db", "dates"), figs = search(dir / "pos.db", "figs"),
         olives = search(dir / "pos.db", "olives");
    // Finding olives means the restored shop, which must then hold neither of the old products.
    // Any mixture fails here.
    if (!olives.empty()) {
      ASSERT_TRUE(dates.empty() && figs.empty()) << "killed before change " << n;
      outcomes.insert("restored");
    } else {
      // The old shop counts as whole only with both products, one hit each. Dates without figs
      // would mean that the outdated image had won.
      ASSERT_EQ(dates.size() + figs.size(), 2u) << "killed before change " << n;
      outcomes.insert("old");
    }
    // This round was not interrupted, so the restore must have taken effect.
    if (!killed) {
      EXPECT_FALSE(olives.empty());
      break;
    }
  }
  // If kills stopped being triggered, the first round would complete and the loop would end at n =
  // 1, having tested nothing.
  EXPECT_GT(n, 15) << "the restore was really stepped through";
  // Both outcomes must occur, which shows that the kills fell on either side of the point where
  // the restored shop takes over.
  EXPECT_EQ(outcomes.size(), 2u);
}

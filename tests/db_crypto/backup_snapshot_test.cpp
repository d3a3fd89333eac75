// The backup writer and the account format: snapshots of a live database,
// both layouts checked against an independent implementation, the header
// parser, the account opener, the size limit and the private snapshot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "common/hex.hpp"
#include "db_crypto/backup_file.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/file_stream.hpp"
#include "helpers.hpp"
#include "shop_db.hpp"
#include "support/kill_before_change.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {

// 32 bytes as 64 digits. The tests depend on its form: dropping two digits makes 31 bytes, the
// first digit is 0 so that 'f' changes it, and it has letters for the upper-case test to change.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kSaltHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string kAccountId = "0192b3c4-d5e6-7f80-9a1b-2c3d4e5f6071";

// The command's output with its errors.
std::string run(const std::string& cmd) { return run_command(cmd + " 2>&1"); }

// Ends in a space so that callers append the subcommand and its arguments directly.
std::string script() { return "/usr/bin/python3 " + fixture("backup_files.py").string() + " "; }

// Names in dir other than the database's own files.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& n : listing(dir))
    if (n != "pos.db" && n != "pos.db-wal" && n != "pos.db-shm") out.push_back(n);
  return out;
}

// The database and the finished backups live in separate directories, so whatever a writer leaves
// in the data directory can be told from its output. Members are initialised in the order they are
// declared, so dir must stay above db, which is built from it.
struct Shop {
  TempDir dir;
  fs::path db = dir / "pos.db";
  TempDir out;
  explicit Shop(int items = 25) { make_shop_db(db, items); }
};

}  // namespace

TEST(BackupSnapshot, BothFormatsHoldTheLiveDatabaseAndLeaveNothingBehind) {
  Shop shop;
  // An open connection keeps writing in WAL mode: the snapshot is still consistent.
  auto writer = open_create(shop.db);
  // The 26th row, after the 25 the shop starts with. The writer stays open, so the row may still
  // be only in the WAL; a plain copy of pos.db could miss it, and the count of 26 below would
  // fail.
  exec(writer.get(), "INSERT INTO items(name) VALUES('not yet checkpointed')");

  auto password = shop.out / "shop.vorthane-backup";
  ASSERT_TRUE(
      create_backup_snapshot(std::nullopt, shop.db, shop.dir.path(), password, kKeyHex, kSaltHex, std::nullopt));
  auto account = shop.out / "account.vorthane-backup";
  // The last two arguments choose the format: a salt and no id gave the password backup above, an
  // empty salt and an id give the account backup.
  auto written = create_backup_snapshot(std::nullopt, shop.db, shop.dir.path(), account, kKeyHex, "", kAccountId);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(leftovers(shop.dir.path()), std::vector<std::string>{});
  EXPECT_EQ(listing(shop.out.path()), (std::vector<std::string>{"account.vorthane-backup", "shop.vorthane-backup"}));

  Bytes p = read_bytes(password), a = read_bytes(account);
  EXPECT_EQ(std::memcmp(p.data(), "VPOSBK01", 8), 0);
  EXPECT_EQ(to_hex(std::span(p).subspan(8, 16)), kSaltHex);
  EXPECT_EQ(*parse_account_backup_header(a), kAccountId);
  EXPECT_EQ(p.size(), a.size());  // both 52 bytes over the same snapshot
  EXPECT_EQ(file_mode(password), 0600u);

  // Decrypts in place: on success the buffer holds the bare database and is 52 bytes shorter,
  // which the next line checks against the untouched password file.
  ASSERT_TRUE(decrypt_account_backup(a, kKeyHex));
  EXPECT_EQ(a.size() + 52, p.size());
  write_bytes(shop.out / "opened.db", a);
  EXPECT_EQ(item_count(shop.out / "opened.db"), 26);

  // Never over an existing file.
  auto again =
      create_backup_snapshot(std::nullopt, shop.db, shop.dir.path(), password, kKeyHex, kSaltHex, std::nullopt);
  EXPECT_EQ(again.error().message, "Destination already exists: " + password.string());
  // The bytes are compared too: the refusal must not have truncated or rewritten the earlier
  // backup.
  EXPECT_EQ(read_bytes(password), p);
  EXPECT_EQ(leftovers(shop.dir.path()), std::vector<std::string>{});
}

TEST(BackupSnapshot, PlaintextCopyIsPrivateFromItsFirstByte) {
  Shop shop;
  // A permissive umask would make SQLite's own new file world-readable.
  mode_t old = ::umask(0);
  auto db = sqlite_connect(shop.db);
  ASSERT_TRUE(db);
  auto copy = shop.dir / "copy.db";
  auto r = vacuum_into_private_file(db->get(), copy);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(file_mode(copy), 0600u);
  // Reading all 25 rows back shows that SQLite accepted the private file as its target and filled
  // it.
  EXPECT_EQ(item_count(copy), 25);
  // An existing file is never written into.
  EXPECT_FALSE(vacuum_into_private_file(db->get(), copy));
  EXPECT_TRUE(remove_plaintext_copy(copy));
  EXPECT_FALSE(fs::exists(copy));
}

TEST(BackupSnapshot, WriterFailuresLeaveNoFile) {
  Shop shop;
  auto dest = shop.out / "b.vorthane-backup";
  struct Case {
    std::string what, key, salt;
    std::optional<std::string> id;
    std::string error;
  };
  // Keys must be 64 hex digits and salts 32. The cases cover a byte too few (62 and 30 digits), an
  // odd count (31) and a bad digit at full length.
  std::vector<Case> cases = {
      {"short key", kKeyHex.substr(2), kSaltHex, std::nullopt, "Invalid backup key"},
      {"key not hex", std::string(63, 'a') + "g", kSaltHex, std::nullopt, "Invalid backup key"},
      {"salt of 15 bytes", kKeyHex, kSaltHex.substr(2), std::nullopt, "Invalid backup salt"},
      {"odd salt", kKeyHex, kSaltHex.substr(1), std::nullopt, "Invalid backup salt"},
      {"account id", kKeyHex, "", "not-a-uuid", "Invalid account backup identifier"},
      {"account key", kKeyHex.substr(0, 62), "", kAccountId, "Invalid backup key"},
  };
  for (const auto& c : cases) {
    auto r = create_backup_snapshot(std::nullopt, shop.db, shop.dir.path(), dest, c.key, c.salt, c.id);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    EXPECT_FALSE(fs::exists(dest)) << c.what;
    // The data directory is checked as well as the destination, since the plaintext snapshot is
    // made there and must not outlive a failed backup.
    EXPECT_EQ(leftovers(shop.dir.path()), std::vector<std::string>{}) << c.what;
  }
  // Not a shop database: refused before anything is written.
  TempDir other;
  auto plain = other / "plain.db";
  // A sound SQLite file without the shop's tables, so the refusal is about what it holds, not
  // about damage.
  exec(open_create(plain).get(), "CREATE TABLE t(x)");
  EXPECT_EQ(
      create_backup_snapshot(std::nullopt, plain, other.path(), dest, kKeyHex, kSaltHex, std::nullopt).error().message,
      "The selected file is not a VorthanePOS database backup");
  // rfind with position 0 matches only at the start of the message, so just the prefix is pinned
  // and SQLite's own reason after it may vary.
  EXPECT_EQ(
      create_backup_snapshot(std::nullopt, other / "missing.db", other.path(), dest, kKeyHex, kSaltHex, std::nullopt)
          .error()
          .message.rfind("Open database for backup: ", 0),
      0u);
  EXPECT_FALSE(fs::exists(dest));
}

// The snapshot is checked while it is sealed: a damaged snapshot still
// fails with the check's text whatever else is wrong, and leaves nothing
// beside the destination.
TEST(BackupSnapshot, DamagedSnapshotFailsTheCheckBeforeAnythingElse) {
  Shop shop;
  // 3000 names of 87 to 90 characters spread the index over many pages. The random part keeps the
  // names unlike each other.
  exec(open_create(shop.db).get(),
       "CREATE INDEX items_by_name ON items(name);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
       " INSERT INTO items(name) SELECT 'item ' || i || ' ' || hex(randomblob(40)) FROM n");
  auto snapshot = shop.dir / "snapshot.db";
  {
    auto db = sqlite_connect(shop.db);
    ASSERT_TRUE(vacuum_into_private_file(db->get(), snapshot));
  }
  // One page of the index's entries, its cells overwritten: the file opens,
  // its schema reads, and the check finds the damage.
  int64_t page = 0, page_size = 0;
  {
    auto db = sqlite_connect(snapshot);
    page_size = **sqlite_query_int(db->get(), "PRAGMA page_size");
    page = **sqlite_query_int(db->get(), "SELECT rootpage FROM sqlite_master WHERE name = 'items_by_name'");
  }
  Bytes bytes = read_bytes(snapshot);
  // Page numbers start at 1, so page * page_size is where the page ends; the file must reach past
  // it before its bytes are changed.
  ASSERT_GT(bytes.size(), size_t(page * page_size));
  // Page p starts at (p - 1) * page_size: with 4096-byte pages, page 5 starts at 16384. The first
  // 200 bytes are spared, which keeps the page's own header readable. XOR with a nonzero value
  // changes every byte it touches, and the file keeps its length.
  for (int64_t i = 200; i < page_size - 8; ++i) bytes[size_t((page - 1) * page_size + i)] ^= 0x5a;
  write_bytes(snapshot, bytes);

  auto dest = shop.out / "b.vorthane-backup";
  // An existing destination for the last case. Its content and its being the only name in the
  // directory are checked after every case.
  write_text(shop.out / "taken", "kept");
  struct Case {
    std::string what;
    std::optional<uint64_t> limit;
    std::string key, salt;
    std::optional<std::string> id;
    fs::path dest;
  };
  // The first two rows have only the damage, one for each format. The others add a second fault
  // that would have an error of its own, to show that the integrity error wins over a bad key, the
  // limit and a taken destination.
  std::vector<Case> cases = {
      {"password backup", std::nullopt, kKeyHex, kSaltHex, std::nullopt, dest},
      {"account backup", std::nullopt, kKeyHex, "", kAccountId, dest},
      {"and a bad key", std::nullopt, kKeyHex.substr(2), kSaltHex, std::nullopt, dest},
      {"and over the limit", 100, kKeyHex, "", kAccountId, dest},
      {"and an existing destination", std::nullopt, kKeyHex, kSaltHex, std::nullopt, shop.out / "taken"},
  };
  for (const auto& c : cases) {
    // Calls the sealing step directly, because the snapshot is already made and damaged;
    // create_backup_snapshot would take a new one from the healthy database.
    auto r = encrypt_backup_file(c.limit, c.key, c.salt, snapshot, c.dest, c.id);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, "The selected backup failed SQLite integrity checks") << c.what;
    EXPECT_EQ(listing(shop.out.path()), std::vector<std::string>{"taken"}) << c.what;
    EXPECT_EQ(read_text(shop.out / "taken"), "kept") << c.what;
  }
}

TEST(BackupSnapshot, SizeLimitCountsTheWholeFile) {
  Shop shop;
  auto snapshot = shop.dir / "snapshot.db";
  {
    auto db = sqlite_connect(shop.db);
    ASSERT_TRUE(vacuum_into_private_file(db->get(), snapshot));
  }
  const uint64_t size = fs::file_size(snapshot);
  // The limit is inclusive and applies to the sealed file, not the snapshot: a snapshot of 8192
  // bytes passes with 8244 and is refused with 8243.
  for (auto [limit, ok] : {std::pair{size + 52, true}, std::pair{size + 51, false}}) {
    for (bool account : {false, true}) {
      // Each of the four rounds gets its own name, since an existing destination would be refused
      // for another reason.
      auto dest = shop.out / ("limit-" + std::to_string(limit) + (account ? "-a" : "-p"));
      auto r = encrypt_backup_file(limit, kKeyHex, account ? "" : kSaltHex, snapshot, dest,
                                   account ? std::optional(kAccountId) : std::nullopt);
      EXPECT_EQ(bool(r), ok) << limit;
      if (ok) {
        EXPECT_EQ(fs::file_size(dest), limit);
      } else {
        // A fixed code, not a sentence like the other errors, so the exact text matters.
        EXPECT_EQ(r.error().message, "backup_too_large");
        EXPECT_FALSE(fs::exists(dest));
      }
    }
  }
}

TEST(BackupFormats, IndependentImplementationReadsAndWritesBoth) {
  Shop shop(7);
  // Several of the writer's blocks and a part of one more: the seal is
  // streamed, and must still be the one message over the whole file.
  exec(open_create(shop.db).get(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9000)"
       " INSERT INTO items(name) SELECT 'item ' || i || ' ' || hex(randomblob(40)) FROM n");
  TempDir t;
  auto snapshot = t / "snapshot.db";
  {
    auto db = sqlite_connect(shop.db);
    ASSERT_TRUE(vacuum_into_private_file(db->get(), snapshot));
  }
  // Ours, opened there. The password key is derived here from the password.
  const std::string password = "\xD9\x83\xD9\x84\xD9\x85\xD8\xA9 sirr";
  BackupSalt salt{};
  std::memcpy(salt.data(), decode_hex(kSaltHex)->data(), 16);
  // The writer takes a finished key, while the script below is given only the password and must
  // reach the same key with the salt from the file.
  std::string key_hex = to_hex(*derive_backup_key(password, salt));
  ASSERT_TRUE(encrypt_backup_file(std::nullopt, key_hex, kSaltHex, snapshot, t / "ours.p", std::nullopt));
  ASSERT_TRUE(encrypt_backup_file(std::nullopt, kKeyHex, "", snapshot, t / "ours.a", kAccountId));
  // The command's errors are merged into its output, so an empty string means that the script had
  // nothing to complain about.
  EXPECT_EQ(run(script() + "open-password '" + password + "' " + (t / "ours.p").string() + " " + (t / "p.db").string()),
            "");
  // The script prints the account id it read from the header, here in the canonical lower-case
  // form.
  EXPECT_EQ(run(script() + "open-account " + kKeyHex + " " + (t / "ours.a").string() + " " + (t / "a.db").string()),
            kAccountId + "\n");
  const uint64_t snapshot_size = fs::file_size(snapshot);
  // These two checks guard the test itself: if the snapshot shrank below three blocks or ended on
  // a block boundary, the streaming over a partial last block would no longer be covered.
  ASSERT_GT(snapshot_size, 3 * kFileBlockSize);
  ASSERT_NE(snapshot_size % kFileBlockSize, 0u);
  EXPECT_EQ(fs::file_size(t / "ours.p"), snapshot_size + 52);
  EXPECT_EQ(read_bytes(t / "p.db"), read_bytes(snapshot));
  EXPECT_EQ(read_bytes(t / "a.db"), read_bytes(snapshot));
  // A wrong password does not open there either.
  EXPECT_NE(run(script() + "open-password wrong " + (t / "ours.p").string() + " " + (t / "x.db").string()), "");

  // Theirs, opened here; the account id is written in upper case there.
  EXPECT_EQ(run(script() + "seal-password '" + password + "' " + snapshot.string() + " " + (t / "theirs.p").string()),
            "");
  std::string upper_id = kAccountId;
  for (auto& c : upper_id) c = char(std::toupper(c));
  EXPECT_EQ(run(script() + "seal-account " + kKeyHex + " " + upper_id + " " + snapshot.string() + " " +
                (t / "theirs.a").string()),
            "");
  // The opener gets the password alone; the salt the script chose has to be found in the file.
  auto plain = decrypt_backup_file("this pc", read_bytes(t / "theirs.p"), password);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, read_bytes(snapshot));
  Bytes account = read_bytes(t / "theirs.a");
  EXPECT_EQ(*parse_account_backup_header(account), kAccountId);  // rendered in lower case
  // Even with a password at hand, an account file is turned away here. It opens only through
  // decrypt_account_backup with the account's key.
  EXPECT_EQ(decrypt_backup_file("this pc", account, password).error().message, "Account approval required");
  ASSERT_TRUE(decrypt_account_backup(account, kKeyHex));
  EXPECT_EQ(account, read_bytes(snapshot));
}

TEST(BackupFormats, AccountFileEdges) {
  // Declared outside the block, so the bytes outlive the shop and its directories.
  Bytes sealed;
  {
    Shop shop(1);
    auto dest = shop.out / "a";
    ASSERT_TRUE(create_backup_snapshot(std::nullopt, shop.db, shop.dir.path(), dest, kKeyHex, "", kAccountId));
    sealed = read_bytes(dest);
  }
  // Magic followed by 0x11 bytes. The id is the 16 raw bytes after the magic, so it reads back as
  // all ones.
  auto sized = [](size_t n) {
    Bytes b = as_bytes("VPOSBK02");
    b.resize(n, 0x11);
    return b;
  };
  EXPECT_EQ(parse_account_backup_header(sized(36)).error().message, "Invalid account backup file");
  // The header parser accepts 37 bytes although the opener below refuses them: it reads only the
  // id and says nothing about whether the file can be opened.
  EXPECT_EQ(*parse_account_backup_header(sized(37)), "11111111-1111-1111-1111-111111111111");
  // Another magic, or an empty file, is a successful answer of "no account id"; an error is kept
  // for files that carry the account magic but are too short.
  EXPECT_EQ(*parse_account_backup_header(as_bytes("VPOSBK01 and the rest")), std::nullopt);
  EXPECT_EQ(*parse_account_backup_header(Bytes{}), std::nullopt);

  struct Case {
    std::string what;
    Bytes data;
    std::string key, error;
  };
  Bytes id_changed = sealed;
  // Offset 12 is the fifth byte of the id, so d5 becomes d4. The result is still a well-formed id,
  // and only the authentication can notice the change.
  id_changed[12] ^= 1;
  Bytes body_changed = sealed;
  body_changed[body_changed.size() / 2] ^= 1;
  std::string other_key = kKeyHex;
  // Turns the first key byte from 00 into f0; the key stays valid hex of the right length, so it
  // fails at the unlock and not at the format check.
  other_key[0] = 'f';
  std::string upper_key = kKeyHex;
  for (auto& c : upper_key) c = char(std::toupper(c));
  // 52 bytes is the overhead with no data in it, the shortest length that gets as far as the
  // unlock. One byte less is refused as an invalid file.
  std::vector<Case> cases = {
      {"36 bytes", sized(36), kKeyHex, "Invalid account backup file"},
      {"37 bytes", sized(37), kKeyHex, "Invalid account backup file"},
      {"51 bytes", sized(51), kKeyHex, "Invalid account backup file"},
      {"52 bytes", sized(52), kKeyHex, "This backup could not be unlocked by the approved account"},
      {"password backup", as_bytes("VPOSBK01" + std::string(80, 'x')), kKeyHex, "Not an account backup"},
      {"key not hex", sealed, std::string(64, 'z'), "Invalid account backup key"},
      {"key of 31 bytes", sealed, kKeyHex.substr(2), "Invalid account backup key"},
      {"another account's key", sealed, other_key, "This backup could not be unlocked by the approved account"},
      {"id changed", id_changed, kKeyHex, "This backup could not be unlocked by the approved account"},
      {"body changed", body_changed, kKeyHex, "This backup could not be unlocked by the approved account"},
  };
  for (auto& c : cases) {
    // The opener works in the caller's buffer, so a copy is kept to prove that a failure of any
    // kind leaves the data as it was.
    Bytes before = c.data;
    auto r = decrypt_account_backup(c.data, c.key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    EXPECT_EQ(c.data, before) << c.what;
  }
  // Must come last among the uses of sealed, because success replaces it with the plaintext.
  EXPECT_TRUE(decrypt_account_backup(sealed, upper_key));  // either case of hex digit
}

TEST(BackupFormats, AccountIdentifierForms) {
  const std::string canonical = "0192b3c4-d5e6-7f80-9a1b-2c3d4e5f6071";
  // Hyphenated, bare, braced and URN forms are read, in either case of letter, and all format back
  // to the one canonical text.
  for (const std::string& form :
       std::vector<std::string>{canonical, std::string("0192B3C4-D5E6-7F80-9A1B-2C3D4E5F6071"),
                                std::string("0192b3c4d5e67f809a1b2c3d4e5f6071"), "{" + canonical + "}",
                                "urn:uuid:" + canonical, "URN:UUID:" + canonical}) {
    auto id = parse_account_backup_id(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(format_account_backup_id(*id), canonical) << form;
  }
  // Several of these have the right length of 36 and fail on content alone: misplaced hyphens, a
  // "g", a leading space. Braces and the URN prefix are accepted only around the hyphenated form,
  // not around 32 bare digits.
  for (const std::string& bad :
       std::vector<std::string>{"", canonical.substr(1), "{" + canonical, "urn:uuid:" + canonical.substr(1),
                                "0192b3c4-d5e67f80-9a1b-2c3d4e5f6071-", "0192b3c4-d5e6-7f80-9a1b-2c3d4e5f607g",
                                "{0192b3c4d5e67f809a1b2c3d4e5f6071}", "urn:uuid:0192b3c4d5e67f809a1b2c3d4e5f6071",
                                " " + canonical.substr(1)})
    EXPECT_EQ(parse_account_backup_id(bad).error().message, "Invalid account backup identifier") << bad;
}

// The cloud upload's file is written into the data directory. Killed before
// each change to a file, the writer leaves only what the start-up sweep
// removes, and the sweep leaves the database and the final names alone.
TEST(BackupSnapshot, KilledCloudSnapshotLeavesOnlyWhatTheStartSweeps) {
  Shop shop;
  exec(open_create(shop.db).get(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
       " INSERT INTO items(name) SELECT 'item ' || i || ' ' || hex(randomblob(40)) FROM n");
  // Names close to those the sweep looks for, sharing the beginning "pos.db." or "cloud-backup-"
  // but not to be removed.
  const std::vector<std::string> final_names = {
      "pos.db.enc", "pos.db.recovery-0193b7e2-0000-7000-8000-000000000000.enc", "cloud-backup-notes.txt"};
  for (auto& n : final_names) write_text(shop.dir / n, "kept");
  // The baseline is taken after the kept files are written, so it includes them and the sweep has
  // to restore exactly this listing.
  const auto before = leftovers(shop.dir.path());
  const fs::path upload = shop.dir / "cloud-backup-0193b7e2-0000-7000-8000-000000000001.enc";
  int n = 1;
  std::set<std::string> left_behind;
  // Round n kills the writer before its n-th change, so the kill moves one step further each time,
  // until a round ends without one.
  for (;; ++n) {
    bool killed = killed_before_change(
        [&] {
          (void)create_backup_snapshot(kCloudBackupSizeLimit, shop.db, shop.dir.path(), upload, kKeyHex, "",
                                       kAccountId);
        },
        n, 8);
    // Collected before the sweep, which would remove the evidence. The set gathers names over all
    // rounds, as one kill leaves only some of them.
    for (auto& name : leftovers(shop.dir.path()))
      if (std::find(before.begin(), before.end(), name) == before.end()) left_behind.insert(name);
    sweep_portable_snapshots(shop.dir.path());
    ASSERT_EQ(leftovers(shop.dir.path()), before) << "killed before change " << n;
    for (auto& name : final_names) ASSERT_EQ(read_text(shop.dir / name), "kept") << name;
    // Tested after the checks, so the round that ran to its end is checked too: even a finished
    // upload file is removed by the sweep.
    if (!killed) break;
  }
  // Without this a writer that failed early would end the loop at once and the test would pass
  // with nothing exercised.
  EXPECT_GT(n, 10) << "the writer was really stepped through";
  // What the kills left: the plaintext snapshot, the upload file's
  // temporary, the upload file itself.
  auto any = [&](const std::string& prefix) {
    // Matches by prefix because the temporary names end in a part that varies. The upload file's
    // own prefix cannot match its temporary, which starts with a dot.
    return std::any_of(left_behind.begin(), left_behind.end(),
                       [&](const std::string& s) { return s.starts_with(prefix); });
  };
  EXPECT_TRUE(any("pos.db.portable-snapshot-"));
  EXPECT_TRUE(any(".cloud-backup-0193b7e2-0000-7000-8000-000000000001.enc.tmp-"));
  EXPECT_TRUE(any("cloud-backup-0193b7e2-0000-7000-8000-000000000001.enc"));
}

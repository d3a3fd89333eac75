// The data directory's database files: marker, rotation, removal, preserved
// copies, the temporary sweep, and the plaintext <-> image moves.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "db_crypto/db_files.hpp"
#include "helpers.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {
const EncryptionKey kKey{"0123456789abcdef0123456789abcdef"};
}

TEST(RecoveryMarker, FingerprintNamesTheImage) {
  TempDir dir;
  auto none = runtime_recovery_fingerprint(dir.path());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "VorthanePOS runtime recovery v1\nnone");
  EXPECT_EQ(none->size(), 36u);

  write_text(dir / "pos.db.enc", "abc");
  auto fp = runtime_recovery_fingerprint(dir.path());
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->size(), 96u);
  EXPECT_EQ(fp->substr(32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  ASSERT_TRUE(write_recovery_marker(dir.path()));
  EXPECT_EQ(read_text(dir / "pos.db.runtime-recovery"), *fp);
  EXPECT_EQ(file_mode(dir / "pos.db.runtime-recovery"), 0600u);
}

TEST(RuntimeDatabase, EncryptAndReadBack) {
  TempDir dir;
  // Without pos.db nothing is written, not even the marker.
  ASSERT_TRUE(encrypt_runtime_database(kKey, dir.path()));
  EXPECT_TRUE(listing(dir.path()).empty());
  ASSERT_TRUE(read_encrypted_database(kKey, dir.path()));
  EXPECT_TRUE(listing(dir.path()).empty());

  Bytes db(100000);
  for (size_t i = 0; i < db.size(); ++i) db[i] = uint8_t(i * 7);
  write_bytes(dir / "pos.db", db);
  ASSERT_TRUE(encrypt_runtime_database(kKey, dir.path()));
  EXPECT_EQ(*decrypt_with_secret(kKey.secret, read_bytes(dir / "pos.db.enc")), db);
  EXPECT_EQ(read_text(dir / "pos.db.runtime-recovery"), *runtime_recovery_fingerprint(dir.path()));
  EXPECT_EQ(file_mode(dir / "pos.db.enc"), 0600u);

  fs::remove(dir / "pos.db");
  std::string marker = read_text(dir / "pos.db.runtime-recovery");
  ASSERT_TRUE(read_encrypted_database(kKey, dir.path()));
  EXPECT_EQ(read_bytes(dir / "pos.db"), db);
  EXPECT_EQ(file_mode(dir / "pos.db"), 0600u);
  EXPECT_EQ(read_text(dir / "pos.db.runtime-recovery"), marker);  // untouched

  // A foreign image is refused and pos.db is left as it was.
  write_bytes(dir / "pos.db", as_bytes("current"));
  auto r = read_encrypted_database(EncryptionKey{"other"}, dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Decryption failed \xE2\x80\x94 wrong machine");
  EXPECT_EQ(read_text(dir / "pos.db"), "current");
}

TEST(RuntimeDatabase, RotationTakesTheFirstFreeName) {
  TempDir dir;
  auto none = rotate_encrypted_database(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  write_text(dir / "pos.db.enc", "image 3");
  write_text(dir / "pos.db.enc.bak", "image 1");
  write_text(dir / "pos.db.enc.bak.1", "image 2");
  auto p = rotate_encrypted_database(dir.path());
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(**p, dir / "pos.db.enc.bak.2");
  EXPECT_EQ(read_text(dir / "pos.db.enc.bak"), "image 1");
  EXPECT_EQ(read_text(dir / "pos.db.enc.bak.1"), "image 2");
  EXPECT_EQ(read_text(dir / "pos.db.enc.bak.2"), "image 3");
  EXPECT_EQ(read_text(dir / "pos.db.enc"), "image 3");
}

TEST(RuntimeDatabase, RemoveSkipsMissingFiles) {
  TempDir dir;
  EXPECT_TRUE(remove_runtime_database(dir.path()));
  write_text(dir / "pos.db", "x");
  write_text(dir / "pos.db.enc", "kept");
  EXPECT_TRUE(remove_runtime_database(dir.path()));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"pos.db.enc"});
  for (auto n : {"pos.db", "pos.db-wal", "pos.db-shm"}) write_text(dir / n, "x");
  EXPECT_TRUE(remove_runtime_database(dir.path()));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"pos.db.enc"});

  // A directory where pos.db should be cannot be unlinked: the failure names
  // it and the files before it stay removed.
  write_text(dir / "pos.db-wal", "x");
  fs::create_directory(dir / "pos.db");
  auto r = remove_runtime_database(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Remove runtime database file pos.db: ", 0), 0u) << r.error().message;
  EXPECT_FALSE(fs::exists(dir / "pos.db-wal"));
}

TEST(RuntimeDatabase, PreservedCopiesShareOneId) {
  TempDir dir;
  write_text(dir / "pos.db", "main");
  write_text(dir / "pos.db-wal", "log");
  write_text(dir / "pos.db-shm", "index");
  ASSERT_TRUE(preserve_encrypted_copies(kKey, dir.path()));
  std::regex set("pos\\.db\\.recovery-([0-9a-f-]{36})(-wal|-shm)?\\.enc");
  std::set<std::string> ids;
  std::map<std::string, std::string> content;
  for (auto& n : listing(dir.path())) {
    std::smatch m;
    if (!std::regex_match(n, m, set)) continue;
    ids.insert(m[1]);
    auto plain = decrypt_with_secret(kKey.secret, read_bytes(dir / n));
    ASSERT_TRUE(plain);
    content[m[2]] = std::string(plain->begin(), plain->end());
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(content, (std::map<std::string, std::string>{{"", "main"}, {"-wal", "log"}, {"-shm", "index"}}));
  EXPECT_TRUE(fs::exists(dir / "pos.db"));  // copies only
}

TEST(RuntimeDatabase, SweepRemovesOnlyTemporaryDatabases) {
  TempDir dir;
  for (auto n : {".pos.db.tmp-12-345", ".pos.db.tmp-12-345-wal", ".pos.db.tmp-12-345-shm", "pos.db",
                 ".pos.db.enc.tmp-1-2", "pos.db.tmp-1-2", "notes"})
    write_text(dir / n, "x");
  remove_temporary_databases(dir.path());
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{".pos.db.enc.tmp-1-2", "notes", "pos.db", "pos.db.tmp-1-2"}));
  remove_temporary_databases(dir / "missing");  // never fails
}

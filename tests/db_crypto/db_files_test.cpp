// The data directory's database files: marker, rotation, removal, preserved
// copies, the temporary sweep, and the plaintext <-> image moves.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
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

TEST(RuntimeDatabase, RotationNumbersCopiesInOrderAndKeepsOneOfEachImage) {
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

  // The same image again (a start refused over and over): the copy it has.
  p = rotate_encrypted_database(dir.path());
  ASSERT_TRUE(p);
  EXPECT_EQ(**p, dir / "pos.db.enc.bak.2");
  EXPECT_EQ(listing(dir.path()).size(), 4u);

  // Once older copies were pruned, a new one still comes after the newest.
  fs::remove(dir / "pos.db.enc.bak");
  fs::remove(dir / "pos.db.enc.bak.1");
  write_text(dir / "pos.db.enc", "image 4");
  p = rotate_encrypted_database(dir.path());
  ASSERT_TRUE(p);
  EXPECT_EQ(**p, dir / "pos.db.enc.bak.3");
  EXPECT_EQ(read_text(dir / "pos.db.enc.bak.3"), "image 4");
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

TEST(RuntimeDatabase, SweepRemovesEveryTemporaryOfTheDatabaseFiles) {
  TempDir dir;
  const std::string id = "0192b3c4-d5e6-7f80-9a1b-2c3d4e5f6071";
  // What kills during a start, a re-encryption, an exit or a restore leave:
  // temporaries of pos.db (with its journals), the image, the marker, a copy
  // of an earlier image and a recovery set.
  for (const std::string& n :
       std::vector<std::string>{".pos.db.tmp-12-345", ".pos.db.tmp-12-345-wal", ".pos.db.tmp-12-345-shm",
                                ".pos.db.enc.tmp-1-2", ".pos.db.runtime-recovery.tmp-3-4", ".pos.db.enc.bak.7.tmp-5-6",
                                ".pos.db.recovery-" + id + "-wal.enc.tmp-7-8"})
    write_text(dir / n, "x");
  // The files themselves, and names that are not temporaries of them.
  const std::vector<std::string> kept = {".notes.tmp-1-2", "notes",          "pos.db",
                                         "pos.db.enc",     "pos.db.enc.bak", "pos.db.recovery-" + id + ".enc",
                                         "pos.db.tmp-1-2"};
  for (const auto& n : kept) write_text(dir / n, "x");
  remove_temporary_databases(dir.path());
  EXPECT_EQ(listing(dir.path()), kept);
  remove_temporary_databases(dir / "missing");  // never fails
}

namespace {

// count images encrypted with key as copies of earlier images, numbered first..first+count-1.
void write_image_copies(const fs::path& dir, const EncryptionKey& key, uint64_t first, int count) {
  for (int i = 0; i < count; ++i) {
    uint64_t n = first + uint64_t(i);
    auto image = encrypt_with_secret(key.secret, as_bytes("image " + std::to_string(n)));
    ASSERT_TRUE(image);
    write_bytes(dir / (n ? "pos.db.enc.bak." + std::to_string(n) : std::string("pos.db.enc.bak")), *image);
  }
}

// A recovery set of the given UUID v7 text: its three files.
void write_recovery_set(const fs::path& dir, const EncryptionKey& key, const std::string& id) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto part = encrypt_with_secret(key.secret, as_bytes(id + suffix));
    ASSERT_TRUE(part);
    write_bytes(dir / ("pos.db.recovery-" + id + suffix + ".enc"), *part);
  }
}

std::string set_id(int n) {
  char id[64];
  std::snprintf(id, sizeof id, "0192b3c4-d5e6-7f80-9a1b-%012d", n);
  return id;
}

}  // namespace

TEST(PreservedCopies, EachKindKeepsItsNewestFewAndEveryCopyThatDoesNotOpen) {
  const EncryptionKey other{"another PC"};
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> left;
  };
  std::vector<Case> cases = {
      {"six copies and six sets of this PC",
       [&](const fs::path& d) {
         write_image_copies(d, kKey, 0, 6);
         for (int i = 1; i <= 6; ++i) write_recovery_set(d, kKey, set_id(i));
       },
       {"pos.db.enc.bak.3", "pos.db.enc.bak.4", "pos.db.enc.bak.5", "pos.db.recovery-" + set_id(4) + "-shm.enc",
        "pos.db.recovery-" + set_id(4) + "-wal.enc", "pos.db.recovery-" + set_id(4) + ".enc",
        "pos.db.recovery-" + set_id(5) + "-shm.enc", "pos.db.recovery-" + set_id(5) + "-wal.enc",
        "pos.db.recovery-" + set_id(5) + ".enc", "pos.db.recovery-" + set_id(6) + "-shm.enc",
        "pos.db.recovery-" + set_id(6) + "-wal.enc", "pos.db.recovery-" + set_id(6) + ".enc"}},
      // Copies another PC's key made are kept whatever their age (the disk
      // may have come from that PC); the newest that opens here is kept
      // however old it is.
      {"the newest copies are foreign",
       [&](const fs::path& d) {
         write_image_copies(d, kKey, 0, 3);
         write_image_copies(d, other, 3, 4);
       },
       {"pos.db.enc.bak.2", "pos.db.enc.bak.3", "pos.db.enc.bak.4", "pos.db.enc.bak.5", "pos.db.enc.bak.6"}},
      {"an old foreign copy among ours",
       [&](const fs::path& d) {
         write_image_copies(d, other, 0, 1);
         write_image_copies(d, kKey, 1, 5);
       },
       {"pos.db.enc.bak", "pos.db.enc.bak.3", "pos.db.enc.bak.4", "pos.db.enc.bak.5"}},
      // A set with one member that does not open is not a whole copy of ours.
      {"a set whose log does not open",
       [&](const fs::path& d) {
         for (int i = 1; i <= 4; ++i) write_recovery_set(d, kKey, set_id(i));
         write_text(d / ("pos.db.recovery-" + set_id(1) + "-wal.enc"), "torn");
       },
       {"pos.db.recovery-" + set_id(1) + "-shm.enc", "pos.db.recovery-" + set_id(1) + "-wal.enc",
        "pos.db.recovery-" + set_id(1) + ".enc", "pos.db.recovery-" + set_id(2) + "-shm.enc",
        "pos.db.recovery-" + set_id(2) + "-wal.enc", "pos.db.recovery-" + set_id(2) + ".enc",
        "pos.db.recovery-" + set_id(3) + "-shm.enc", "pos.db.recovery-" + set_id(3) + "-wal.enc",
        "pos.db.recovery-" + set_id(3) + ".enc", "pos.db.recovery-" + set_id(4) + "-shm.enc",
        "pos.db.recovery-" + set_id(4) + "-wal.enc", "pos.db.recovery-" + set_id(4) + ".enc"}},
      {"no more than are kept",
       [&](const fs::path& d) { write_image_copies(d, other, 0, 3); },
       {"pos.db.enc.bak", "pos.db.enc.bak.1", "pos.db.enc.bak.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir.path());
    write_text(dir / "pos.db.enc", "live");
    prune_preserved_copies(kKey, dir.path());
    auto left = listing(dir.path());
    left.erase(std::find(left.begin(), left.end(), "pos.db.enc"));
    EXPECT_EQ(left, c.left);
  }
}

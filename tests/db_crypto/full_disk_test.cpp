// Start-up recovery on a data directory whose disk is nearly full, on a small
// tmpfs mounted in this program's own mount namespace: a start that lacks the
// room for its copies says so with the room it needs and adds nothing, every
// later start says the same, and the first start given the room succeeds; a
// start that fails midway takes back its own copies. And a restore refused
// for room says the disk is full.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "db_crypto/db_files.hpp"
#include "db_crypto/disk_room.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/restore.hpp"
#include "shop_db.hpp"
#include "support/other_drive.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {

const EncryptionKey kKey{"5b0e7a3c9d1f4e2a8b6c0d3e7f1a2b4c"};

// The bytes of every file in dir, by name.
std::map<std::string, Bytes> contents(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& name : listing(dir)) out[name] = read_bytes(dir / name);
  return out;
}

std::vector<std::string> names(const std::map<std::string, Bytes>& files) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : files) out.push_back(name);
  return out;
}

uint64_t free_bytes(const fs::path& dir) { return free_disk_bytes(dir).value(); }

// A shop that crashed while running: its image and the marker naming it,
// and the plaintext with 200 more rows still in its journal; about 2.5 MB.
void make_crashed_shop(const fs::path& dir) {
  const fs::path staging = dir / "staging";
  fs::create_directory(staging);
  {
    auto db = open_create(staging / "pos.db");
    exec(db.get(),
         "PRAGMA journal_mode=WAL; CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT);"
         "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
         "INSERT INTO items(name) SELECT printf('%.1000c', 'x') FROM n;"
         "PRAGMA wal_checkpoint(TRUNCATE);");
  }
  write_bytes(dir / "pos.db.enc", *encrypt_with_secret(kKey.secret, read_bytes(staging / "pos.db")));
  ASSERT_TRUE(write_recovery_marker(dir));
  auto db = open_create(staging / "pos.db");
  exec(db.get(),
       "PRAGMA wal_autocheckpoint=0;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
       "INSERT INTO items(name) SELECT printf('%.1000c', 'y') FROM n;");
  // The files as a crash leaves them: taken while the connection is open.
  for (auto n : {"pos.db", "pos.db-wal", "pos.db-shm"}) fs::copy_file(staging / n, dir / n);
  db.reset();
  fs::remove_all(staging);
}

}  // namespace

TEST(FullDisk, AStartWithoutRoomSaysSoAddsNothingAndTheFirstStartWithRoomSucceeds) {
  SmallDrive drive(48ull << 20);
  if (drive.path().empty()) GTEST_SKIP() << "could not " << drive.refusal();
  const fs::path data = drive.path() / "data";
  fs::create_directory(data);
  make_crashed_shop(data);
  ASSERT_GT(fs::file_size(data / "pos.db-wal"), 100'000u);
  const uint64_t database = fs::file_size(data / "pos.db") + fs::file_size(data / "pos.db-wal");
  const long items = 2700;

  // Room for twice the database: not enough for the candidate, the copies of
  // the plaintext and of the image and the new image.
  const fs::path filler = drive.path() / "filler";
  {
    const uint64_t keep_free = 2 * database;
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 16, 'f');
    while (free_bytes(drive.path()) > keep_free + block.size())
      out.write(block.data(), std::streamsize(block.size())), out.flush();
  }
  const auto before = contents(data);
  const std::regex no_room(
      "Database recovery required\\. Preserved the original encrypted database file\\. Cause: Not enough free disk "
      "space: ([0-9]+) bytes are needed and ([0-9]+) are free");
  for (int start = 1; start <= 4; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const uint64_t free_then = free_bytes(data);
    std::ostringstream err;
    auto warning = recover_runtime_database(data, kKey, err);
    ASSERT_TRUE(warning);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*warning, m, no_room)) << *warning;
    const uint64_t needed = std::stoull(m[1]), free = std::stoull(m[2]);
    EXPECT_EQ(free, free_then);
    EXPECT_GT(needed, free);
    EXPECT_GE(needed, 3 * database) << "the candidate, the copies and the new image";
    EXPECT_EQ(names(contents(data)), names(before)) << "no copy added";
    EXPECT_TRUE(contents(data) == before) << "every file as found";
    EXPECT_EQ(free_bytes(data), free_then);
  }

  // The room the warning named is made: the next start succeeds.
  fs::remove(filler);
  std::ostringstream err;
  auto warning = recover_runtime_database(data, kKey, err);
  ASSERT_FALSE(warning) << *warning;
  EXPECT_EQ(item_count(data / "pos.db"), items);
  auto plain = decrypt_with_secret(kKey.secret, read_bytes(data / "pos.db.enc"));
  ASSERT_TRUE(plain);
  write_bytes(drive.path() / "check.db", *plain);
  EXPECT_EQ(item_count(drive.path() / "check.db"), items);
}

// A restore refused for room names the disk and the room it needs.
TEST(FullDisk, ARestoreWithoutRoomSaysTheDiskIsFull) {
  SmallDrive drive(8ull << 20);
  if (drive.path().empty()) GTEST_SKIP() << "could not " << drive.refusal();
  TempDir elsewhere;
  const fs::path backup = elsewhere / "shop.vorthane-backup";
  write_bytes(backup, Bytes(6 << 20, 0x5a));
  auto r = check_restore_room(backup, drive.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, not_enough_space_text(12 << 20, free_bytes(drive.path())));
}

// A start that had the room but failed writing its new image (here a file
// size limit stops it) leaves the database files as found and takes back
// the copies it made of them, keeping the one copy of the image that every
// refused start keeps.
TEST(FullDisk, AStartThatFailsMidwayTakesBackTheCopiesItMade) {
  TempDir data;
  make_crashed_shop(data.path());
  const auto before = contents(data.path());
  // Every copy but the new image (the folded-in database and its seal) fits.
  const uint64_t limit = checkpointed_bytes(data.path()).size() + 20;
  ASSERT_GT(limit, fs::file_size(data.path() / "pos.db.enc"));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit r{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &r);
    std::ostringstream err;
    auto warning = recover_runtime_database(data.path(), kKey, err);
    ::_exit(warning && warning->find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the start did not fail writing its new image";
  auto after = contents(data.path());
  ASSERT_TRUE(after.contains("pos.db.enc.bak"));
  EXPECT_EQ(after["pos.db.enc.bak"], before.at("pos.db.enc"));
  after.erase("pos.db.enc.bak");
  EXPECT_EQ(names(after), names(before)) << "no recovery set is left";
  EXPECT_TRUE(after == before) << "every file as found";
}

// The store's start-up on its data directory: options, the private
// directory and its lock, the sweeps, the snapshot key file and the refusal
// of a needed recovery.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db_crypto/backup_key_file.hpp"
#include "store_service/server/options.hpp"
#include "store_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
void touch(const fs::path& p, const std::string& text = "x") {
  ASSERT_TRUE(write_file_durably(p, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}
}  // namespace

TEST(StoreOptions, ValuesAndFlags) {
  std::vector<std::string> args{"prog",
                                "--store-listen",
                                "--store-listen=127.0.0.1:1",
                                "--store-listen=0.0.0.0:2",
                                "--store-listenx=3",
                                "--store-backup-dir=",
                                "--store-adopt-local=yes"};
  EXPECT_EQ(find_option_value(args, kOptListen), "127.0.0.1:1");  // the first one counts
  EXPECT_EQ(find_option_value(args, kOptBackupDir), "");          // present and empty
  EXPECT_EQ(find_option_value(args, kOptDataDir), std::nullopt);
  EXPECT_FALSE(has_flag(args, kOptAdoptLocal));  // "=yes" is not the flag
  args.push_back("--store-adopt-local");
  EXPECT_TRUE(has_flag(args, kOptAdoptLocal));
}

TEST(StoreStartup, RefusesBadOptionsBeforeTouchingAnything) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"p"}, "Supply --store-data-dir=/absolute/private/store/directory"},
      {{"p", "--store-data-dir"}, "Supply --store-data-dir=/absolute/private/store/directory"},
      {{"p", "--store-data-dir="}, "Store data directory must be absolute"},
      {{"p", "--store-data-dir=relative/dir"}, "Store data directory must be absolute"},
      {{"p", "--store-data-dir=" + (tmp / "d").string(), "--store-listen=localhost:43200"},
       "Invalid store listen address"},
      {{"p", "--store-data-dir=" + (tmp / "d").string(), "--store-listen=127.0.0.1"}, "Invalid store listen address"},
  };
  for (const auto& c : cases) {
    auto r = prepare_store_directory(c.args);
    ASSERT_FALSE(r) << c.args.back();
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_FALSE(fs::exists(tmp / "d"));
}

TEST(StoreStartup, PrivateDirectoryOneStoreAndAFreshDatabase) {
  TempDir tmp;
  fs::path dir = tmp / "nested" / "store";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  auto first = prepare_store_directory(
      {"p", "--store-data-dir=" + dir.string(), "--store-listen=127.0.0.1:1", "--store-listen=0.0.0.0:2"});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(first->listen.port, 1);
  EXPECT_EQ(fs::file_size(dir / "pos.db"), 0u);  // a new store: empty, the run migrates it
  auto second = prepare_store_directory({"p", "--store-data-dir=" + dir.string()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Another store service already owns this database");
}

TEST(StoreStartup, SweepsTemporariesButNothingElse) {
  TempDir tmp;
  fs::path dir = tmp / "store";
  fs::create_directories(dir);
  for (const char* n :
       {".pos.db.tmp-", ".pos.db.tmp-41-77", "pos.db.portable-snapshot-0193b7e2.tmp",
        ".pos.db.portable-snapshot-0193b7e2.tmp.tmp-12-34", "pos.db.tmp-keep", "xpos.db.portable-snapshot-1"})
    touch(dir / n);
  ASSERT_TRUE(prepare_store_directory(store_args(dir)));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"pos.db", "pos.db.runtime-recovery", "pos.db.tmp-keep", "store.lock",
                                            "xpos.db.portable-snapshot-1"}));
}

TEST(StoreStartup, BackupKeyFileFromAPassphraseFile) {
  TempDir tmp;
  fs::path dir = tmp / "store";
  touch(tmp / "pass", "correct horse\r\n");
  {
    auto r = prepare_store_directory(store_args(dir, {"--store-backup-passphrase-file=" + (tmp / "pass").string()}));
    ASSERT_TRUE(r) << r.error().message;
  }
  auto m = read_backup_key_file(dir / kBackupKeyFile, machine_uid());
  ASSERT_TRUE(m) << m.error().message;
  // The line end is not part of the passphrase.
  EXPECT_EQ(m->key, *derive_backup_key("correct horse", m->salt));
  EXPECT_EQ(mode_of(dir / kBackupKeyFile), 0600u);
  // Present: the option is ignored, the named file not even read.
  auto before = read_whole_file(dir / kBackupKeyFile);
  auto again =
      prepare_store_directory(store_args(dir, {"--store-backup-passphrase-file=" + (tmp / "missing").string()}));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*read_whole_file(dir / kBackupKeyFile), *before);

  fs::path other = tmp / "other";
  touch(tmp / "short", "ab\n");
  EXPECT_EQ(prepare_store_directory(store_args(other, {"--store-backup-passphrase-file=" + (tmp / "short").string()}))
                .error()
                .message,
            "The backup recovery password must be at least 3 characters");
  EXPECT_FALSE(fs::exists(other / kBackupKeyFile));
  EXPECT_EQ(prepare_store_directory(
                store_args(tmp / "third", {"--store-backup-passphrase-file=" + (tmp / "missing").string()}))
                .error()
                .message,
            "Read backup recovery password: No such file or directory");
}

TEST(StoreStartup, ANeededRecoveryRefusesTheStartAndTouchesNothing) {
  TempDir tmp;
  fs::path dir = tmp / "store";
  fs::create_directories(dir);
  // An image this machine cannot open.
  auto image = encrypt_with_secret("another machine", std::vector<uint8_t>(100, 7));
  ASSERT_TRUE(write_new_file(dir / "pos.db.enc", *image));
  auto r = prepare_store_directory(store_args(dir));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Database recovery required. Preserved ")) << r.error().message;
  EXPECT_NE(r.error().message.find(". Cause: Decryption failed"), std::string::npos) << r.error().message;
  EXPECT_EQ(*read_whole_file(dir / "pos.db.enc"), *image);
  EXPECT_FALSE(fs::exists(dir / "pos.db"));
}

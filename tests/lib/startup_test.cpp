// The start-up sequence on fixture data directories.
#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

#include <fstream>

#include "common/db_lock.hpp"
#include "common/durable_write.hpp"
#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "lib/lan_sync_runtime.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/startup_warning.hpp"
#include "diagnostics/spool.hpp"
#include "lib/app_setup.hpp"
#include "lib/desktop.hpp"
#include "frontend_transaction/frontend_transaction.hpp"
#include "store_client/register_client.hpp"
#include "lib/setup_states.hpp"
#include "migrations/migrations.hpp"
#include "pos_auth/grant.hpp"
#include "support/temp_dir.hpp"
#include "startup_fixture.hpp"

namespace vpos {
namespace {

namespace fs = std::filesystem;

// The result of stat is not checked. For a missing path st keeps its zero fill and the function
// returns 0, which equals neither 0700 nor 0600, so the expectations below fail instead of reading
// garbage.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so a directory's 040700 compares as plain 0700.
  return st.st_mode & 0777;
}

using Startup = StartupFixture;

TEST_F(Startup, FreshInstallStopsWhileTheRoleIsNotChosen) {
  auto r = run_startup(states, options, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->end, StartupEnd::RoleNotChosen);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_FALSE(fs::exists(dir / "store.lock"));
  EXPECT_FALSE(fs::exists(dir / "pos.db"));
  // Comparing whole vectors fixes the order of the task names as well as their number.
  EXPECT_EQ(r->tasks, (std::vector<std::string>{"abandoned_transaction_watchdog", "upload_pending_reports"}));
  // States 1 to 10 exist on every role; the store lock only on a standalone PC.
  EXPECT_TRUE(states.has<StartupWarning>() && states.has<EncryptionKey>() && states.has<DbLock>() &&
              states.has<FrontendTransactionState>() && states.has<DataAccessGrant>() && states.has<LanSyncRuntime>() &&
              states.has<Runtime>() && states.has<StoreSetupRuntime>() && states.has<PairingLock>() &&
              states.has<RegisterClient>());
  EXPECT_FALSE(states.has<StoreLock>());
  std::string log = slurp(dir / "logs" / "vorthanepos.log");
  EXPECT_NE(log.find("[app_lib][info] VorthanePOS starting (version 1.6.0)"), std::string::npos) << log;
}

TEST_F(Startup, StandalonePcOpensItsDatabaseAndStartsEveryTask) {
  // Sealed with this machine's id, so start-up can open it. The recovery test seals with another
  // id and ends in RecoveryRequired.
  make_sealed_database(machine_uid());
  auto r = run_startup(states, options, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->end, StartupEnd::Standalone);
  // Start-up changes the working directory of the whole process, so relative paths used after this
  // call resolve inside the data directory.
  EXPECT_EQ(fs::current_path(), dir);
  EXPECT_TRUE(fs::exists(dir / "pos.db"));
  EXPECT_TRUE(states.has<StoreLock>());
  EXPECT_EQ(r->tasks.size(), 6u);
  EXPECT_NE(slurp(dir / "logs" / "vorthanepos.log").find("Database migrations complete"), std::string::npos);
  EXPECT_FALSE(states.try_get<StartupWarning>()->get());
}

TEST_F(Startup, SecondInstanceCannotTakeTheStoreLock) {
  make_sealed_database(machine_uid());
  // The lock is taken in this same process, so it must also exclude a second taker within one
  // process. It has to stay in scope until the last check of the test.
  auto first = take_store_lock(dir);
  ASSERT_TRUE(first);
  auto r = run_startup(states, options, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Another process owns this store database");
  // Start-up must ask for the lock before it unseals anything; with the order reversed, pos.db
  // would already exist here.
  EXPECT_FALSE(fs::exists(dir / "pos.db")) << "the second instance must not touch the database";
  // The first holder keeps its lock.
  EXPECT_FALSE(take_store_lock(dir));
}

TEST_F(Startup, RequiredRecoveryRecordsTheWarningAndStopsBeforeMigrations) {
  make_sealed_database("another machine");
  auto r = run_startup(states, options, nullptr);
  // Required recovery is a successful result with its own end value, not an error. The explanation
  // travels through the StartupWarning state.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->end, StartupEnd::RecoveryRequired);
  auto warning = states.try_get<StartupWarning>()->get();
  ASSERT_TRUE(warning);
  EXPECT_TRUE(warning->starts_with("Database recovery required")) << *warning;
  // This is the line the standalone test expects in the log; its absence shows that start-up
  // stopped before the migrations finished.
  EXPECT_EQ(slurp(dir / "logs" / "vorthanepos.log").find("Database migrations complete"), std::string::npos);
  EXPECT_EQ(r->tasks.size(), 2u);
}

TEST_F(Startup, LeftoverSnapshotsAreRemovedOnlyUnderTheStoreLock) {
  make_sealed_database(machine_uid());
  // What a backup, a restore or a cloud transfer killed midway leaves, and
  // the temporaries of those files cut short before their rename.
  const std::vector<std::string> leftovers = {
      "pos.db.portable-snapshot-0193b7e2.tmp-41-77",
      "pos.db.restore-tmp-41",
      "pos.db.restore-tmp-41-wal",
      ".pos.db.restore-enc-41.tmp.tmp-41-77",
      "cloud-backup-0193b7e2-0000-7000-8000-000000000001.enc",
      ".cloud-backup-0193b7e2-0000-7000-8000-000000000001.enc.tmp-41-77",
      "cloud-restore-0193b7e2-0000-7000-8000-000000000002.enc",
  };
  // Files under final names, and names that only look alike.
  const std::vector<std::string> kept = {"xpos.db.portable-snapshot-1", "cloud-backup-notes.txt",
                                         "xcloud-restore-1.enc", "pos.db.recovery-0193b7e2.enc",
                                         ".store-backup-key.enc.tmp-41-77"};
  // The temporary stream closes at the end of the statement, so the content is on disk before
  // start-up looks at the directory.
  for (auto& n : leftovers) std::ofstream(dir / n) << "plaintext or ciphertext";
  for (auto& n : kept) std::ofstream(dir / n) << "kept";
  {
    // Another instance running a backup holds the lock: its files stay.
    auto held = take_store_lock(dir);
    // The lock lasts until the end of this block. It must be released there, or the second run
    // below would be refused as this one is.
    ASSERT_TRUE(held);
    // A registry of its own keeps the refused run from leaving anything in states, which the
    // successful run uses.
    StateRegistry second;
    register_initial_states(second, machine_uid());
    EXPECT_FALSE(run_startup(second, options, nullptr));
    for (auto& n : leftovers) EXPECT_TRUE(fs::exists(dir / n)) << n;
  }
  auto r = run_startup(states, options, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  for (auto& n : leftovers) EXPECT_FALSE(fs::exists(dir / n)) << n;
  // Comparing the content, not just the existence, also catches a file that was emptied or
  // rewritten.
  for (auto& n : kept) EXPECT_EQ(slurp(dir / n), "kept") << n;
}

TEST_F(Startup, LogFileKeepsOnlyTheCurrentFileWithinItsLimit) {
  fs::path logs = home_.path() / "logs";
  ASSERT_TRUE(install_log_facility(logs));
  auto log = logger("app_lib::db_crypto");
  // A line takes over 70 bytes with its prefix, so 2000 of them come to more than 140,000, several
  // times the limit checked below. The file must therefore have been cut or replaced along the
  // way.
  for (int i = 0; i < 2000; ++i) log->info("line {} of a long run", i);
  log->debug("below the level");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(logs)) names.push_back(e.path().filename().string());
  // The exact list shows that no older log file is left beside the current one.
  EXPECT_EQ(names, std::vector<std::string>{"vorthanepos.log"});
  std::string text = slurp(logs / "vorthanepos.log");
  EXPECT_LE(text.size(), 40000u);
  // The newest line must survive, and must reach the file without an explicit flush.
  EXPECT_NE(text.find("[app_lib::db_crypto][info] line 1999 of a long run"), std::string::npos);
  EXPECT_EQ(text.find("below the level"), std::string::npos);
  EXPECT_EQ(text.substr(0, 1), "[");
  // With "[" at offset 0 and "Z]" at 24, the stamp itself has 23 characters.
  EXPECT_EQ(text.substr(24, 2), "Z]") << "UTC time stamps";
}

RegisterConnectionCodec accepting_codec() {
  RegisterConnectionCodec c = default_register_codec();
  // The connections here carry no real certificate: no client is built.
  c.build_client = [](const RegisterConnection&) -> Result<std::shared_ptr<StoreHttpsClient>> {
    // A null pointer inside a successful Result: the import goes on, but a test using this codec
    // must not call the client.
    return std::shared_ptr<StoreHttpsClient>();
  };
  return c;
}

// Keep the member order and the lack of spaces: the import test compares this text byte for byte
// with the encoder's output. The insert(1, ...) calls rely on the brace being at index 0.
const char* kConnection =
    R"({"storeId":"s1","registerId":"r1","deviceId":"d1","credential":"c","certificatePem":"-----BEGIN CERTIFICATE-----","endpoint":"127.0.0.1:43200"})";

TEST_F(Startup, ImportedRegisterConnectionIsStoredEncryptedAndTheRegisterPathFollows) {
  fs::path file = home_.path() / "register.json";
  std::ofstream(file) << kConnection;
  // The first option wins. Had the second been read, its missing file would have stopped start-up.
  options.args = {"vorthanepos", "--store-register-config=" + file.string(), "--store-register-config=/nonexistent"};
  options.codec = accepting_codec();
  auto r = run_startup(states, options, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->end, StartupEnd::RegisterPc);
  fs::path saved = dir / "store-register.enc";
  EXPECT_EQ(mode_of(saved), 0600u);
  std::string sealed = slurp(saved);
  auto plain = decrypt_with_secret(machine_uid(), reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size());
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), kConnection);
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().find(".tmp") != std::string::npos) << e.path();
  const auto& loaded = states.try_get<RegisterClient>()->connection;
  ASSERT_TRUE(loaded);
  EXPECT_EQ(encode_register_connection(*loaded), kConnection);

  // The same import again stops start-up and leaves the saved file as it was.
  StateRegistry again;
  // A fresh registry knows nothing of the first import, so the refusal must come from the saved
  // file on disk.
  register_initial_states(again, machine_uid());
  auto second = run_startup(again, options, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Register already configured; preserve its identity and pending requests");
  EXPECT_EQ(slurp(saved), sealed);
}

TEST_F(Startup, RegisterConnectionFailures) {
  struct Case {
    const char* what;
    std::string content;  // of the import file; empty string means an empty file
    bool accept_client;
    const char* error;
  } cases[] = {
      {"empty file is treated as encrypted", "", true, "Invalid encrypted file"},
      {"not a connection", R"({"storeId":"s1"})", true, "Invalid register connection file"},
      {"a seventh member", std::string(kConnection).insert(1, R"("name":"Till 2",)"), true,
       "Invalid register connection file"},
      {"a store named by host", std::regex_replace(std::string(kConnection), std::regex("127.0.0.1"), "till.local"),
       false, "Store endpoint must be an IP address and port"},
      {"no usable certificate", kConnection, false, "Store certificate is not a usable PEM certificate"},
  };
  for (const Case& c : cases) {
    testing::TempDir h;
    // A separate data directory per case, so no case can meet a register file saved by another.
    // The final 1 replaces the value already set.
    setenv("XDG_DATA_HOME", (h.path() / "data").c_str(), 1);
    fs::path file = h.path() / "register.json";
    std::ofstream(file) << c.content;
    StateRegistry s;
    register_initial_states(s, machine_uid());
    options.args = {"--store-register-config=" + file.string()};
    // Content errors run with the accepting codec, so the certificate cannot be their cause. The
    // endpoint and certificate errors need the default one.
    options.codec = c.accept_client ? accepting_codec() : default_register_codec();
    auto r = run_startup(s, options, nullptr);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    EXPECT_FALSE(fs::exists(h.path() / "data" / "com.vorthanetech.vorthanepos" / "store-register.enc")) << c.what;
  }
  // A missing import file.
  options.args = {"--store-register-config=" + (home_.path() / "missing.json").string()};
  auto r = run_startup(states, options, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Read register connection: ")) << r.error().message;
}

TEST_F(Startup, CorruptSavedRegisterConnectionStopsStartup) {
  fs::create_directories(dir);
  // An empty file fails as "Invalid encrypted file"; 64 bytes get past that check and fail in
  // decryption itself.
  std::ofstream(dir / "store-register.enc") << std::string(64, 'x');
  auto r = run_startup(states, options, nullptr);
  ASSERT_FALSE(r);
  // The escaped bytes are a UTF-8 em dash. Damaged content gives the same message as a file from
  // another machine.
  EXPECT_EQ(r.error().message, "Decryption failed \xE2\x80\x94 wrong machine");

  // A saved record with a member too many is no register connection.
  std::string seven = std::string(kConnection).insert(1, R"("name":"Till 2",)");
  // Sealed with the right id, so decryption succeeds and the refusal comes from checking the
  // members.
  auto sealed = encrypt_with_secret(machine_uid(), reinterpret_cast<const uint8_t*>(seven.data()), seven.size());
  ASSERT_TRUE(sealed);
  fs::remove(dir / "store-register.enc");
  ASSERT_TRUE(create_store_file(dir / "store-register.enc", *sealed));
  StateRegistry again;
  register_initial_states(again, machine_uid());
  options.codec = accepting_codec();
  auto second = run_startup(again, options, nullptr);
  ASSERT_FALSE(second);
  // The same seven members in an import file give "Invalid register connection file"; the wording
  // tells the two sources apart.
  EXPECT_EQ(second.error().message, "Invalid saved register connection");
}

}  // namespace
}  // namespace vpos

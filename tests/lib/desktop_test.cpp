// The desktop entry point and its managed state.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/db_lock.hpp"
#include "lib/desktop.hpp"
#include "lib/lan_sync_runtime.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/startup_warning.hpp"
#include "frontend_transaction/frontend_transaction.hpp"
#include "store_client/register_client.hpp"
#include "pos_auth/grant.hpp"
#include "support/temp_dir.hpp"

// Starts the built program as a child process to see which command lines it refuses, then calls
// start-up helpers in-process to check the option test, the machine identifier and the registered
// states. run_program carries the process tests: it gives the child a home and an environment of
// its own and returns its exit status with its error output. The remaining tests need no child and
// work on temporary files or a fresh StateRegistry.
extern char** environ;

namespace vpos {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string err;
};

// Runs the real program with a private HOME and a display that does not
// exist, so a start that is not refused ends at the window.
Outcome run_program(const std::vector<std::string>& args, const fs::path& home) {
  std::string bin = std::string(VORTHANE_BINARY_DIR) + "/bin/vorthanepos";
  // Placed beside the home rather than in it, so that a caller can still require the home to be
  // empty afterwards.
  fs::path err_file = home.parent_path() / (home.filename().string() + ".stderr");
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once argv_s is complete; adding a string later could move the strings and
  // leave these dangling. The list ends in a null pointer, as posix_spawn needs.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s{"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(), "DISPLAY=:31999",
                                 "WAYLAND_DISPLAY=", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {-1, "spawn failed"};
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(err_file);
  std::string err((std::istreambuf_iterator<char>(in)), {});
  fs::remove(err_file);
  // A child ended by a signal has no exit status and is reported as -1, the same value as a failed
  // spawn.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

// The third row puts the refused option after an accepted one. In the fourth, "--store-server=x"
// is no exact match, so the refusal comes from the last argument.
TEST(EntryPoint, RefusesTheStoreServerOptionsAnywhereWithoutTouchingFiles) {
  const std::vector<std::vector<std::string>> refused = {
      {"--store-server"},
      {"--store-component-info"},
      {"--locale=ar", "--store-server"},
      {"--store-server=x", "--automation", "--store-component-info"},
  };
  for (const auto& args : refused) {
    testing::TempDir home;
    Outcome o = run_program(args, home.path());
    EXPECT_EQ(o.status, 1) << args.back();
    EXPECT_EQ(o.err, "Use the separately installed Vorthane store-server component\n");
    EXPECT_TRUE(fs::is_empty(home.path())) << "a refused start must not create files";
  }
}

TEST(EntryPoint, OptionsThatOnlyBeginWithARefusedNameStartNormally) {
  // Near misses: a value attached with "=", a longer name and a single dash.
  for (std::string arg : {"--store-server=x", "--store-component-info=1", "--store-servers", "-store-server"}) {
    testing::TempDir home;
    Outcome o = run_program({arg}, home.path());
    // Not refused: the program goes on to open its window, which fails here
    // only for want of a display.
    EXPECT_EQ(o.err.find("store-server component"), std::string::npos) << arg;
    // Status 1 belongs to the refusal, so a missing display has to end the program with a
    // different one.
    EXPECT_NE(o.status, 1) << arg;
  }
}

TEST(EntryPoint, RefusalTestMatchesExactArgumentsIncludingTheProgramPath) {
  std::string a0 = "--store-server", a1 = "x";
  char* args[] = {a0.data(), a1.data()};
  // The first element is compared like the others, although it normally holds the program path.
  EXPECT_TRUE(has_refused_option(args));
  std::string b0 = "prog", b1 = "--STORE-SERVER";
  char* other[] = {b0.data(), b1.data()};
  EXPECT_FALSE(has_refused_option(other));
}

TEST(MachineIdentifier, FirstReadableFileTrimmedOrEmpty) {
  testing::TempDir dir;
  fs::path a = dir / "a", b = dir / "b", missing = dir / "missing";
  std::ofstream(b) << "  0123456789abcdef0123456789abcdef\n\n";
  // A missing file is passed over for the next in the list, and white space is cut from both ends.
  EXPECT_EQ(read_machine_id({missing, b}), "0123456789abcdef0123456789abcdef");
  std::ofstream(a) << "first\n";
  EXPECT_EQ(read_machine_id({a, b}), "first");
  // A directory in place of the file cannot be read as one.
  fs::create_directory(dir / "isdir");
  EXPECT_EQ(read_machine_id({dir / "isdir", b}), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(read_machine_id({missing, dir / "isdir"}), "");
}

TEST(ManagedState, InitialStatesWithAnUnreadableMachineIdentifier) {
  testing::TempDir dir;
  StateRegistry states;
  register_initial_states(states, read_machine_id({dir / "none", dir / "neither"}));
  // The asserts stop the test before a null pointer is followed; a failed read must still leave
  // these states registered.
  ASSERT_NE(states.try_get<EncryptionKey>(), nullptr);
  EXPECT_EQ(states.try_get<EncryptionKey>()->secret, "");
  ASSERT_NE(states.try_get<StartupWarning>(), nullptr);
  EXPECT_FALSE(states.try_get<StartupWarning>()->get());
  EXPECT_NE(states.try_get<DbLock>(), nullptr);
  EXPECT_NE(states.try_get<FrontendTransactionState>(), nullptr);
  ASSERT_NE(states.try_get<DataAccessGrant>(), nullptr);
  EXPECT_FALSE(states.try_get<DataAccessGrant>()->session);
  EXPECT_EQ(states.try_get<DataAccessGrant>()->generation, 0u);
  ASSERT_NE(states.try_get<LanSyncRuntime>(), nullptr);
  EXPECT_EQ(states.try_get<LanSyncRuntime>()->discovery_daemon, nullptr);
}

// The registry holds one object per type: manage and emplace return false when the type is taken
// and leave the first object in place. A type that was not registered gives a null pointer.
TEST(ManagedState, FirstRegistrationWins) {
  StateRegistry states;
  EXPECT_TRUE(states.manage(std::make_shared<EncryptionKey>(EncryptionKey{"first"})));
  EXPECT_FALSE(states.manage(std::make_shared<EncryptionKey>(EncryptionKey{"second"})));
  EXPECT_FALSE(states.emplace<EncryptionKey>());
  EXPECT_EQ(states.try_get<EncryptionKey>()->secret, "first");
  EXPECT_EQ(states.try_get<StartupWarning>(), nullptr);
}

}  // namespace
}  // namespace vpos

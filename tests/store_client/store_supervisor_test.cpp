// The program's own store supervisor, as a main PC without a systemd user
// manager runs it: the real desktop program started with its supervisor
// option runs the build's installed store component, restarts it after it
// is killed, is found again by the next start, and stays away from a
// directory whose store.lock another store holds.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/app_configuration.hpp"
#include "package_fixture.hpp"
#include "store_client/component_package.hpp"
#include "store_client/store_supervisor.hpp"
#include "support/eventually.hpp"

namespace vpos {
namespace {

namespace fs = std::filesystem;

const fs::path kDesktop = fs::path(VORTHANE_BINARY_DIR) / "bin" / "vorthanepos";

std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> words;
  for (std::string w; std::getline(in, w, '\0');) words.push_back(w);
  return words;
}

// Live (not zombie) processes whose command line satisfies match.
std::vector<pid_t> processes(const std::function<bool(const std::vector<std::string>&)>& match) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto words = command_line(pid);
    if (!words.empty() && match(words)) found.push_back(pid);
  }
  return found;
}

// A busy machine starts the store slowly; polling /proc is the only view of
// processes that are not this test's children, so it polls every 50 ms.
bool eventually(const std::function<bool()>& done) {
  return vpos::testing::eventually(done, std::chrono::minutes(2), std::chrono::milliseconds(50));
}

// A loopback port nothing listens on now, for the store to take.
uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    ADD_FAILURE() << "no free loopback port: " << std::strerror(errno);
  ::close(s);
  return ntohs(a.sin_port);
}

class StoreSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir);
    auto installed = unpack_store_component(fs::path(VORTHANE_BINARY_DIR) / "bin" / "store-component", dir,
                                            build_target(), *updater_public_key());
    ASSERT_TRUE(installed) << installed.error().message;
    executable = *installed;
  }
  void TearDown() override {
    for (pid_t p : supervisors()) ::kill(p, SIGTERM);
    eventually([&] { return supervisors().empty() && stores().empty(); });
    for (pid_t p : stores()) ::kill(p, SIGKILL);
  }

  std::vector<pid_t> supervisors() {
    return processes(
        [&](const auto& w) { return w.size() > 2 && w[1] == kStoreSupervisorOption && w[2] == dir.string(); });
  }
  std::vector<pid_t> stores() {
    return processes([&](const auto& w) { return w[0] == executable.string() && w.size() > 2 && w[2] == data_arg(); });
  }
  std::string data_arg() const { return "--store-data-dir=" + dir.string(); }
  Result<SupervisorStart> start() {
    return ensure_store_supervised(kDesktop, dir, executable,
                                   {"--store-server", data_arg(), "--store-listen=127.0.0.1:" + std::to_string(port)});
  }
  std::string log() const { return testing::slurp(dir / "store-service.log"); }

  testing::TempDir work_;
  fs::path dir = work_.path() / "data";
  fs::path executable;
  uint16_t port = free_port();
};

TEST_F(StoreSupervisorTest, StartsRestartsAfterAKillAndIsFoundAgain) {
  auto first = start();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, SupervisorStart::started);
  ASSERT_TRUE(eventually([&] { return stores().size() == 1 && store_lock_held(dir); })) << log();
  ASSERT_EQ(supervisors().size(), 1u);
  const pid_t store = stores()[0];

  // The next start of the desktop finds it and starts nothing.
  auto again = start();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, SupervisorStart::already_supervised);
  EXPECT_EQ(supervisors().size(), 1u);
  EXPECT_EQ(stores(), std::vector<pid_t>{store});

  // A store that dies is started again after the pause.
  const auto killed = std::chrono::steady_clock::now();
  ::kill(store, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    auto now = stores();
    return now.size() == 1 && now[0] != store && store_lock_held(dir);
  })) << log();
  EXPECT_GE(std::chrono::steady_clock::now() - killed, kStoreRestartPause - std::chrono::milliseconds(100));

  // Stopping the supervisor stops its store.
  for (pid_t p : supervisors()) ::kill(p, SIGTERM);
  EXPECT_TRUE(eventually([&] { return supervisors().empty() && stores().empty(); }));
}

TEST_F(StoreSupervisorTest, AnUpdatedStoreExecutableReplacesTheSupervisedOne) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return stores().size() == 1 && store_lock_held(dir); })) << log();
  const pid_t old_supervisor = supervisors().at(0);

  // The component an update installed: the same store from another folder.
  const fs::path updated = dir / "store-server" / "updated" / executable.filename();
  fs::create_directories(updated.parent_path());
  fs::copy_file(executable, updated);
  executable = updated;
  auto again = start();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, SupervisorStart::started);
  ASSERT_TRUE(eventually([&] { return stores().size() == 1 && store_lock_held(dir); })) << log();
  EXPECT_EQ(processes([&](const auto& w) { return w[0] != updated.string() && w.size() > 2 && w[2] == data_arg(); }),
            std::vector<pid_t>{})
      << "the old store is gone";
  ASSERT_EQ(supervisors().size(), 1u);
  EXPECT_NE(supervisors()[0], old_supervisor);
}

// The look at store.lock reads the kernel's lock table: it sees a lock held
// through another open file, and never takes the lock itself (a store that
// tries at the same moment gets it).
TEST(StoreLockProbe, SeesAHeldLockWithoutTakingIt) {
  testing::TempDir work;
  EXPECT_FALSE(store_lock_held(work.path()));  // no lock file yet
  const auto file = work.path() / "store.lock";
  int holder = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  EXPECT_FALSE(store_lock_held(work.path()));
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(store_lock_held(work.path()));
  // A lock of another file in the same directory is not the store's.
  int other = ::open((work.path() / "store-supervisor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::flock(holder, LOCK_UN);
  EXPECT_FALSE(store_lock_held(work.path()));
  // Looking leaves the lock free for a store starting now: a store trying
  // again and again while another thread looks again and again always gets it.
  int starter = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  std::atomic<bool> looking{true};
  std::thread look([&] {
    for (int i = 0; i < 20000 && looking; ++i) store_lock_held(work.path());
  });
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    if (::flock(starter, LOCK_EX | LOCK_NB) != 0) ++refused;
    else ::flock(starter, LOCK_UN);
  }
  looking = false;
  look.join();
  EXPECT_EQ(refused, 0);
  ::close(starter);
  ::close(other);
  ::close(holder);
}

TEST_F(StoreSupervisorTest, ADirectoryAnotherStoreHoldsIsLeftToIt) {
  int fd = ::open((dir / "store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = start();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, SupervisorStart::store_running);
  EXPECT_TRUE(supervisors().empty());
  EXPECT_TRUE(stores().empty());
  ::close(fd);
}

}  // namespace
}  // namespace vpos

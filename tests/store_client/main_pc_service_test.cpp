// The host plan end to end on this machine: the build's own package is
// installed, a stand-in systemctl first on PATH starts the unit's ExecStart
// as systemd would, the real store server comes up in this test's network
// namespace, and the plan's pinned HTTPS client waits for its /health and
// joins the main register.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/app_configuration.hpp"
#include "db_crypto/crypto.hpp"
#include "package_fixture.hpp"
#include "store_client/host_plan.hpp"

namespace vpos {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

// systemctl as far as the plan uses it: "link" remembers the unit file,
// "enable --now" runs its ExecStart line in the background (systemd's
// quoting: double-quoted words with backslash escapes, %% and $$ doubled).
constexpr const char* kSystemctl = R"(#!/usr/bin/env python3
import os, shlex, subprocess, sys
state = os.environ["VPOS_STANDIN_STATE"]
args = sys.argv[1:]
with open(os.path.join(state, "calls"), "a") as f:
    f.write(" ".join(args) + "\n")
if args[:2] == ["--user", "link"]:
    open(os.path.join(state, "unit"), "w").write(args[2])
elif args[:2] == ["--user", "show"]:
    print("252")
elif args[:3] == ["--user", "enable", "--now"]:
    unit = open(open(os.path.join(state, "unit")).read()).read()
    line = next(l for l in unit.splitlines() if l.startswith("ExecStart="))
    words = [w.replace("%%", "%").replace("$$", "$") for w in shlex.split(line[len("ExecStart="):])]
    log = open(os.path.join(state, "store.log"), "ab")
    p = subprocess.Popen(words, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    open(os.path.join(state, "pid"), "w").write(str(p.pid))
)";
constexpr const char* kLoginctl = "#!/bin/sh\n[ \"$1\" = show-user ] && echo yes\nexit 0\n";

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits, up to a generous bound, for a process that is not our child to end:
// its pidfd turns readable when it exits.
bool wait_for_exit(pid_t pid, int bound_ms) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return !alive(pid);
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, bound_ms);
  while (r < 0 && errno == EINTR);
  ::close(fd);
  return r == 1 || !alive(pid);
}

TEST(MainPcService, TheStoreStartsFromTheUnitAndTheMainRegisterIsJoined) {
  testing::TempDir work;
  const fs::path bin = work / "bin", state = work / "state", dir = work / "data";
  fs::create_directories(bin);
  fs::create_directories(state);
  fs::create_directories(dir);
  spit(bin / "systemctl", kSystemctl);
  spit(bin / "loginctl", kLoginctl);
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  fs::permissions(bin / "loginctl", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  setenv("VPOS_STANDIN_STATE", state.c_str(), 1);

  auto installed = unpack_store_component(fs::path(VORTHANE_BINARY_DIR) / "bin" / "store-component", dir,
                                          build_target(), *updater_public_key());
  ASSERT_TRUE(installed) << installed.error().message;
  spit(dir / "store-main.json", R"({"version":1,"adopt":false})");

  HostPlanEnv env = default_host_plan_env();
  // The plan's own wait is about ten seconds; a start on a busy machine may
  // take longer, and this test is about the path, not the time.
  env.attempts = 480;
  auto planned = plan_main_pc_host(dir, env);
  setenv("PATH", old_path.c_str(), 1);

  pid_t pid = fs::exists(state / "pid") ? std::stoi(slurp(state / "pid")) : -1;
  ASSERT_TRUE(planned) << planned.error().message << "\n" << slurp(state / "store.log");
  EXPECT_EQ(slurp(state / "calls"), "--user show --property=Version --value\n--user link " +
                                        (dir / "vorthanepos-store.service").string() +
                                        "\n--user daemon-reload\n--user enable --now vorthanepos-store.service\n");

  // store-register.enc holds the main register the store wrote for this PC.
  auto read = [&](const char* name) {
    std::string bytes = slurp(dir / name);
    auto plain = decrypt_with_secret(machine_uid(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_TRUE(plain) << name;
    return plain ? decode_register_connection(std::string(plain->begin(), plain->end())) : fail("unreadable");
  };
  auto joined = read("store-register.enc");
  auto main_register = read("local-register.enc");
  ASSERT_TRUE(joined && main_register);
  EXPECT_EQ(*joined, *main_register);

  // systemd would stop it with SIGTERM; it ends by itself within its stop time.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(wait_for_exit(pid, 120'000)) << slurp(state / "store.log");
  if (alive(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vpos

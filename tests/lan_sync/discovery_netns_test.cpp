// Discovery over real multicast: registers in child network namespaces of
// this test, joined by veth pairs to a bridge, each running the embedded
// responder. What one advertises the other resolves, TXT entries exactly;
// two registers sharing a short id both stay listed under distinct names; a
// paired register heard at another address gets its endpoint moved and a
// round requested; a register that stops is removed.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "lan_sync/registers.hpp"

extern char** environ;

using namespace vpos;
using vpos::testing::Shop;

namespace {

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// One register in a namespace of its own.
class Child {
 public:
  Child(const std::string& data_dir, int n, const std::string& bridge) : name_("vpl" + std::to_string(getpid() % 10000) + "n" + std::to_string(n)) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string self = "/proc/self/exe", cidr = "10.66.0." + std::to_string(n) + "/24";
    std::string inner = "e" + name_;
    std::vector<char*> args{self.data(), const_cast<char*>("--mdns-child"), const_cast<char*>(data_dir.c_str()),
                            cidr.data(), inner.data(), nullptr};
    if (posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = fdopen(out[0], "r");
    reader_ = std::thread([this] {
      char buf[4096];
      while (fgets(buf, sizeof buf, from_)) {
        std::string line(buf);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        if (std::getenv("VORTHANE_MDNS_DEBUG")) std::fprintf(stderr, "[%s] %s\n", name_.c_str(), line.c_str());
        std::lock_guard l(m_);
        lines_.push_back(line);
        cv_.notify_all();
      }
      std::lock_guard l(m_);
      ended_ = true;
      cv_.notify_all();
    });
    if (!wait_for([](const std::string& l) { return l == "READY"; })) throw std::runtime_error("child not ready");
    std::string host_end = name_, pid = std::to_string(pid_);
    if (!sh("ip link add " + host_end + " type veth peer name " + inner) || !sh("ip link set " + inner + " netns " + pid) ||
        !sh("ip link set " + host_end + " master " + bridge) || !sh("ip link set " + host_end + " up"))
      throw std::runtime_error("veth for " + name_);
    send("go");
  }
  ~Child() {
    send("quit");
    close(to_);
    int status;
    waitpid(pid_, &status, 0);
    reader_.join();
    fclose(from_);
    sh("ip link del " + name_);
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(to_, l.data(), l.size());
  }
  // Waits (30 s at most) for a line not yet taken that matches; takes it.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match) {
    std::unique_lock l(m_);
    std::optional<std::string> found;
    cv_.wait_for(l, std::chrono::seconds(30), [&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it)
        if (match(*it)) {
          found = *it;
          lines_.erase(it);
          return true;
        }
      return ended_;
    });
    return found;
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

auto resolved_for(const std::string& terminal) {
  return [terminal](const std::string& l) { return l.starts_with("RESOLVED ") && l.find("terminal_id=" + terminal) != std::string::npos; };
}

}  // namespace

TEST(LanDiscoveryNetns, AdvertsResolveAcrossNamespacesWithCollisionsMovesAndRemovals) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and veth pairs";
  std::string bridge = "vpbr" + std::to_string(getpid() % 100000);
  ASSERT_TRUE(sh("ip link add " + bridge + " type bridge && ip link set " + bridge + " type bridge mcast_snooping 0 && "
                 "ip link set " + bridge + " up"));
  // Two terminal ids with the same last eight digits: the same instance name.
  const std::string ta = "0190aaaa-0000-7000-8000-00000190feed", tb = "0190bbbb-0000-7000-8000-00000190feed";
  Shop a(ta.c_str()), b(tb.c_str());
  a.exec("UPDATE settings SET value = 'host' WHERE key = 'lan_sync_role'");
  a.exec("UPDATE settings SET value = '2999-01-01T00:00:00+00:00' WHERE key = 'lan_sync_pairing_until'");
  // b is paired with a, which it last knew at another address.
  b.exec("INSERT INTO lan_sync_peers(peer_terminal_id, endpoint, invite_id, secret, terminal_code, created_at) VALUES ('" +
         ta + "', '10.66.0.99:43197', 'i', 's', 1, 't')");
  {
    Child ca(a.dir.path().string(), 1, bridge);
    Child cb(b.dir.path().string(), 2, bridge);
    auto seen = cb.wait_for(resolved_for(ta));
    ASSERT_TRUE(seen) << "b never resolved a";
    EXPECT_NE(seen->find("\t10.66.0.1\t43197\tterminal_id=" + ta +
                         "|display_name=Vorthane \xC2\xB7 Register 1|role=host|pairable=1|protocol=1"),
              std::string::npos)
        << *seen;
    auto back = ca.wait_for(resolved_for(tb));
    ASSERT_TRUE(back) << "a never resolved b";
    EXPECT_NE(back->find("|role=undecided|pairable=0|protocol=1"), std::string::npos) << *back;
    std::string name_a = seen->substr(9, seen->find('\t') - 9), name_b = back->substr(9, back->find('\t') - 9);
    EXPECT_NE(name_a, name_b) << "the second register took the responder's alternative name";
    EXPECT_TRUE(name_a.starts_with("V-0190feed")) << name_a;
    EXPECT_TRUE(cb.wait_for([](const std::string& l) { return l == "WAKE"; })) << "the moved endpoint asks for a round";
    EXPECT_EQ(b.text("SELECT endpoint FROM lan_sync_peers"), "10.66.0.1:43197");

    ca.send("quit");
    EXPECT_TRUE(cb.wait_for([&](const std::string& l) { return l == "REMOVED " + name_a; })) << "a's goodbye";
  }
  sh("ip link del " + bridge);
}

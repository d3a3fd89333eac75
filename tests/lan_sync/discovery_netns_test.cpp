// Discovery over real multicast: registers in child network namespaces of
// this test, joined by veth pairs to a bridge, each running the embedded
// responder. What one advertises the other resolves, TXT entries exactly;
// two registers sharing a short id both stay listed under distinct names,
// the newcomer taking the alternative even when the first one answers its
// probes late; a paired register heard at another address gets its endpoint
// moved and a round requested; a register that stops is removed.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <map>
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
  Child(const std::string& data_dir, int n, const std::string& bridge)
      : name_("vpl" + std::to_string(getpid() % 10000) + "n" + std::to_string(n)) {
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
    std::vector<char*> args{
        self.data(), const_cast<char*>("--mdns-child"), const_cast<char*>(data_dir.c_str()), cidr.data(), inner.data(),
        nullptr};
    if (posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("spawn");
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
        seen_.push_back(line);
        cv_.notify_all();
      }
      // The child closed its output: it is ending. How it ended, read
      // without reaping it (the destructor does), tells a crash from a quit.
      siginfo_t info{};
      std::string how = "ended";
      if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) == 0)
        how = info.si_code == CLD_EXITED ? "exited with status " + std::to_string(info.si_status)
                                         : std::string("killed by signal ") + strsignal(info.si_status);
      std::lock_guard l(m_);
      ended_ = true;
      how_ = how;
      cv_.notify_all();
    });
    if (!wait_for([](const std::string& l) { return l == "READY"; })) throw std::runtime_error("child not ready");
    std::string host_end = name_, pid = std::to_string(pid_);
    if (!sh("ip link add " + host_end + " type veth peer name " + inner) ||
        !sh("ip link set " + inner + " netns " + pid) || !sh("ip link set " + host_end + " master " + bridge) ||
        !sh("ip link set " + host_end + " up"))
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
  // Waits (60 s at most) until what the child printed so far satisfies `done`.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return done(seen_) || ended_; }) && done(seen_);
  }
  std::vector<std::string> seen() {
    std::lock_guard l(m_);
    return seen_;
  }
  // "running", or how the child ended.
  std::string state() {
    std::lock_guard l(m_);
    return ended_ ? how_ : "running";
  }
  // Stops or resumes the child's every thread: a register that a busy
  // machine leaves unscheduled.
  void signal(int sig) { ::kill(pid_, sig); }
  // Waits (60 s at most) for a line not yet taken that matches; takes it.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match) {
    std::unique_lock l(m_);
    std::optional<std::string> found;
    cv_.wait_for(l, std::chrono::seconds(60), [&] {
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
  std::vector<std::string> seen_;  // every line, none taken
  bool ended_ = false;
  std::string how_;
};

// Listens to the mDNS traffic on the bridge and counts, by sender, the
// goodbyes (records with TTL 0) in the responses it hears.
class GoodbyeCounter {
 public:
  explicit GoodbyeCounter(const std::string& bridge) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5353);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreqn group{};
    inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    group.imr_ifindex = int(if_nametoindex(bridge.c_str()));
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
      throw std::runtime_error("mDNS listener on the bridge");
    reader_ = std::thread([this] { run(); });
  }
  ~GoodbyeCounter() {
    stop_ = true;
    reader_.join();
    close(fd_);
  }
  int from(const std::string& sender) {
    std::lock_guard l(m_);
    return counts_[sender];
  }

 private:
  void run() {
    unsigned char p[9000];
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      sockaddr_in src{};
      socklen_t len = sizeof src;
      ssize_t n = recvfrom(fd_, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&src), &len);
      if (n < 12 || !(p[2] & 0x80)) continue;  // responses only
      char who[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &src.sin_addr, who, sizeof who);
      int goodbyes = count_goodbyes(p, size_t(n));
      std::lock_guard l(m_);
      counts_[who] += goodbyes;
    }
  }
  static int count_goodbyes(const unsigned char* p, size_t n) {
    size_t at = 12;
    auto skip_name = [&] {
      while (at < n) {
        unsigned char len = p[at];
        if ((len & 0xC0) == 0xC0) return at += 2, true;
        at += 1 + len;
        if (len == 0) return true;
      }
      return false;
    };
    unsigned questions = p[4] << 8 | p[5];
    unsigned records = (p[6] << 8 | p[7]) + (p[8] << 8 | p[9]) + (p[10] << 8 | p[11]);
    for (unsigned i = 0; i < questions; ++i)
      if (!skip_name() || (at += 4) > n) return 0;
    int goodbyes = 0;
    for (unsigned i = 0; i < records; ++i) {
      if (!skip_name() || at + 10 > n) break;
      uint32_t ttl = uint32_t(p[at + 4]) << 24 | p[at + 5] << 16 | p[at + 6] << 8 | p[at + 7];
      unsigned rdlen = p[at + 8] << 8 | p[at + 9];
      if (ttl == 0) ++goodbyes;
      at += 10 + rdlen;
    }
    return goodbyes;
  }
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread reader_;
  std::mutex m_;
  std::map<std::string, int> counts_;
};

auto resolved_for(const std::string& terminal) {
  return [terminal](const std::string& l) {
    return l.starts_with("RESOLVED ") && l.find("terminal_id=" + terminal) != std::string::npos;
  };
}

// The last resolution of `terminal` among the lines, if any.
std::optional<std::string> latest_resolution(const std::vector<std::string>& lines, const std::string& terminal) {
  auto match = resolved_for(terminal);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (match(*it)) return *it;
  return std::nullopt;
}

std::string instance_of(const std::string& resolved) { return resolved.substr(9, resolved.find('\t') - 9); }

}  // namespace

TEST(LanDiscoveryNetns, AdvertsResolveAcrossNamespacesWithCollisionsMovesAndRemovals) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and veth pairs";
  std::string bridge = "vpbr" + std::to_string(getpid() % 100000);
  ASSERT_TRUE(sh("ip link add " + bridge + " type bridge && ip link set " + bridge +
                 " type bridge mcast_snooping 0 && "
                 "ip link set " +
                 bridge + " up && ip addr add 10.66.0.254/24 dev " + bridge));
  GoodbyeCounter goodbyes(bridge);
  // Two terminal ids with the same last eight digits: the same instance name.
  const std::string ta = "0190aaaa-0000-7000-8000-00000190feed", tb = "0190bbbb-0000-7000-8000-00000190feed";
  Shop a(ta.c_str()), b(tb.c_str());
  a.exec("UPDATE settings SET value = 'host' WHERE key = 'lan_sync_role'");
  a.exec("UPDATE settings SET value = '2999-01-01T00:00:00+00:00' WHERE key = 'lan_sync_pairing_until'");
  // b is paired with a, which it last knew at another address.
  b.exec(
      "INSERT INTO lan_sync_peers(peer_terminal_id, endpoint, invite_id, secret, terminal_code, created_at) VALUES ('" +
      ta + "', '10.66.0.99:43197', 'i', 's', 1, 't')");
  const std::string a_record = "\t10.66.0.1\t43197\tterminal_id=" + ta +
                               "|display_name=Vorthane \xC2\xB7 Register 1|role=host|pairable=1|protocol=1";
  const std::string b_record = "\t10.66.0.2\t43197\tterminal_id=" + tb +
                               "|display_name=Vorthane \xC2\xB7 Register 1|role=undecided|pairable=0|protocol=1";
  {
    Child ca(a.dir.path().string(), 1, bridge);
    // a is established (its own browser hears its advert) before b starts.
    auto own = ca.wait_for(resolved_for(ta));
    ASSERT_TRUE(own) << "a never heard its own advert";
    const std::string first_name = instance_of(*own);
    EXPECT_EQ(first_name, "V-0190feed._vorthane-sync._tcp.local.");
    Child cb(b.dir.path().string(), 2, bridge);
    // Once b has heard a, a stops answering until b's own advert is out: the
    // probes b sends for the shared name go unanswered, as when a busy
    // machine leaves a unscheduled. b must still leave a's name to a.
    ASSERT_TRUE(cb.wait_for(resolved_for(ta))) << "b never resolved a";
    ca.signal(SIGSTOP);
    bool b_out = cb.wait_until([&](const auto& lines) { return latest_resolution(lines, tb).has_value(); });
    ca.signal(SIGCONT);
    ASSERT_TRUE(b_out) << "b never heard its own advert";

    // Both end resolvable with their own records, under distinct names.
    bool settled = false;
    std::string name_a, name_b;
    for (int round = 0; round < 60 && !settled; ++round) {
      bool a_seen = cb.wait_until([&](const auto& lines) {
        auto r = latest_resolution(lines, ta);
        return r && r->find(a_record) != std::string::npos;
      });
      bool b_seen = ca.wait_until([&](const auto& lines) {
        auto r = latest_resolution(lines, tb);
        return r && r->find(b_record) != std::string::npos;
      });
      if (!a_seen || !b_seen) break;
      name_a = instance_of(*latest_resolution(cb.seen(), ta));
      name_b = instance_of(*latest_resolution(ca.seen(), tb));
      settled = name_a != name_b;
      if (!settled) cb.wait_until([&, n = cb.seen().size()](const auto& lines) { return lines.size() > n; });
    }
    ASSERT_TRUE(settled) << "b's view of a: " << latest_resolution(cb.seen(), ta).value_or("none")
                         << "\na's view of b: " << latest_resolution(ca.seen(), tb).value_or("none")
                         << "\na: " << ca.state() << ", b: " << cb.state();
    EXPECT_EQ(name_a, first_name) << "the register that advertised first kept its name";
    EXPECT_TRUE(name_b.starts_with("V-0190feed")) << name_b;
    EXPECT_TRUE(cb.wait_for([](const std::string& l) { return l == "WAKE"; })) << "the moved endpoint asks for a round";
    EXPECT_EQ(b.text("SELECT endpoint FROM lan_sync_peers"), "10.66.0.1:43197");

    // Refreshing the advert, with the same values or with new ones, updates
    // it in place: it never leaves the LAN (no goodbye for any of its
    // records), so b never sees it removed.
    ca.send("advertise");
    ca.send("advertise");
    // a's child reads this file at every advert and resolution: wait out its
    // brief read locks rather than fail on them.
    sqlite3_busy_timeout(a.db.get(), 60000);
    a.exec("INSERT OR REPLACE INTO settings(key, value) VALUES ('store_name', 'Corner Shop')");
    ca.send("advertise");
    ca.send("advertise");
    auto renamed = cb.wait_for([&](const std::string& l) {
      return resolved_for(ta)(l) && l.find("|display_name=Corner Shop \xC2\xB7 Register 1|") != std::string::npos;
    });
    ASSERT_TRUE(renamed) << "b never heard a's new display name";
    EXPECT_EQ(instance_of(*renamed), name_a);
    EXPECT_EQ(goodbyes.from("10.66.0.1"), 0) << "a withdrew records while it refreshed its advert";

    ca.send("quit");
    EXPECT_TRUE(cb.wait_for([&](const std::string& l) { return l == "REMOVED " + name_a; })) << "a's goodbye";
    auto lines = cb.seen();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "REMOVED " + name_a), 1) << "a left only when it stopped";
  }
  sh("ip link del " + bridge);
}

// Cost of pairing a new register into a shop with a long history.
//
// Two registers in this process, in a network namespace of its own, over
// loopback TCP through a relay that counts the bytes: the host is filled
// with a generated history (the tests' fill_long_history: sales of one line,
// one cash payment and the line's stock movement, a
// catalogue, customers and purchases), then a new register pairs with it by
// invitation and receives the snapshot page by page. The report: the
// snapshot's rows and bytes, the pages (conversations), the time of the
// pairing and its rate, and the process's peak resident memory before and
// after the pairing (both registers live in it), which stays near the
// history's generation peak because neither side holds more than a page.
//
// Usage: bench_lan_pairing [sales] (default 120000).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lan_sync/link_proxy.hpp"
#include "lan_sync/long_history.hpp"
#include "lan_sync/pairing_commands.hpp"
#include "lan_sync/registers.hpp"
#include "support/multicast_namespace.hpp"

using namespace vpos;
using vpos::testing::Register;
using Sec = std::chrono::duration<double>;

namespace {

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!vpos::testing::enter_multicast_namespace()) return 1;
  int sales = argc > 1 ? std::atoi(argv[1]) : 120000;
  Register host, joiner;
  auto t0 = std::chrono::steady_clock::now();
  vpos::testing::fill_long_history(host.shop.db.get(), host.terminal_id, sales);
  double t_fill = Sec(std::chrono::steady_clock::now() - t0).count();
  int64_t rows = 0;
  for (std::string_view t : snapshot_import_order())
    rows += host.shop.num("SELECT COUNT(*) FROM \"" + std::string(t) + "\"");
  double peak_before = peak_mib();

  vpos::testing::LinkProxy link("127.0.0." + std::to_string(Register::next_address()), kLanSyncPort, host.address,
                                kLanSyncPort, joiner.address);
  auto code = create_invite(host.app, host.token);
  if (!code) {
    std::fprintf(stderr, "invite: %s\n", code.error().message.c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  auto paired = pair_peer(joiner.app, link.endpoint(), code->get<std::string>(), joiner.token);
  double t_pair = Sec(std::chrono::steady_clock::now() - start).count();
  if (!paired) {
    std::fprintf(stderr, "pairing: %s\n", paired.error().message.c_str());
    return 1;
  }
  std::string diff =
      vpos::testing::first_difference(host.shop.db.get(), joiner.shop.db.get(), {joiner.grant.session->employee_id});
  double mib = double(link.reply_bytes()) / 1048576.0;
  std::printf("history: %d sales, %lld snapshot rows, generated in %.1f s\n", sales, static_cast<long long>(rows),
              t_fill);
  std::printf("pairing: %.1f s, %.0f rows/s; %.1f MiB sealed from the host in %d conversations (%.2f MiB a page)\n",
              t_pair, double(rows) / t_pair, mib, link.relayed(), mib / std::max(1, link.relayed() - 1));
  std::printf("peak resident memory of both registers: %.0f MiB after generating, %.0f MiB after pairing\n",
              peak_before, peak_mib());
  std::printf("tables equal: %s\n", diff.empty() ? "yes" : diff.c_str());
  return diff.empty() ? 0 : 1;
}

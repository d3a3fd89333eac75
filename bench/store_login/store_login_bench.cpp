// PIN sign-in at the store with 50 active employees: POST /v1/login over TLS
// on loopback to the real route table, as a register sends it.
//
// Every login checks the PIN against every active employee's Argon2id hash,
// side by side on the cores there are, under the store's login lock, which
// serialises whole logins: at a shift change of 8 registers the last waits
// for all 8. Each round times one login alone and a shift change (8
// registers at once, its last reply), alternately with the anchor, the same
// 50 hashes checked one after another; on every core this process may use
// and on 4. Goal: a login within 350 ms on 4 cores. Reports only.
//
// Usage: bench_store_login [rounds] (default 5).
#include <sched.h>

#include <filesystem>
#include <future>

#include "bench_measure.hpp"
#include "pin_auth/verify_pin_hashes.hpp"
#include "store_service/api/api_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

struct Shop : StoreApi {
  void TestBody() override {}
};

// Lets every thread of this process, the store's included, run on the first
// `cores` of the cores it was given.
void restrict_to_cores(const cpu_set_t& every, int cores) {
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cores; ++c)
    if (CPU_ISSET(c, &every)) {
      CPU_SET(c, &some);
      ++taken;
    }
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof some, &some);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(3, argc > 1 ? std::atoi(argv[1]) : 5);
  constexpr int kEmployees = 50;
  constexpr int kRegisters = 8;
  cpu_set_t every;
  sched_getaffinity(0, sizeof every, &every);

  Shop shop;
  shop.SetUp();
  if (::testing::Test::HasFatalFailure()) return 1;
  // The fixture's three active employees and 47 more, each with a PIN of their own.
  std::vector<std::string> pins{kAdmin.pin, kManager.pin, kCashier.pin};
  for (int i = static_cast<int>(pins.size()); i < kEmployees; ++i) {
    pins.push_back(std::to_string(500000 + i));
    shop.add_employee(ShopEmployee{"emp-" + std::to_string(i), "cashier", pins.back()});
  }
  std::vector<ShopRegister> registers{kMainRegister, kRegA, kRegB};
  for (int i = static_cast<int>(registers.size()); i < kRegisters; ++i) {
    registers.push_back(ShopRegister{"reg-" + std::to_string(i), std::string(63, 'e') + char('a' + i), 10 + i});
    shop.add_register(registers.back());
  }
  std::vector<std::string> hashes;
  {
    auto all = Stmt::prepare(shop.db.get(), "SELECT pin_hash FROM employees WHERE active=1 AND system_access=1");
    while (all && all->step().value_or(false)) hashes.push_back(all->text(0));
  }
  std::vector<std::unique_ptr<StoreClient>> clients;
  for (int i = 0; i < kRegisters; ++i) clients.push_back(shop.client());

  bool failed = false;
  auto log_in = [&](int reg, int who) {
    auto reply = clients[size_t(reg)]->post("/v1/login", {bearer(registers[size_t(reg)])},
                                            json{{"pin", pins[size_t(who)]}}.dump());
    if (reply.status != 200 || reply.body.find("session_token") == std::string::npos) {
      std::fprintf(stderr, "login refused: %ld %s %s\n", reply.status, reply.body.c_str(), reply.error.c_str());
      failed = true;
    }
  };
  for (int i = 0; i < kRegisters; ++i) log_in(i, i);  // connections up, warm

  for (int cores : {CPU_COUNT(&every), 4}) {
    if (cores > CPU_COUNT(&every)) continue;
    restrict_to_cores(every, cores);
    std::vector<double> one, change, anchor, ratio;
    for (int round = 0; round < rounds && !failed; ++round) {
      double serial = 0, alone = 0, last = 0;
      bench::alternate(
          round,
          [&] {
            auto t = bench::Clock::now();
            for (const std::string& h : hashes) (void)verify_pin_hash("99887766", h);
            serial = bench::ms_since(t);
            return true;
          },
          [&] {
            auto t = bench::Clock::now();
            log_in(round % kRegisters, (round * 7) % kEmployees);
            alone = bench::ms_since(t);
            t = bench::Clock::now();
            std::vector<std::future<void>> at_once;
            for (int r = 0; r < kRegisters; ++r)
              at_once.push_back(std::async(std::launch::async, [&, r] { log_in(r, (round * 11 + r) % kEmployees); }));
            for (auto& f : at_once) f.get();
            last = bench::ms_since(t);
            return !failed;
          });
      one.push_back(alone);
      change.push_back(last);
      anchor.push_back(serial);
      ratio.push_back(alone / serial);
    }
    if (failed) return 1;
    auto a = bench::spread(one), c = bench::spread(change), s = bench::spread(anchor);
    std::printf(
        "POST /v1/login, %d active employees, on %d cores (%u checking at once): min %.1f median %.1f "
        "max %.1f ms (goal <= 350 ms on 4 cores: %s)\n",
        kEmployees, cores, pin_check_workers(hashes.size()), a.min, a.median, a.max,
        cores == 4 ? (a.max <= 350 ? "met" : "missed") : "-");
    std::printf("shift change, %d registers at once, the last reply: min %.1f median %.1f max %.1f ms\n", kRegisters,
                c.min, c.median, c.max);
    std::printf("anchor, %d verify_pin_hash calls in a row: min %.1f median %.1f max %.1f ms; login ", kEmployees,
                s.min, s.median, s.max);
    bench::print_ratio(bench::spread(ratio), "1");
  }
  restrict_to_cores(every, CPU_COUNT(&every));
  shop.TearDown();
  return 0;
}

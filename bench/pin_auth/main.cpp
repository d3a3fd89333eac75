// Cost of one PIN sign-in, and of one administrator PIN reset, on a shop with
// 50 active employees.
//
// Every login hashes the typed PIN against every active employee's stored
// Argon2id hash (so duplicate PINs are found), which makes the Argon2
// parameters the whole cost; the hashes are checked side by side on the cores
// there are. The login is timed alternately with its anchor, the same 50
// verify_pin_hash calls one after another, on every core this process may use
// and on 4 of them; goal: a login within 350 ms on 4 cores, and the memory
// the logins leave resident bounded.
// A reset checks the new PIN against the other employees the same way, hashes
// it once, consumes its token at the recovery service (a loopback HTTPS
// stand-in here) and writes in one transaction; its goal is to stay within
// 2.5x of 50 plain verify_pin_hash calls.
// Usage: bench_pin_auth [logins] (default 10).
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_measure.hpp"
#include "migrations/migrations.hpp"
#include "pin_auth/authenticate.hpp"
#include "pin_auth/verify_pin_hashes.hpp"
#include "pin_recovery/recovery_commands.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

// This process's resident memory now, from /proc/self/statm.
long resident_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Lets this process run on the first `cores` of the cores it was given.
void restrict_to_cores(const cpu_set_t& every, int cores) {
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cores; ++c)
    if (CPU_ISSET(c, &every)) {
      CPU_SET(c, &some);
      ++taken;
    }
  sched_setaffinity(0, sizeof some, &some);
}

}  // namespace

int main(int argc, char** argv) {
  const int logins = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int employees = 50;
  testing::TempDir dir;
  auto path = dir / "pos.db";
  auto db = sqlite_open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db || !sqlite_exec(db->get(), "PRAGMA foreign_keys = ON") || !run_migrations(db->get())) {
    std::fprintf(stderr, "cannot build the database\n");
    return 1;
  }

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < employees; ++i) {
    auto hash = hash_pin(std::to_string(100000 + i));
    if (!hash) {
      std::fprintf(stderr, "%s\n", hash.error().message.c_str());
      return 1;
    }
    auto stmt = Stmt::prepare(db->get(),
                              "INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at)"
                              " VALUES (?, ?, ?, 'cashier', '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')");
    stmt->bind_all("e" + std::to_string(i), "Employee " + std::to_string(i), *hash);
    if (!stmt->run()) return 1;
  }
  double per_hash = Ms(std::chrono::steady_clock::now() - t0).count() / employees;

  DataAccessGrant grant;
  DbLock lock;
  PinAttemptLimiter limiter;
  PinLoginEnvironment env;
  env.business_database_path = [&]() -> Result<std::filesystem::path> { return path; };
  env.limiter = &limiter;

  std::vector<std::string> hashes;
  {
    auto all = Stmt::prepare(db->get(), "SELECT pin_hash FROM employees ORDER BY id");
    while (all && all->step().value_or(false)) hashes.push_back(all->text(0));
  }
  std::printf("argon2id m=%u KiB t=%u p=%u: %.1f ms per hash\n", kPinHashMemoryKiB, kPinHashIterations, kPinHashLanes,
              per_hash);
  cpu_set_t every;
  sched_getaffinity(0, sizeof every, &every);
  const long rss_before = resident_kib();
  long peak_growth = 0;
  for (int cores : {CPU_COUNT(&every), 4}) {
    if (cores > CPU_COUNT(&every)) continue;
    restrict_to_cores(every, cores);
    std::vector<double> login_ms, anchor_ms, ratios;
    for (int i = 0; i < logins; ++i) {
      double one_login = 0, one_anchor = 0;
      bool ok = bench::alternate(
          i,
          [&] {
            auto t = bench::Clock::now();
            for (const std::string& h : hashes) (void)verify_pin_hash("99887766", h);
            one_anchor = bench::ms_since(t);
            return true;
          },
          [&] {
            auto t = bench::Clock::now();
            auto r = authenticate_pin(std::to_string(100000 + (i * 7) % employees), grant, lock, env);
            one_login = bench::ms_since(t);
            if (!r || !r->is_object()) std::fprintf(stderr, "login %d failed\n", i);
            return r && r->is_object();
          });
      if (!ok) return 1;
      login_ms.push_back(one_login);
      anchor_ms.push_back(one_anchor);
      ratios.push_back(one_login / one_anchor);
      peak_growth = std::max(peak_growth, resident_kib() - rss_before);
    }
    auto l = bench::spread(login_ms), a = bench::spread(anchor_ms);
    std::printf(
        "authenticate_pin, %d active employees, %d logins on %d cores (%u checking at once): "
        "min %.1f median %.1f max %.1f ms (goal <= 350 ms on 4 cores: %s)\n",
        employees, logins, cores, pin_check_workers(hashes.size()), l.min, l.median, l.max,
        cores == 4 ? (l.max <= 350 ? "met" : "missed") : "-");
    std::printf("anchor, %d verify_pin_hash calls in a row: min %.1f median %.1f max %.1f ms; login ", employees, a.min,
                a.median, a.max);
    bench::print_ratio(bench::spread(ratios), "1");
  }
  restrict_to_cores(every, CPU_COUNT(&every));
  std::printf(
      "resident memory: %ld KiB before the logins, at most %ld KiB more between them, %ld KiB more after "
      "(Argon2 budget %llu KiB)\n",
      rss_before, peak_growth, resident_kib() - rss_before, (unsigned long long)kPinVerifyMemoryBudgetKiB);

  // The reset: the owner is one more administrator beside the 50.
  auto admin = hash_pin("24681357");
  if (!admin || !sqlite_exec(db->get(),
                             "INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at)"
                             " VALUES ('owner', 'Owner', '" +
                                 *admin +
                                 "', 'admin',"
                                 " '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z');"
                                 "INSERT INTO settings (key, value) VALUES ('admin_email', 'owner@shop.example')"))
    return 1;
  std::string stored;
  {
    auto one = Stmt::prepare(db->get(), "SELECT pin_hash FROM employees WHERE id = 'e0'");
    if (!one || !one->step().value_or(false)) return 1;
    stored = one->text(0);
  }
  auto verify_start = std::chrono::steady_clock::now();
  for (int i = 0; i < employees; ++i) (void)verify_pin_hash("99887766", stored);
  double verifies = Ms(std::chrono::steady_clock::now() - verify_start).count();

  testing::HttpsServer service;
  service.on("POST", "/api/pos/auth/consume-reset", testing::HttpReply::json(200, R"({"ok":true})"));
  RecoveryAttemptSlot slot;
  testing::TempDir data_dir;
  DesktopRecovery context{
      .db_lock = lock,
      .grant = &grant,
      .wake_lan_sync = {},
      .attempt = &slot,
      .limiter = &limiter,
      .business_database_path = env.business_database_path,
      .data_dir = data_dir.path(),
      .api = MakerApi{service.base_url(), ApiCallOptions{std::chrono::milliseconds(15000), service.ca_file().string()}},
      .machine_id = std::string("bench-machine-identifier")};
  const int resets = std::max(1, logins / 2);
  double reset_total = 0;
  for (int i = 0; i < resets; ++i) {
    slot.attempt = RecoveryAttempt{"owner@shop.example", "owner", std::string(64, 'a'), "token"};
    auto start = std::chrono::steady_clock::now();
    auto r = pos_reset_admin_pin("token", std::to_string(90000000 + i), context);
    reset_total += Ms(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      std::fprintf(stderr, "reset %d failed: %s\n", i, r.error().message.c_str());
      return 1;
    }
  }
  double per_reset = reset_total / resets;
  std::printf(
      "pos_reset_admin_pin, %d other active employees, %d resets: %.1f ms per reset; "
      "%d verify_pin_hash calls: %.1f ms; ratio %.2f (goal <= 2.5)\n",
      employees, resets, per_reset, employees, verifies, per_reset / verifies);
  return 0;
}

// Cost of one PIN sign-in, and of one administrator PIN reset, on a shop with
// 50 active employees.
//
// Every login hashes the typed PIN against every active employee's stored
// Argon2id hash (so duplicate PINs are found), which makes the Argon2
// parameters the whole cost. A reset checks the new PIN against the other
// employees the same way, hashes it once, consumes its token at the recovery
// service (a loopback HTTPS stand-in here) and writes in one transaction;
// its goal is to stay within 2.5x of 50 plain verify_pin_hash calls.
// Usage: bench_pin_auth [logins] (default 10).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "migrations/migrations.hpp"
#include "pin_auth/authenticate.hpp"
#include "pin_recovery/recovery_commands.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using Ms = std::chrono::duration<double, std::milli>;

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

  double total = 0, worst = 0;
  for (int i = 0; i < logins; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = authenticate_pin(std::to_string(100000 + (i * 7) % employees), grant, lock, env);
    double ms = Ms(std::chrono::steady_clock::now() - start).count();
    if (!r || !r->is_object()) {
      std::fprintf(stderr, "login %d failed\n", i);
      return 1;
    }
    total += ms;
    worst = std::max(worst, ms);
  }
  std::printf("argon2id m=%u KiB t=%u p=%u: %.1f ms per hash\n", kPinHashMemoryKiB,
              kPinHashIterations, kPinHashLanes, per_hash);
  std::printf("authenticate_pin, %d active employees, %d logins: %.1f ms per login (worst %.1f ms)\n",
              employees, logins, total / logins, worst);

  // The reset: the owner is one more administrator beside the 50.
  auto admin = hash_pin("24681357");
  if (!admin || !sqlite_exec(db->get(), "INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at)"
                                        " VALUES ('owner', 'Owner', '" + *admin + "', 'admin',"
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
  DesktopRecovery context{.db_lock = lock, .grant = &grant, .wake_lan_sync = {}, .attempt = &slot, .limiter = &limiter,
                          .business_database_path = env.business_database_path, .data_dir = data_dir.path(),
                          .api = MakerApi{service.base_url(), ApiCallOptions{std::chrono::milliseconds(15000),
                                                                             service.ca_file().string()}},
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
  std::printf("pos_reset_admin_pin, %d other active employees, %d resets: %.1f ms per reset; "
              "%d verify_pin_hash calls: %.1f ms; ratio %.2f (goal <= 2.5)\n",
              employees, resets, per_reset, employees, verifies, per_reset / verifies);
  return 0;
}

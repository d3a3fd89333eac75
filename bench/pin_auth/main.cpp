// Cost of one PIN sign-in on a shop with 50 active employees.
//
// Every login hashes the typed PIN against every active employee's stored
// Argon2id hash (so duplicate PINs are found), which makes the Argon2
// parameters the whole cost. Usage: bench_pin_auth [logins] (default 10).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "migrations/migrations.hpp"
#include "pin_auth/authenticate.hpp"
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
  return 0;
}

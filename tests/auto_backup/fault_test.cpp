// The backup writer and the restore under allocation failures: the n-th
// buffer (an allocation of 1 KiB or more: the blocks files pass through, a
// header, a key) from the start of the command fails with std::bad_alloc,
// for n across the whole command. Whatever fails, no plaintext copy of the
// database is left in the data directory and no unfinished file in the
// destination, the database is the one before or the one restored, and a
// failure anywhere in the command, its gates and file checks included, comes
// back as that task's panic with its cause, never as an exception. Small allocations are left alone: inside the
// standard library's functions that may not throw (a directory listing
// with an error code), their failure ends the process by the language's
// own rule, a crash like those the kill loops cover. Each attempt runs in a
// child of its own, so a fault that ends the process shows as a failed
// attempt, not a lost test run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <new>
#include <string>

#include "backup_fixture.hpp"
#include "common/log.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/restore.hpp"
#include "support/child_progress.hpp"

namespace {

// -1: allocations succeed. n >= 0: the buffer after n more fails, once.
std::atomic<long> countdown{-1};
// Buffers allocated while counting.
std::atomic<long> counted{0};
std::atomic<bool> counting{false};

constexpr std::size_t kBuffer = 1024;

void* allocate(std::size_t n) {
  if (n >= kBuffer) {
    if (counting.load(std::memory_order_relaxed)) counted.fetch_add(1, std::memory_order_relaxed);
    if (countdown.load(std::memory_order_relaxed) >= 0 && countdown.fetch_sub(1) == 0) throw std::bad_alloc();
  }
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {

// How many buffers work allocates when nothing fails.
long allocations_of(const std::function<void()>& work) {
  counted = 0;
  counting = true;
  work();
  counting = false;
  return counted;
}

// Runs work in a child with its n-th buffer failing; what it said, or why
// it ended.
std::string attempt_with_failure(long n, const std::function<std::string()>& work) {
  return said_by_child([&]() -> std::string {
    countdown = n;
    std::string said;
    try {
      said = work();
    } catch (const std::bad_alloc&) {
      said = "threw";  // it left the command: the page would see the dispatcher's text
    }
    countdown = -1;
    return said;
  });
}

std::vector<std::string> leftovers(const fs::path& data, const fs::path& destination) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(data)) {
    std::string n = e.path().filename().string();
    if (is_portable_snapshot_temp(n) || is_database_temporary(n)) out.push_back(n);
  }
  for (auto& e : fs::directory_iterator(destination)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".")) out.push_back(n);
  }
  return out;
}

long employees(const fs::path& db_path) {
  auto db = sqlite_connect(db_path);
  return long(**sqlite_query_int(db->get(), "SELECT COUNT(*) FROM employees"));
}

// The attempts: every buffer of a short command, about 150 spread over a
// long one.
std::vector<long> failure_points(long total) {
  std::vector<long> at;
  const long step = std::max(1L, total / 150);
  for (long n = 0; n < total; n += step) at.push_back(n);
  return at;
}

}  // namespace

TEST(BackupFaults, AFailingAllocationLeavesNoPlaintextAndNoUnfinishedFile) {
  spdlog::set_level(spdlog::level::off);
  BackupShop shop;
  ASSERT_TRUE(backup_database(shop.app, (shop.elsewhere / "first").string(), "abc", std::nullopt, shop.token));
  int made = 0;
  auto backup = [&]() -> std::string {
    auto r = backup_database(shop.app, (shop.elsewhere / ("b" + std::to_string(made))).string(), std::nullopt,
                             std::nullopt, shop.token);
    return r ? "written" : r.error().message;
  };
  const long total = allocations_of([&] { ASSERT_EQ(backup(), "written"); });
  ASSERT_GT(total, 0);
  int panics = 0;
  for (long n : failure_points(total)) {
    ++made;
    std::string said = attempt_with_failure(n, backup);
    ASSERT_TRUE(said == "written" || said == "Backup task panicked: std::bad_alloc") << "buffer " << n << ": " << said;
    panics += said.starts_with("Backup task panicked");
    ASSERT_EQ(leftovers(shop.data.path(), shop.elsewhere.path()), std::vector<std::string>{}) << "buffer " << n;
    fs::path file = shop.elsewhere / ("b" + std::to_string(made));
    if (said == "written") {
      EXPECT_EQ(fs::file_size(file) > 52, true) << "buffer " << n;
    } else {
      EXPECT_FALSE(fs::exists(file)) << "buffer " << n;
    }
  }
  EXPECT_GT(panics, 0) << "no failure reached the writer";
}

TEST(RestoreFaults, AFailingAllocationLeavesNoCandidateAndTheDatabaseWhole) {
  spdlog::set_level(spdlog::level::off);
  BackupShop shop;
  EncryptionKey key{"machine-of-this-pc"};
  StartupWarning warning;
  RestoreContext context;
  context.key = &key;
  context.db_lock = &shop.db_lock;
  context.warning = &warning;
  context.grant = &shop.grant;
  context.app_data_dir = shop.app.app_data_dir;
  // A legacy backup (the image of this PC) of the shop's two employees; the
  // live database has a third.
  ASSERT_TRUE(encrypt_runtime_database(key, shop.data.path()));
  const fs::path backup = shop.elsewhere / "image.enc";
  fs::copy_file(shop.data / "pos.db.enc", backup);
  shop.sql(
      "INSERT INTO employees (id, full_name, pin_hash, role, active, system_access, access_policy,"
      " denied_permissions, created_at, updated_at) VALUES ('e-late', 'Late', 'x', 'cashier', 1, 1, 'role',"
      " '[]', 't', 't')");
  auto restore = [&]() -> std::string {
    shop.sign_in("e-admin", "admin");
    auto r = restore_database(context, backup.string(), std::nullopt, std::nullopt, shop.token);
    return r ? "restored" : r.error().message;
  };
  // Counted on a copy of the shop, so that the attempts start from the live one.
  TempDir spare;
  for (auto& e : fs::directory_iterator(shop.data.path()))
    fs::copy_file(e.path(), spare / e.path().filename().string());
  const long total = allocations_of([&] { ASSERT_EQ(restore(), "restored"); });
  for (auto& e : fs::directory_iterator(shop.data.path())) fs::remove(e.path());
  for (auto& e : fs::directory_iterator(spare.path()))
    fs::copy_file(e.path(), shop.data / e.path().filename().string());
  ASSERT_EQ(employees(shop.data / "pos.db"), 3);
  ASSERT_GT(total, 3);
  int panics = 0;
  for (long n : failure_points(total)) {
    std::string said = attempt_with_failure(n, restore);
    ASSERT_TRUE(said == "restored" || said == "Restore task panicked: std::bad_alloc")
        << "buffer " << n << ": " << said;
    panics += said.starts_with("Restore task panicked");
    ASSERT_EQ(leftovers(shop.data.path(), shop.elsewhere.path()), std::vector<std::string>{}) << "buffer " << n;
    // The next start finds one whole database: the one before, or the backup's.
    std::ostringstream err;
    ASSERT_EQ(recover_runtime_database(shop.data.path(), key, err), std::nullopt) << "buffer " << n;
    long now = employees(shop.data / "pos.db");
    ASSERT_TRUE(now == 3 || now == 2) << "buffer " << n << ": " << now;
    if (now == 2) {
      // Back to the live database for the next attempt.
      for (auto& e : fs::directory_iterator(shop.data.path())) fs::remove(e.path());
      for (auto& e : fs::directory_iterator(spare.path()))
        fs::copy_file(e.path(), shop.data / e.path().filename().string());
    }
  }
  EXPECT_GT(panics, 0) << "no failure reached the restore task";
}

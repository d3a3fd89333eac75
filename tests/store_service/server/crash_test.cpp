// The store's first start and a snapshot, each stopped right before every
// one of its changes to files: the next start must succeed, or stop with a
// text that asks to preserve the files; it never makes a second key or a
// second main register, and no plaintext temporary survives it.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "common/log.hpp"
#include "db_crypto/db_files.hpp"
#include "store_fixture.hpp"
#include "store_service/backup/snapshot_set.hpp"
#include "support/kill_before_change.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {

// SQLite's own page writes are sampled; every change of the store's own
// files is a kill point.
constexpr int kSqliteStride = 32;

bool plaintext_left(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (is_portable_snapshot_temp(n) || n.starts_with(".pos.db.tmp-")) return true;
  }
  return false;
}

// The next start after the kill. Returns the store, or nothing after a
// refusal that says what to preserve.
std::set<std::string> refusal_texts;

std::unique_ptr<StartedStore> next_start(const fs::path& dir, int n) {
  auto s = start_store(store_args(dir));
  if (!s) {
    const std::string& m = s.error().message;
    refusal_texts.insert(m.substr(0, 160));
    bool preserve = m.find("preserve") != std::string::npos || m.find("Preserved") != std::string::npos;
    EXPECT_TRUE(preserve) << "killed before change " << n << ": " << m;
    return nullptr;
  }
  return std::move(*s);
}

}  // namespace

TEST(StoreCrashSafety, FirstStartKilledBeforeEachChange) {
  spdlog::set_level(spdlog::level::warn);
  int n = 1, refusals = 0;
  for (;; ++n) {
    ScratchDir tmp;
    fs::path dir = tmp / "store";
    bool killed = killed_before_change(
        [&] {
          auto s = start_store(store_args(dir));
          if (!s) _exit(3);
          stop_store(std::move(*s));
        },
        n, kSqliteStride);
    std::optional<std::string> key_before;
    if (fs::exists(dir / "store-key.enc")) {
      auto k = read_whole_file(dir / "store-key.enc");
      key_before.emplace(k->begin(), k->end());
    }
    auto s = next_start(dir, n);
    if (!s) {
      ++refusals;
    } else {
      auto c = s->opened.pool->acquire();
      ASSERT_EQ(sql_int(c->get(), "SELECT COUNT(*) FROM store_registers"), 1) << "killed before change " << n;
      ASSERT_EQ(sql_int(c->get(), "SELECT COUNT(*) FROM store_registers WHERE is_main=1"), 1);
      c = PooledConnection();
      if (key_before) {
        auto k = read_whole_file(dir / "store-key.enc");
        ASSERT_EQ(std::string(k->begin(), k->end()), *key_before) << "a second key, killed before change " << n;
      }
      stop_store(std::move(s));
    }
    EXPECT_FALSE(plaintext_left(dir)) << "killed before change " << n;
    if (!killed) break;
  }
  EXPECT_GT(n, 20);
  // Only a stop between placing the key file and the certificate refuses:
  // the incomplete identity is not repaired.
  for (const auto& t : refusal_texts)
    EXPECT_EQ(t, "Store TLS identity is incomplete; preserve files and recover the store identity");
  EXPECT_LE(refusals, 8);
}

TEST(StoreCrashSafety, SnapshotKilledBeforeEachChange) {
  spdlog::set_level(spdlog::level::warn);
  TempDir base;
  fs::path seed = base / "store";
  {
    auto s = start_store(store_args(seed));
    ASSERT_TRUE(s);
    auto c = (*s)->opened.pool->acquire();
    add_product(c->get(), "p1", "Tea");
    c = PooledConnection();
    stop_store(std::move(*s));
  }
  int n = 1;
  for (;; ++n) {
    ScratchDir tmp;
    fs::path dir = tmp / "store";
    fs::copy(seed, dir, fs::copy_options::recursive);
    bool killed = killed_before_change(
        [&] {
          auto s = start_store(store_args(dir));
          if (!s) _exit(3);
          if (!write_store_snapshot(*(*s)->opened.pool, dir, dir / "backups")) _exit(4);
          stop_store(std::move(*s));
        },
        n, kSqliteStride);
    auto s = next_start(dir, n);
    ASSERT_TRUE(s) << "killed before change " << n;
    auto c = s->opened.pool->acquire();
    ASSERT_EQ(sql_int(c->get(), "SELECT COUNT(*) FROM products WHERE id='p1'"), 1) << "killed before change " << n;
    c = PooledConnection();
    EXPECT_FALSE(plaintext_left(dir)) << "killed before change " << n;
    // Whatever the kill left in the snapshot directory, the next snapshot works.
    ASSERT_TRUE(write_store_snapshot(*s->opened.pool, dir, dir / "backups")) << "killed before change " << n;
    stop_store(std::move(s));
    if (!killed) break;
  }
  EXPECT_GT(n, 20);
}

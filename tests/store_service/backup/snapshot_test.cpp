// Snapshot sets of a running store: their layout and encryption, the
// search index of the copy, how old sets are pruned, and the periodic task.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/canonical_json.hpp"
#include "db_crypto/backup_file.hpp"
#include "db_crypto/backup_key_file.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "diagnostics/spool.hpp"
#include "store_fixture.hpp"
#include "store_service/backup/snapshot_loop.hpp"
#include "store_service/backup/snapshot_set.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string text_of_file(const fs::path& p) {
  auto b = read_whole_file(p);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

fs::path sibling(const fs::path& db_file, const char* ext) {
  fs::path p = db_file;
  p.replace_extension(ext);
  return p;
}

std::unique_ptr<StartedStore> running_store(const fs::path& dir) {
  auto s = start_store(store_args(dir));
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

}  // namespace

TEST(StoreSnapshot, PasswordSetOpensAnywhereAndKeepsSearchIntact) {
  TempDir tmp;
  fs::path dir = tmp / "store";
  write_shop_image(dir, [](sqlite3* db) {
    // Gaps in the products' rowids, which VACUUM closes.
    add_product(db, "p1", "Olive oil");
    add_product(db, "p2", "Basmati rice");
    add_product(db, "p3", "Turkish coffee");
    sql(db, "DELETE FROM products WHERE id='p1'");
  });
  fs::create_directories(dir);
  ASSERT_TRUE(create_backup_key_file(dir / kBackupKeyFile, machine_uid(), "recovery words"));
  auto s = running_store(dir);
  ASSERT_TRUE(s);
  auto written = write_store_snapshot(*s->opened.pool, dir, dir / "backups");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(written->filename().string().starts_with("vorthane-store-"));
  EXPECT_TRUE(written->filename().string().ends_with(".db.enc"));

  auto db_bytes = *read_whole_file(*written);
  EXPECT_EQ(std::string(db_bytes.begin(), db_bytes.begin() + 8), "VPOSBK01");
  auto manifest = decode_snapshot_manifest(text_of_file(sibling(*written, "snapshot.json")));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, 1);
  EXPECT_EQ(manifest->database, written->filename().string());
  EXPECT_EQ(manifest->database_hash, sha256_hex(db_bytes));
  ASSERT_TRUE(manifest->identity);
  auto identity_bytes = *read_whole_file(dir / "backups" / *manifest->identity);
  EXPECT_EQ(*manifest->identity_hash, sha256_hex(identity_bytes));
  EXPECT_EQ(text_of_file(sibling(*written, "snapshot.json")), encode_snapshot_manifest(*manifest));
  EXPECT_TRUE(text_of_file(sibling(*written, "snapshot.json")).starts_with("{\n  \"version\": 1,\n  \"database\": "));

  // Another machine opens both members with the password alone.
  auto plain = decrypt_backup_file("another machine", db_bytes, "recovery words");
  ASSERT_TRUE(plain) << plain.error().message;
  ASSERT_TRUE(write_new_file(tmp / "copy.db", *plain));
  auto copy = sqlite_connect(tmp / "copy.db");
  ASSERT_TRUE(copy);
  EXPECT_EQ(sql_text(copy->get(),
                     "SELECT p.id FROM products_fts JOIN products p ON p.rowid = products_fts.rowid "
                     "WHERE products_fts MATCH 'coffee'"),
            "p3");
  auto id_plain = decrypt_backup_file("another machine", identity_bytes, "recovery words");
  ASSERT_TRUE(id_plain);
  auto identity = decode_snapshot_identity(std::string(id_plain->begin(), id_plain->end()));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->certificate, text_of_file(dir / "store-certificate.pem"));
  EXPECT_TRUE(identity->private_key.starts_with("-----BEGIN PRIVATE KEY-----"));
  // No plaintext copy is left in the data directory.
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(is_portable_snapshot_temp(e.path().filename().string())) << e.path();
}

TEST(StoreSnapshot, WithoutKeyFileOnlyThisMachineOpensIt) {
  TempDir tmp;
  fs::path dir = tmp / "store";
  auto s = running_store(dir);
  ASSERT_TRUE(s);
  auto a = write_store_snapshot(*s->opened.pool, dir, dir / "backups");
  auto b = write_store_snapshot(*s->opened.pool, dir, dir / "backups");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // two in the same second still differ
  auto bytes = *read_whole_file(*a);
  EXPECT_NE(std::string(bytes.begin(), bytes.begin() + 8), "VPOSBK01");
  EXPECT_TRUE(decrypt_backup_file(machine_uid(), bytes, std::nullopt));
  EXPECT_FALSE(decrypt_backup_file("another machine", bytes, std::nullopt));
}

TEST(StoreSnapshot, NoIdentityWithoutTheMainRegisterRecord) {
  TempDir tmp;
  fs::path dir = tmp / "store";
  auto s = running_store(dir);
  ASSERT_TRUE(s);
  fs::rename(dir / "local-register.enc", tmp / "kept");
  auto written = write_store_snapshot(*s->opened.pool, dir, dir / "backups");
  ASSERT_TRUE(written);
  auto manifest = *decode_snapshot_manifest(text_of_file(sibling(*written, "snapshot.json")));
  EXPECT_FALSE(manifest.identity);
  EXPECT_FALSE(manifest.identity_hash);
  EXPECT_NE(text_of_file(sibling(*written, "snapshot.json")).find("\"identity\": null"), std::string::npos);
  EXPECT_FALSE(fs::exists(sibling(*written, "identity.enc")));
}

TEST(StoreSnapshot, ABadKeyFileFailsEverySnapshotAndWritesNothing) {
  TempDir tmp;
  fs::path dir = tmp / "store";
  auto s = running_store(dir);
  ASSERT_TRUE(s);
  std::string content = "[\"" + std::string(64, 'a') + "\",\"" + std::string(30, 'b') + "\"]";
  ASSERT_TRUE(create_store_file(
      dir / kBackupKeyFile, *encrypt_with_secret(machine_uid(), std::vector<uint8_t>(content.begin(), content.end()))));
  auto written = write_store_snapshot(*s->opened.pool, dir, dir / "backups");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Invalid backup salt");
  EXPECT_TRUE(fs::is_empty(dir / "backups"));
}

namespace {

std::string set_stem(const std::string& stamp, int n) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "0193b7e2-0000-7000-8000-%012d", n);
  return "vorthane-store-" + stamp + "-" + uuid;
}

void write_set(const fs::path& dir, const std::string& stem, bool complete) {
  for (const char* ext : {".db.enc", ".db.identity.enc", ".db.snapshot.json"}) {
    if (!complete && std::string_view(ext) == ".db.snapshot.json") continue;
    std::ofstream(dir / (stem + ext)) << "x";
  }
}

std::string stamp_of(std::chrono::system_clock::time_point t) { return snapshot_time_stamp(t); }

}  // namespace

TEST(StoreSnapshotRetention, RecentSetsDailySetsAndLeftovers) {
  TempDir tmp;
  fs::path dir = tmp / "backups";
  fs::create_directories(dir);
  // Hourly sets for 20 days, newest last; n numbers them oldest first.
  auto now = std::chrono::system_clock::from_time_t(1767225600 + 20 * 86400 + 12 * 3600);  // noon UTC
  std::vector<std::string> stems;
  for (int h = 20 * 24; h >= 1; --h) {
    stems.push_back(set_stem(stamp_of(now - std::chrono::hours(h)), int(stems.size())));
    write_set(dir, stems.back(), true);
  }
  // A failed attempt among old sets, one after the newest set, and files of
  // other kinds.
  std::string old_failed = set_stem(stamp_of(now - std::chrono::hours(100) + 1s), 9000);
  write_set(dir, old_failed, false);
  std::string newest_failed = set_stem(stamp_of(now - 10s), 9001);
  write_set(dir, newest_failed, false);
  ASSERT_TRUE(create_store_file(dir / "notes.txt", std::string_view("keep")));
  ASSERT_TRUE(create_store_file(dir / "vorthane-store-backup.db.enc", std::string_view("keep")));

  prune_snapshot_sets(dir, now);

  std::set<std::string> complete;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.ends_with(".db.snapshot.json")) complete.insert(n.substr(0, n.size() - 17));
  }
  // The 48 newest, plus the newest of each of the 14 days before them.
  for (size_t i = stems.size() - 48; i < stems.size(); ++i) EXPECT_TRUE(complete.count(stems[i])) << stems[i];
  size_t daily = 0;
  for (size_t i = 0; i < stems.size() - 48; ++i)
    if (complete.count(stems[i])) {
      ++daily;
      // The last one of its UTC day (23:xx here), within the last 14 days.
      EXPECT_EQ(stems[i].substr(24, 2), "23") << stems[i];
    }
  EXPECT_EQ(daily, 12u);  // days 3..14 back; days 1 and 2 lie within the 48 newest
  EXPECT_EQ(complete.size(), 48u + daily);
  // Every removed set is removed whole.
  for (const auto& stem : stems)
    if (!complete.count(stem)) {
      EXPECT_FALSE(fs::exists(dir / (stem + ".db.enc"))) << stem;
    }
  EXPECT_FALSE(fs::exists(dir / (old_failed + ".db.enc")));
  EXPECT_TRUE(fs::exists(dir / (newest_failed + ".db.enc")));  // may still be being written
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "vorthane-store-backup.db.enc"));

  // The cut-over directory is never pruned.
  fs::path cutover = tmp / "cutover-backups";
  fs::create_directories(cutover);
  for (int i = 0; i < 60; ++i) write_set(cutover, set_stem(stamp_of(now - std::chrono::hours(24 * 30 + i)), i), true);
  prune_snapshot_sets(cutover, now);
  EXPECT_EQ(std::distance(fs::directory_iterator(cutover), fs::directory_iterator()), 180);
}

// A store restarted over and over within an hour takes a snapshot at each
// start: one of them is kept, not a row of near copies that pushes the
// older hours out. Before the first snapshot of a run, a set left
// unfinished by the run before is removed, however new it is.
TEST(StoreSnapshotRetention, ARestartLoopKeepsOneSetAnHourAndAStartDropsUnfinishedOnes) {
  TempDir tmp;
  fs::path dir = tmp / "backups";
  fs::create_directories(dir);
  auto now = std::chrono::system_clock::from_time_t(1767225600 + 20 * 86400 + 12 * 3600);  // noon UTC
  std::vector<std::string> hourly;  // from 11:00 this morning back over three days, newest first
  for (int h = 1; h <= 72; ++h) {
    hourly.push_back(set_stem(stamp_of(now - std::chrono::hours(h)), h));
    write_set(dir, hourly.back(), true);
  }
  // Forty starts between 11:01 and 11:53 this morning.
  std::vector<std::string> restarts;
  for (int i = 0; i < 40; ++i) {
    restarts.push_back(set_stem(stamp_of(now - 59min + i * 80s), 1000 + i));
    write_set(dir, restarts.back(), true);
  }
  const std::string cut_short = set_stem(stamp_of(now - 10s), 2000);
  write_set(dir, cut_short, false);

  auto complete = [&] {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (n.ends_with(".db.snapshot.json")) out.insert(n.substr(0, n.size() - 17));
    }
    return out;
  };
  prune_snapshot_sets(dir, now);
  auto kept = complete();
  for (size_t i = 0; i + 1 < restarts.size(); ++i) EXPECT_FALSE(kept.count(restarts[i])) << restarts[i];
  EXPECT_TRUE(kept.count(restarts.back()));
  // The hour 11:00-12:00 counts once, with the restarts: 47 earlier hours stay.
  for (size_t i = 1; i < 48; ++i) EXPECT_TRUE(kept.count(hourly[i])) << hourly[i];
  EXPECT_TRUE(fs::exists(dir / (cut_short + ".db.enc"))) << "may still be being written";

  prune_snapshot_sets(dir, now, true);
  EXPECT_FALSE(fs::exists(dir / (cut_short + ".db.enc")));
  EXPECT_FALSE(fs::exists(dir / (cut_short + ".db.identity.enc")));
  EXPECT_EQ(complete(), kept);
}

namespace {

// Runs the loop on its own runtime until stop_when says so.
struct LoopRun {
  asio::io_context ioc;
  asio::thread_pool blocking{2};
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::ostringstream err;

  void run(SnapshotLoopOptions o) {
    o.blocking = &blocking;
    o.err = &err;
    bool ended = false;
    asio::co_spawn(asio::make_strand(ioc), run_snapshot_loop(std::move(o), stop),
                   [&](std::exception_ptr) { ended = true; });
    ioc.run();
    EXPECT_TRUE(ended);
    blocking.join();
  }
};

}  // namespace

TEST(StoreSnapshotLoop, MissedTicksCollapseIntoOneAndAStopWaitsForTheSnapshot) {
  LoopRun loop;
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::chrono::steady_clock::time_point slow_end;
  std::mutex m;
  SnapshotLoopOptions o;
  o.period = 100ms;
  o.snapshot = [&]() -> Result<> {
    std::lock_guard l(m);
    starts.push_back(std::chrono::steady_clock::now());
    if (starts.size() == 1) {
      std::this_thread::sleep_for(650ms);  // six periods late
      slow_end = std::chrono::steady_clock::now();
    }
    if (starts.size() == 4) {
      loop.stop->set();  // asked to stop mid-snapshot: it still finishes
      std::this_thread::sleep_for(50ms);
    }
    return {};
  };
  loop.run(o);
  ASSERT_EQ(starts.size(), 4u);
  // The catch-up is the one missed tick, and the period then counts from
  // the slow snapshot's end: a burst of the five missed ticks would start
  // the third snapshot right behind the second. Measured from the slow
  // snapshot's end, not between starts, so a busy machine's delay in
  // handing a snapshot to its thread cannot shorten what is checked.
  EXPECT_GE(starts[1] - starts[0], 650ms);
  EXPECT_GE(starts[2] - slow_end, 100ms);
}

TEST(StoreSnapshotLoop, AFailureIsReportedAndTheLoopGoesOn) {
  TempDir tmp;
  LoopRun loop;
  fs::create_directories(tmp / "diagnostics");
  ASSERT_TRUE(
      write_file_durably(tmp / "diagnostics" / "consent", std::vector<uint8_t>{'e', 'n', 'a', 'b', 'l', 'e', 'd'}));
  SnapshotLoopOptions o;
  o.period = 10ms;
  o.diagnostics = build_diagnostics_runtime(tmp.path());
  int calls = 0;
  o.snapshot = [&]() -> Result<> {
    if (++calls == 2) loop.stop->set();
    return fail("Invalid backup salt");
  };
  loop.run(o);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(loop.err.str(),
            "[Vorthane store backup] Invalid backup salt\n[Vorthane store backup] Invalid backup salt\n");
  EXPECT_EQ(list_spool_files(tmp / "diagnostics" / "service").size(), 2u);
}

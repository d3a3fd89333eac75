// A backup of a large shop database (the whole writer: the private VACUUM
// INTO snapshot, its integrity check, the streamed seal, the durable write of
// the sealed file) against `cp` + `sync` of the same database timed in the
// same run, with each step's share of the steps timed one by one, and the
// writer's peak memory.
//
//   bench_backup [size in MB, default 200] [runs, default 3]
//
// The shop is generated: products, and sale lines that name them, with text
// of a till's usual length, keyed as the till keys them (UUID v7 text, so in
// the order they were rung up) and indexed by sale and by product as the
// real sale lines are. Ratios are printed as min / median / max.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "common/durable_write.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/backup_file.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/file_stream.hpp"
#include "db_crypto/recovery.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::bench;
namespace fs = std::filesystem;

namespace {

int die(const char* step, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", step, why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [mb, runs] = size_and_runs(argc, argv, 200);
  vpos::testing::TempDir dir;
  const fs::path db_path = dir / "pos.db";
  {
    auto db = sqlite_open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) return die("open", db.error().message);
    // About 310 bytes a sale line with its index entries.
    const long lines = mb * 1'000'000 / 310;
    auto r = sqlite_exec(
        db->get(),
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO settings VALUES ('store_name', 'بقالة النور');"
        "CREATE TABLE products(id TEXT PRIMARY KEY, name TEXT, barcode TEXT, price_piasters INTEGER);"
        "CREATE TABLE sale_lines(id TEXT PRIMARY KEY, sale_id TEXT, product_id TEXT REFERENCES products(id),"
        " qty_milli INTEGER, price_piasters INTEGER, note TEXT, created_at TEXT);"
        "CREATE INDEX idx_lines_sale ON sale_lines(sale_id);"
        "CREATE INDEX idx_lines_product ON sale_lines(product_id, sale_id); BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
        " INSERT INTO products SELECT printf('p%06d', i), 'منتج رقم ' || i, printf('622%010d', i), i * 25 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(lines) +
            ")"
            // A UUID v7: 48 bits of milliseconds (a line every 7 s), then random bits.
            " INSERT INTO sale_lines SELECT printf('%08x-%04x-7%s-8%s-%s', ms >> 16, ms & 65535,"
            " substr(h, 1, 3), substr(h, 4, 3), substr(h, 7, 12)), printf('s%08d', i / 4),"
            " printf('p%06d', 1 + i % 20000), 1000 + i % 5000, 250 + i % 9000, hex(randomblob(60)),"
            " strftime('%Y-%m-%dT%H:%M:%S', 1700000000 + i * 7, 'unixepoch')"
            " FROM (SELECT i, 1700000000000 + i * 7000 AS ms, lower(hex(randomblob(9))) AS h FROM n);"
            "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
    if (!r) return die("fill", r.error().message);
  }
  const double size = double(fs::file_size(db_path));
  BackupKey key{};
  BackupSalt salt{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 1);
  std::string key_hex, salt_hex;
  for (uint8_t b : key) key_hex += "0123456789abcdef"[b >> 4], key_hex += "0123456789abcdef"[b & 15];
  salt_hex = std::string(32, '5');
  salt.fill(0x55);

  std::vector<double> ratios, writers, anchors, vacuum, check, seal, write;
  for (int run = 0; run < runs; ++run) {
    double anchor = 0, writer = 0;
    const bool ok = alternate(
        run,
        [&] {
          anchor = timed_copy_and_sync(db_path, dir / "anchor.db");
          if (anchor < 0) die("cp", "failed");
          return anchor >= 0;
        },
        [&] {
          const fs::path out = dir / ("backup-" + std::to_string(run) + ".vorthane-backup");
          auto t0 = Clock::now();
          auto r = create_backup_snapshot(std::nullopt, db_path, dir.path(), out, key_hex, salt_hex, std::nullopt);
          writer = seconds_since(t0);
          if (!r) die("backup", r.error().message);
          else fs::remove(out);
          return r.has_value();
        });
    if (!ok) return 1;
    writers.push_back(writer);
    anchors.push_back(anchor);
    ratios.push_back(writer / anchor);

    // The same steps one by one, as the writer takes them, for their shares.
    const fs::path snap = dir / "snapshot.tmp", sealed_path = dir / "sealed.tmp";
    auto t = Clock::now();
    {
      auto db = sqlite_connect(db_path);
      if (!db) return die("open", db.error().message);
      (void)sqlite_exec(db->get(), "PRAGMA synchronous = OFF");
      if (auto v = vacuum_into_private_file(db->get(), snap); !v) return die("vacuum", v.error().message);
      (void)sqlite_exec(db->get(), "PRAGMA synchronous = FULL");
    }
    vacuum.push_back(seconds_since(t));
    t = Clock::now();
    if (auto v = open_and_verify_database(snap); !v) return die("check", v.error().message);
    check.push_back(seconds_since(t));
    t = Clock::now();
    auto out = TemporaryFile::create(sealed_path);
    if (!out) return die("create", out.error().message);
    std::array<uint8_t, 36> header{};
    std::memcpy(header.data(), "VPOSBK01", 8);
    std::memcpy(header.data() + 8, salt.data(), salt.size());
    std::array<uint8_t, 12> nonce{};
    if (auto s = seal_file_into(snap, key, nonce, header, std::span(header).first(24), *out, "Read"); !s)
      return die("seal", s.error().message);
    seal.push_back(seconds_since(t));
    t = Clock::now();
    if (auto f = out->finish(); !f) return die("write", f.error().message);
    if (auto p = out->place_new(sealed_path); !p) return die("write", p.error().message);
    write.push_back(seconds_since(t));
    remove_plaintext_copy(snap);
    fs::remove(sealed_path);
  }
  // The writer's peak memory, alone in a child of its own.
  long peak_kb = -1;
  if (pid_t pid = ::fork(); pid == 0) {
    auto r = create_backup_snapshot(std::nullopt, db_path, dir.path(), dir / "peak.vorthane-backup", key_hex, salt_hex,
                                    std::nullopt);
    ::_exit(r ? 0 : 1);
  } else if (pid > 0) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      peak_kb = usage.ru_maxrss;
    fs::remove(dir / "peak.vorthane-backup");
  }
  Spread w = spread(writers), a = spread(anchors);
  const double parts = spread(vacuum).median + spread(check).median + spread(seal).median + spread(write).median;
  auto share = [&](const std::vector<double>& v) { return 100.0 * spread(v).median / parts; };
  std::printf("database size %.1f MB, %d runs\n", size / 1e6, runs);
  std::printf("backup writer median %.3f s, cp + sync median %.3f s\n", w.median, a.median);
  print_ratio(spread(ratios), "6");
  std::printf("shares: VACUUM INTO %.0f%%, integrity check %.0f%%, seal %.0f%%, durable write %.0f%%\n", share(vacuum),
              share(check), share(seal), share(write));
  // The check runs beside the seal and the write: the writer takes less than
  // the sum of its steps.
  std::printf("steps one by one: sum of medians %.3f s (the writer overlaps the check with the seal)\n", parts);
  std::printf("writer peak memory %ld KB (database %.0f KB)\n", peak_kb, size / 1024);
  return 0;
}

// The idle re-encryption of a large database (the whole cycle: checkpoint,
// encryption, the verifying read-back, the image and marker in place, the
// plaintext removed and a fresh one from the image), which holds DbLock while
// it runs, against `cp` + `sync` of the same file timed in the same run, and
// the memory it takes above what the program held before.
//
//   bench_db_crypto [size in MB, default 210] [runs, default 3]
//
// Each run makes one small write first, so there is a journal to fold in, as
// after the 8 s idle wait. Ratios are printed as min / median / max.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <algorithm>

#include "common/sqlite.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/reencrypt.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A field of /proc/self/status in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// Lets VmHWM start again from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  long mb = argc > 1 ? std::atol(argv[1]) : 210;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (runs < 3) runs = 3;
  vpos::testing::TempDir dir;
  const EncryptionKey key{"0123456789abcdef0123456789abcdef"};
  {
    auto db = sqlite_open(dir / kDbFile, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) return std::fprintf(stderr, "open: %s\n", db.error().message.c_str()), 1;
    auto r = sqlite_exec(db->get(),
                         "PRAGMA journal_mode=WAL; CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT);"
                         "CREATE TABLE blobs(id INTEGER PRIMARY KEY, data BLOB); BEGIN;"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(mb * 4) +
                             ") INSERT INTO blobs(data) SELECT randomblob(262144) FROM n; COMMIT;"
                             "PRAGMA wal_checkpoint(TRUNCATE);");
    if (!r) return std::fprintf(stderr, "fill: %s\n", r.error().message.c_str()), 1;
  }
  const double size = double(fs::file_size(dir / kDbFile));
  const std::string copy_cmd = "cp " + (dir / kDbFile).string() + " " + (dir / "anchor.db").string() + " && sync " +
                               (dir / "anchor.db").string();

  std::vector<double> ratios, cycles, anchors;
  long peak_over = 0;
  for (int run = 0; run < runs; ++run) {
    {
      auto db = sqlite_open(dir / kDbFile, SQLITE_OPEN_READWRITE);
      if (!db || !sqlite_exec(db->get(), "INSERT OR REPLACE INTO settings VALUES ('run', '" + std::to_string(run) + "')"))
        return std::fputs("write failed\n", stderr), 1;
    }
    // Alternate which goes first, so neither always finds the cache warmer.
    double anchor = 0, cycle = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (run % 2 == 0)) {
        fs::remove(dir / "anchor.db");
        auto t0 = Clock::now();
        if (std::system(copy_cmd.c_str()) != 0) return std::fputs("cp failed\n", stderr), 1;
        anchor = seconds_since(t0);
        fs::remove(dir / "anchor.db");
      } else {
        long before = status_kib("VmRSS:");
        reset_peak();
        auto t0 = Clock::now();
        auto r = reencrypt_blocking(key, dir.path());
        cycle = seconds_since(t0);
        if (!r) return std::fprintf(stderr, "reencrypt: %s\n", r.error().message.c_str()), 1;
        peak_over = std::max(peak_over, status_kib("VmHWM:") - before);
      }
    }
    cycles.push_back(cycle);
    anchors.push_back(anchor);
    ratios.push_back(cycle / anchor);
  }
  Spread r = spread(ratios), c = spread(cycles), a = spread(anchors);
  std::printf("database size %.1f MB, %d runs\n", size / 1e6, runs);
  std::printf("idle re-encryption (whole cycle) median %.3f s, cp + sync median %.3f s\n", c.median, a.median);
  std::printf("ratio min %.2f median %.2f max %.2f (goal <= 3)\n", r.min, r.median, r.max);
  std::printf("peak memory over the program's own: %.1f MiB (goal <= 64)\n", double(peak_over) / 1024.0);
  return 0;
}

// The idle re-encryption of a large database (the whole cycle: checkpoint,
// encryption, the verifying read-back, the image and marker in place, the
// plaintext removed and a fresh one from the image), which holds DbLock while
// it runs, against `cp` + `sync` of the same file timed in the same run, and
// the memory it takes above what the program held before. The replaced
// image and plaintext are freed after the lock on a helper thread (on a
// disk that discards freed blocks that takes about as long as writing
// them); the benchmark waits for it outside the timed cycle, so that it
// never slows the anchor, and prints how long it took.
//
//   bench_db_crypto [size in MB, default 210] [runs, default 3]
//
// Each run makes one small write first, so there is a journal to fold in, as
// after the 8 s idle wait. Ratios are printed as min / median / max.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <algorithm>

#include "bench_db.hpp"
#include "bench_measure.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/reencrypt.hpp"
#include "db_crypto/retired_file.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::bench;
namespace fs = std::filesystem;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  const auto [mb, runs] = size_and_runs(argc, argv, 210);
  vpos::testing::TempDir dir;
  const EncryptionKey key{"0123456789abcdef0123456789abcdef"};
  {
    auto db = sqlite_open(dir / kDbFile, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) return std::fprintf(stderr, "open: %s\n", db.error().message.c_str()), 1;
    auto r = sqlite_exec(db->get(), "PRAGMA journal_mode=WAL; CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT)");
    if (r) r = fill_with_random_blobs(db->get(), "blobs", mb * 4, 262144);
    if (r) r = sqlite_exec(db->get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!r) return std::fprintf(stderr, "fill: %s\n", r.error().message.c_str()), 1;
  }
  const double size = double(fs::file_size(dir / kDbFile));

  std::vector<double> ratios, cycles, anchors, freed;
  long peak_over = 0;
  for (int run = 0; run < runs; ++run) {
    {
      auto db = sqlite_open(dir / kDbFile, SQLITE_OPEN_READWRITE);
      if (!db ||
          !sqlite_exec(db->get(), "INSERT OR REPLACE INTO settings VALUES ('run', '" + std::to_string(run) + "')"))
        return std::fputs("write failed\n", stderr), 1;
    }
    double anchor = 0, cycle = 0;
    const bool ok = alternate(
        run,
        [&] {
          anchor = timed_copy_and_sync(dir / kDbFile, dir / "anchor.db");
          if (anchor < 0) std::fputs("cp failed\n", stderr);
          return anchor >= 0;
        },
        [&] {
          long before = status_kib("VmRSS:");
          reset_peak();
          auto t0 = Clock::now();
          auto r = reencrypt_blocking(key, dir.path());
          cycle = seconds_since(t0);
          auto t1 = Clock::now();
          wait_for_background_closes();
          freed.push_back(seconds_since(t1));
          if (!r) return std::fprintf(stderr, "reencrypt: %s\n", r.error().message.c_str()), false;
          peak_over = std::max(peak_over, status_kib("VmHWM:") - before);
          return true;
        });
    if (!ok) return 1;
    cycles.push_back(cycle);
    anchors.push_back(anchor);
    ratios.push_back(cycle / anchor);
  }
  Spread c = spread(cycles), a = spread(anchors);
  std::printf("database size %.1f MB, %d runs\n", size / 1e6, runs);
  std::printf("idle re-encryption (whole cycle) median %.3f s, cp + sync median %.3f s\n", c.median, a.median);
  print_ratio(spread(ratios), "3");
  std::printf("replaced files freed after the cycle, off the lock: median %.3f s\n", spread(freed).median);
  std::printf("peak memory over the program's own: %.1f MiB (goal <= 64)\n", double(peak_over) / 1024.0);
  return 0;
}

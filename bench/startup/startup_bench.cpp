// Cold start of a standalone PC up to "Database migrations complete" on a
// large encrypted database, against decrypting that same image into a
// plaintext file (the least any start from pos.db.enc must do), timed in the
// same run.
//
//   bench_startup [size in MB, default 200] [runs, default 3]
//
// Builds a migrated shop database padded to the size, encrypts it as
// pos.db.enc under this machine's key, and leaves the directory as a clean
// exit does. Each start runs in a child process of its own (start-up takes
// process-wide state such as store.lock); afterwards the plaintext is removed
// again, so every start begins from the image. Ratios are printed as
// min / median / max.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_measure.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/file_stream.hpp"
#include "lib/app_setup.hpp"
#include "lib/desktop.hpp"
#include "migrations/migrations.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::bench;
namespace fs = std::filesystem;

namespace {

// One start-up in a child; its time in milliseconds, or a negative value.
double timed_startup() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    StateRegistry states;
    register_initial_states(states, machine_uid());
    StartupOptions options;
    options.install_crash_hook = false;
    auto t0 = Clock::now();
    auto r = run_startup(states, options, nullptr);
    double ms = ms_since(t0);
    if (!r || r->end != StartupEnd::Standalone) {
      std::fprintf(stderr, "start-up failed: %s\n", r ? "not standalone" : r.error().message.c_str());
      ms = -1;
    }
    (void)::write(fds[1], &ms, sizeof ms);
    ::_exit(0);
  }
  ::close(fds[1]);
  double ms = -1;
  if (::read(fds[0], &ms, sizeof ms) != ssize_t(sizeof ms)) ms = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [mb, runs] = size_and_runs(argc, argv, 200);
  testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("VORTHANE_TEST_API_URL", "https://127.0.0.1:1", 1);
  fs::path dir = home.path() / "data" / "com.vorthanetech.vorthanepos";
  fs::create_directories(dir);

  {
    auto db = sqlite_open(dir / "pos.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // WAL, as the program keeps it: the image carries the journal mode.
    if (!db || !sqlite_exec(db->get(), "PRAGMA journal_mode = WAL") || !run_migrations(db->get()))
      return std::fputs("could not build the database\n", stderr), 1;
    if (!fill_with_random_blobs(db->get(), "bench_padding", mb * 16, 65536) ||
        !sqlite_exec(db->get(), "PRAGMA wal_checkpoint(TRUNCATE)"))
      return std::fputs("could not pad the database\n", stderr), 1;
  }
  EncryptionKey key{machine_uid()};
  if (!encrypt_runtime_database(key, dir) || !remove_runtime_database(dir))
    return std::fputs("could not encrypt the database\n", stderr), 1;
  double image_mb = double(fs::file_size(dir / "pos.db.enc")) / (1024.0 * 1024.0);

  std::vector<double> ratios, starts, decrypts;
  for (int run = 0; run < runs; ++run) {
    double start = 0, decrypt = 0;
    const bool ok = alternate(
        run,
        [&] {
          auto t0 = Clock::now();
          auto out = TemporaryFile::create(home.path() / "decrypted.db");
          bool done = out && decrypt_file_into(dir / "pos.db.enc", key.secret, plaintext_into(*out), "Read enc") &&
                      out->finish();
          decrypt = ms_since(t0);
          if (!done) std::fputs("could not decrypt\n", stderr);
          return done;
        },
        [&] {
          start = timed_startup();
          if (start < 0) return false;
          // Back to the state a clean exit leaves: the image and its marker.
          if (!remove_runtime_database(dir)) return std::fputs("could not reset\n", stderr), false;
          fs::remove(dir / "store.lock");
          return true;
        });
    if (!ok) return 1;
    starts.push_back(start);
    decrypts.push_back(decrypt);
    ratios.push_back(start / decrypt);
  }
  Spread s = spread(starts), d = spread(decrypts);
  std::printf("encrypted database: %.1f MB, %d runs\n", image_mb, runs);
  std::printf(
      "start-up to \"Database migrations complete\" median %.0f ms, decrypting the image to a file median "
      "%.0f ms\n",
      s.median, d.median);
  print_ratio(spread(ratios), "1.5");
  return 0;
}

// Cold start of a standalone PC up to "Database migrations complete" on a
// large encrypted database, with the share of it spent decrypting.
//
//   bench_startup [size in MB, default 200]
//
// Builds a migrated shop database padded to the size, encrypts it as
// pos.db.enc under this machine's key, then times the whole start-up
// sequence (no window) and, separately, the in-memory decryption of the
// same image.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/sqlite.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/db_files.hpp"
#include "lib/app_setup.hpp"
#include "lib/desktop.hpp"
#include "migrations/migrations.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  long mb = argc > 1 ? std::atol(argv[1]) : 200;
  testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("VORTHANE_TEST_API_URL", "https://127.0.0.1:1", 1);
  fs::path dir = home.path() / "data" / "com.vorthanetech.vorthanepos";
  fs::create_directories(dir);

  {
    auto db = sqlite_open(dir / "pos.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db || !run_migrations(db->get())) return std::fputs("could not build the database\n", stderr), 1;
    sqlite_exec(db->get(), "CREATE TABLE bench_padding(id INTEGER PRIMARY KEY, blob BLOB)");
    sqlite_exec(db->get(), "BEGIN");
    auto ins = Stmt::prepare(db->get(), "INSERT INTO bench_padding(blob) VALUES (randomblob(65536))");
    for (long i = 0; i < mb * 16; ++i) {
      ins->run();
      ins->reset();
    }
    sqlite_exec(db->get(), "COMMIT");
  }
  EncryptionKey key{machine_uid()};
  if (!encrypt_runtime_database(key, dir) || !remove_runtime_database(dir))
    return std::fputs("could not encrypt the database\n", stderr), 1;
  double image_mb = double(fs::file_size(dir / "pos.db.enc")) / (1024.0 * 1024.0);

  // Decryption alone: the image already in memory, so no file I/O counts.
  std::string image;
  {
    std::ifstream in(dir / "pos.db.enc", std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto d0 = Clock::now();
  auto plain = decrypt_with_secret(key.secret, reinterpret_cast<const uint8_t*>(image.data()), image.size());
  double decrypt_ms = std::chrono::duration<double, std::milli>(Clock::now() - d0).count();
  if (!plain) return std::fputs("could not decrypt\n", stderr), 1;
  plain->clear();
  plain->shrink_to_fit();
  image.clear();
  image.shrink_to_fit();

  StateRegistry states;
  register_initial_states(states, machine_uid());
  StartupOptions options;
  options.install_crash_hook = false;
  auto t0 = Clock::now();
  auto r = run_startup(states, options, nullptr);
  double startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!r || r->end != StartupEnd::Standalone)
    return std::fprintf(stderr, "start-up failed: %s\n", r ? "not standalone" : r.error().message.c_str()), 1;

  std::printf("encrypted database: %.1f MB\n", image_mb);
  std::printf("start-up to \"Database migrations complete\": %.0f ms\n", startup_ms);
  std::printf("decryption of the image in memory: %.0f ms (%.0f%% of start-up)\n", decrypt_ms, 100.0 * decrypt_ms / startup_ms);
  return 0;
}

// Re-encryption of a large database against the machine's raw AES-256-GCM
// speed, measured in the same run with `openssl speed -evp aes-256-gcm`.
//
//   bench_db_crypto [size in MB, default 200]
//
// Reports three figures: the whole-file encryption alone (read + encrypt in
// one buffer), the complete re-encryption (checkpoint, verified encryption,
// durable write, removal, fresh plaintext from the image), and their ratio to
// OpenSSL's in-memory throughput.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/sqlite.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/reencrypt.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double openssl_bytes_per_second() {
  FILE* p = popen("openssl speed -evp aes-256-gcm -bytes 1048576 -seconds 2 -mr 2>/dev/null", "r");
  if (!p) return 0;
  char line[512];
  double rate = 0;
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    if (s.rfind("+F:", 0) != 0) continue;
    auto colon = s.rfind(':');
    rate = std::atof(s.c_str() + colon + 1);
  }
  pclose(p);
  return rate;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  long mb = argc > 1 ? std::atol(argv[1]) : 200;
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
                             ") INSERT INTO blobs(data) SELECT randomblob(262144) FROM n; COMMIT;");
    if (!r) return std::fprintf(stderr, "fill: %s\n", r.error().message.c_str()), 1;
  }
  double size = double(fs::file_size(dir / kDbFile)) + double(fs::exists(dir / kWalFile) ? fs::file_size(dir / kWalFile) : 0);
  double openssl = openssl_bytes_per_second();

  auto t0 = Clock::now();
  auto enc = encrypt_file_with_secret(dir / kDbFile, key.secret);
  double encrypt_s = seconds_since(t0);
  if (!enc) return std::fprintf(stderr, "encrypt: %s\n", enc.error().message.c_str()), 1;
  enc->clear();
  enc->shrink_to_fit();

  t0 = Clock::now();
  auto r = reencrypt_blocking(key, dir.path());
  double full_s = seconds_since(t0);
  if (!r) return std::fprintf(stderr, "reencrypt: %s\n", r.error().message.c_str()), 1;

  auto mbps = [](double bytes, double s) { return bytes / s / 1e6; };
  std::printf("database size                     %.1f MB\n", size / 1e6);
  std::printf("openssl aes-256-gcm (1 MiB blocks) %.0f MB/s\n", openssl / 1e6);
  std::printf("encrypt_file_with_secret          %.3f s  %.0f MB/s  ratio %.2f of openssl\n", encrypt_s,
              mbps(size, encrypt_s), openssl > 0 ? mbps(size, encrypt_s) * 1e6 / openssl : 0.0);
  std::printf("reencrypt_blocking (whole cycle)  %.3f s  %.0f MB/s  ratio %.2f of openssl\n", full_s,
              mbps(size, full_s), openssl > 0 ? mbps(size, full_s) * 1e6 / openssl : 0.0);
  return 0;
}

// /health latency of a running vorthane-store while it writes a snapshot
// of a large store, against its idle latency in the same run.
//
//   bench_store_server [size in MB, default 200]
//
// Builds a migrated store database padded to the size, starts the real
// program on it (test build: a short snapshot period), and times /health
// over one kept HTTP/2 connection, first between snapshots and then while a
// snapshot's copy exists in the data directory. Goal: while snapshotting,
// at most twice the idle latency (median and 99th percentile).
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_measure.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/db_files.hpp"
#include "migrations/migrations.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using vpos::bench::percentile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

size_t sink(char*, size_t size, size_t n, void*) { return size * n; }

bool snapshot_copy_present(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir))
    if (is_portable_snapshot_temp(e.path().filename().string())) return true;
  return false;
}

size_t complete_sets(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir, ec)) n += e.path().string().ends_with(".db.snapshot.json");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  long mb = argc > 1 ? std::atol(argv[1]) : 200;
  testing::TempDir tmp;
  fs::path dir = tmp / "store";
  fs::create_directories(dir);
  {
    auto db = sqlite_open(dir / "pos.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db || !run_migrations(db->get())) return std::fputs("could not build the database\n", stderr), 1;
    sqlite_exec(db->get(), "CREATE TABLE bench_padding(id INTEGER PRIMARY KEY, blob BLOB); BEGIN");
    auto ins = Stmt::prepare(db->get(), "INSERT INTO bench_padding(blob) VALUES (randomblob(65536))");
    for (long i = 0; i < mb * 16; ++i) {
      ins->run();
      ins->reset();
    }
    sqlite_exec(db->get(), "COMMIT");
  }
  if (!encrypt_runtime_database(EncryptionKey{machine_uid()}, dir) || !remove_runtime_database(dir))
    return std::fputs("could not encrypt the database\n", stderr), 1;

  const int port = 43000 + int(::getpid() % 1000);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VORTHANE_TEST_SNAPSHOT_SECONDS", "30", 1);
    std::string data = "--store-data-dir=" + dir.string(), listen = "--store-listen=127.0.0.1:" + std::to_string(port);
    ::execl(VORTHANE_STORE_BIN, VORTHANE_STORE_BIN, data.c_str(), listen.c_str(), nullptr);
    _exit(127);
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  std::string url = "https://store.vorthanepos.invalid:" + std::to_string(port) + "/health";
  std::string resolve = "store.vorthanepos.invalid:" + std::to_string(port) + ":127.0.0.1";
  curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
  std::string ca = (dir / "store-certificate.pem").string();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolves);
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  auto health = [&]() -> double {
    auto t0 = Clock::now();
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK) return -1;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status == 200 ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1;
  };
  auto until = [](auto done, std::chrono::seconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      if (done()) return true;
    return false;
  };
  int status = 0;
  auto started = Clock::now();
  bool ok = until([&] { return fs::exists(ca) && health() >= 0; }, std::chrono::seconds(300));
  if (!ok) std::fputs("the store did not answer /health\n", stderr);
  ok = ok && until([&] { return complete_sets(dir / "backups") >= 1; }, std::chrono::seconds(300));
  double first_snapshot_s = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> idle, busy;
  double snapshot_s = 0;
  if (ok) {
    // Idle: between the first snapshot (its copy removed) and the next one.
    ok = until([&] { return !snapshot_copy_present(dir); }, std::chrono::seconds(60));
    for (int i = 0; ok && i < 300 && !snapshot_copy_present(dir); ++i)
      if (double ms = health(); ms >= 0) idle.push_back(ms);
    ok = until([&] { return snapshot_copy_present(dir); }, std::chrono::seconds(60));
    size_t before = complete_sets(dir / "backups");
    auto t0 = Clock::now();
    while (ok && complete_sets(dir / "backups") == before)
      if (double ms = health(); ms >= 0) busy.push_back(ms);
    snapshot_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  curl_easy_cleanup(h);
  curl_slist_free_all(resolves);
  if (!ok || idle.empty() || busy.empty())
    return std::fprintf(stderr, "the store did not serve or snapshot in time (%zu idle, %zu busy)\n", idle.size(),
                        busy.size()),
           1;

  std::printf("store database: %ld MB of padding; first set complete %.1f s after start\n", mb, first_snapshot_s);
  std::printf("/health idle:        p50 %.2f ms, p99 %.2f ms (%zu requests)\n", percentile(idle, 0.5),
              percentile(idle, 0.99), idle.size());
  std::printf("snapshot of the store: %.1f s\n", snapshot_s);
  std::printf("/health during snapshot: p50 %.2f ms, p99 %.2f ms (%zu requests)\n", percentile(busy, 0.5),
              percentile(busy, 0.99), busy.size());
  std::printf("ratio (goal <= 2): p50 %.2fx, p99 %.2fx\n", percentile(busy, 0.5) / percentile(idle, 0.5),
              percentile(busy, 0.99) / percentile(idle, 0.99));
  return 0;
}

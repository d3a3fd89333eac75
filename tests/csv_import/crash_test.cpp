// An import killed in the middle, and re-encryption asked for in the middle
// of an import. The file comes through a pipe, so the test knows the import
// is inside its transaction: a writer into a pipe returns only once the
// reader has taken all but the pipe's last 64 KiB, and the import reads its
// records one by one inside the transaction.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include "csv_import/csv_fixture.hpp"
#include "db_crypto/reencrypt.hpp"
#include "db_crypto/startup_warning.hpp"

namespace vpos::testing {
namespace {

constexpr int kRows = 6000;  // about 300 KB, well beyond what a pipe holds

std::string rows(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i)
    out += "PIPE-" + std::to_string(i) + ",,,Product number " + std::to_string(i) + " with a long enough name,Shelf " +
           std::to_string(i % 7) + ",1.25,2.50,0,3,0,piece\n";
  return out;
}

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

struct CsvCrash : CsvFixture {
  std::filesystem::path fifo = dir / "in.csv";
  void SetUp() override {
    CsvFixture::SetUp();
    add_product("p-a", "A-1");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  json state() {
    json out = json::object();
    for (const char* table : {"products", "categories", "sync_outbox", "lan_sync_events", "csv_import_snapshots"})
      out[table] = rows_of(db.get(), std::string("SELECT * FROM ") + table + " ORDER BY 1");
    return out;
  }
};

TEST_F(CsvCrash, KilledMidImportTheDatabaseIsAsItWas) {
  const json before = state();
  db.reset();  // the child opens its own connection
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = import_products_csv_with_undo(fifo.string(), token(), grant, lock, env);
    _exit(r ? 0 : 1);
  }
  int fd = ::open(fifo.c_str(), O_WRONLY);  // returns once the import opened the file
  ASSERT_GE(fd, 0);
  write_all(fd, kHeader + "A-1,,,Overwritten,,9,9\n" + rows(0, kRows));
  // Every byte but the pipe's last 64 KiB has been read inside the
  // transaction, and the import now waits for more.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(fd);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto reopened = sqlite_connect(db_path);
  ASSERT_TRUE(reopened);
  db = std::move(*reopened);
  EXPECT_EQ(text_of(db.get(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(state(), before);
}

// The rows of a query on pos.db.enc, decrypted by an independent reader.
json decrypted_rows(const std::filesystem::path& dir, const std::string& secret, const std::string& query) {
  const std::string helper = std::string(VORTHANE_SOURCE_DIR) + "/tests/fixtures/db_crypto/encrypted_file.py";
  const std::string script =
      "import json, os, sqlite3, subprocess, sys, tempfile\n"
      "src, secret, query, helper = sys.argv[1:5]\n"
      "with tempfile.TemporaryDirectory() as tmp:\n"
      "    plain = os.path.join(tmp, 'pos.db')\n"
      "    subprocess.run([sys.executable, helper, 'decrypt', secret, src, plain], check=True)\n"
      "    con = sqlite3.connect(plain)\n"
      "    print(json.dumps([list(r) for r in con.execute(query)]))\n";
  const std::string script_path = (dir / "read_image.py").string();
  write_file(script_path, script);
  std::string cmd = "python3 '" + script_path + "' '" + (dir / "pos.db.enc").string() + "' '" + secret + "' \"" +
                    query + "\" '" + helper + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  return json::parse(out.empty() ? "null" : out);
}

TEST_F(CsvCrash, ReencryptionAskedMidImportWaitsAndKeepsItsRows) {
  const EncryptionKey key{"csv-import-test-secret"};
  StartupWarning warning;
  auto import = std::async(std::launch::async,
                           [&] { return import_products_csv_with_undo(fifo.string(), token(), grant, lock, env); });
  int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  write_all(fd, kHeader + rows(0, kRows / 2));
  // The import is inside its transaction and holds the lock exclusively.
  EXPECT_FALSE(lock.try_read_for(std::chrono::milliseconds(0)));
  auto reencrypt = std::async(std::launch::async, [&] { return reencrypt_db(key, lock, warning, dir.path()); });
  write_all(fd, rows(kRows / 2, kRows));
  ::close(fd);

  auto imported = import.get();
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ((*imported)["summary"]["imported"], kRows);
  auto encrypted = reencrypt.get();
  ASSERT_TRUE(encrypted) << encrypted.error().message;

  json image = decrypted_rows(dir.path(), key.secret,
                              "SELECT (SELECT COUNT(*) FROM products WHERE sku LIKE 'PIPE-%'), "
                              "(SELECT COUNT(*) FROM csv_import_snapshots), (SELECT COUNT(*) FROM categories)");
  EXPECT_EQ(image, json::array({json::array({kRows, 1, 7})}));
}

}  // namespace
}  // namespace vpos::testing

// Crash safety of the sale command: a child process commits sales in a loop
// and is killed at random moments. Afterwards every sale is whole or absent,
// receipt numbers run 1..N without a gap or a repeat, and every sale the
// child reported after its commit is there.
//
// The kill is timed from the child's own progress, so it lands inside a sale
// however fast or busy the machine is: after the child reports its first
// sale, at a random point within the time that first sale took.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "sales/writer_fixture.hpp"
#include "support/child_progress.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

[[noreturn]] void child_loop(const std::filesystem::path& path, int report_fd) {
  SaleConnection connection(std::make_shared<DbLock>());
  DataAccessGrant grant;
  grant.session = SessionIdentity{"emp-1", "admin", "t"};
  SaleCommandEnv env;
  env.business_database_path = [&]() -> Result<std::filesystem::path> { return path; };
  for (;;) {
    auto in = make_cart({make_line(2000, 500, 0, 1400, "p1"), make_line(1500, 333, 0, 0, std::nullopt, true)},
                        {pay("card", 140), pay("cash", 1500, 2000)});
    auto r = commit_sale(in, std::string("t"), connection, grant, env);
    if (!r) _exit(3);
    std::string line = r->sale_id + " " + std::to_string(r->receipt_no) + "\n";
    if (write(report_fd, line.data(), line.size()) != ssize_t(line.size())) _exit(4);
  }
}

}  // namespace

TEST(SaleCrash, KilledWritersLeaveWholeSalesAndAnUnbrokenReceiptSequence) {
  TempDir dir;
  auto path = dir / "pos.db";
  {
    auto db = open_test_db(path);
    seed_shop(db.get());
    add_product(db.get(), "p1", 1000000);
  }
  // The child's sale: two lines, two payments, 2000 cash handed over, 500 change.
  const CommitSaleInput shape =
      make_cart({make_line(2000, 500, 0, 1400), make_line(1500, 333, 0, 0, std::nullopt, true)},
                {pay("card", 140), pay("cash", 1500, 2000)});
  ASSERT_EQ(shape.totals.total, 1640);

  std::mt19937 rng(20261215);
  std::map<std::string, int64_t> reported;
  int cycles = 0;
  for (; cycles < 220; ++cycles) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto started = std::chrono::steady_clock::now();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child_loop(path, fds[1]);
    }
    close(fds[1]);
    // A report is one line: the sale's id and its receipt number.
    std::string got;
    bool progressed =
        wait_for_report(fds[0], got, [](const std::string& g) { return g.find('\n') != std::string::npos; });
    if (progressed) sleep_within(std::chrono::steady_clock::now() - started, rng);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(progressed) << "the child reported no sale within 60 s";
    ASSERT_TRUE(WIFSIGNALED(status)) << "child stopped by itself with status " << WEXITSTATUS(status);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(fds[0]);
    size_t start = 0;
    for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string entry = got.substr(start, nl - start);
      auto sp = entry.find(' ');
      reported[entry.substr(0, sp)] = std::stoll(entry.substr(sp + 1));
    }
  }

  auto db = open_test_db(path);
  sqlite3* d = db.get();
  EXPECT_EQ(text(d, "PRAGMA integrity_check"), "ok");
  int64_t sales = count(d, "SELECT COUNT(*) FROM sales");
  ASSERT_GT(sales, 0) << "no sale was committed in " << cycles << " cycles; the test proved nothing";
  // Whole: every sale has all of its rows, and nothing is left without a sale.
  EXPECT_EQ(count(d,
                  "SELECT COUNT(*) FROM sales s WHERE (SELECT COUNT(*) FROM sale_items WHERE sale_id = s.id) <> 2 "
                  "OR (SELECT COUNT(*) FROM sale_payments WHERE sale_id = s.id) <> 2 "
                  "OR (SELECT COUNT(*) FROM cash_movements WHERE reference_id = s.id) <> 2 "
                  "OR (SELECT COUNT(*) FROM sync_outbox WHERE entity = 'sale' AND record_id = s.id) <> 1"),
            0);
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM sale_items"), 2 * sales);
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM sale_payments"), 2 * sales);
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM cash_movements"), 2 * sales);
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM sync_outbox"), sales);
  EXPECT_EQ(count(d, "SELECT SUM(amount) FROM cash_movements WHERE kind = 'sale_cash'"), 2000 * sales);
  // Receipt numbers: 1..N, each once, and the counter where the last sale left it.
  EXPECT_EQ(count(d, "SELECT COUNT(DISTINCT receipt_no) FROM sales"), sales);
  EXPECT_EQ(count(d, "SELECT MIN(receipt_no) FROM sales"), 1);
  EXPECT_EQ(count(d, "SELECT MAX(receipt_no) FROM sales"), sales);
  EXPECT_EQ(text(d, "SELECT value FROM settings WHERE key = 'receipt_no'"), std::to_string(sales));
  // Every sale reported after its commit survived, with its number.
  for (const auto& [id, receipt] : reported)
    EXPECT_EQ(count(d, "SELECT receipt_no FROM sales WHERE id = '" + id + "'"), receipt) << id;
  EXPECT_GE(sales, int64_t(reported.size()));
  std::cout << "[ crash    ] " << cycles << " kills, " << sales << " sales, " << reported.size() << " reported\n";
}

// The real vorthane-store process: eight registers at once while another
// process on the PC opens the database, and the stop while a crash report is
// still on its way to the maker's cloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/sqlite.hpp"
#include "db_crypto/db_files.hpp"
#include "diagnostics/crash_reports.hpp"
#include "sales/cart_fixture.hpp"
#include "store_process.hpp"
#include "store_service/engine/store_fixture.hpp"
#include "support/https_server.hpp"
#include "support/multicast_namespace.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {

// The rows of a stopped store's database at rest (pos.db.enc), read from a copy.
int64_t rows_at_rest(const fs::path& store_dir, const std::string& sql, std::string* integrity = nullptr) {
  TempDir copy;
  fs::copy_file(store_dir / kEncFile, copy / kEncFile);
  if (!read_encrypted_database(EncryptionKey{machine_uid()}, copy.path())) return -1;
  auto db = sqlite_open(copy / kDbFile, SQLITE_OPEN_READWRITE);
  if (!db) return -1;
  if (integrity) {
    auto ok = sqlite_query_text(db->get(), "PRAGMA integrity_check");
    *integrity = ok && *ok ? **ok : "unreadable";
  }
  auto n = sqlite_query_int(db->get(), sql);
  return n && *n ? **n : -1;
}

std::vector<std::string> database_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("pos.db") && name != "pos.db.runtime-recovery") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Eight registers sell and look up at once, in rounds; before each round
// another process on the PC opens the store's database and closes it again
// (a checker counting sales, an administrator's sqlite3). The store keeps
// its lock on the database file all along, so that process never takes the
// write-ahead log away from under it: every request is answered, none with
// 503 (which would ask the register to confirm), and every acknowledged sale
// is in the database once the store has stopped.
TEST(StoreProcess, ParallelRegistersAreNeverAskedToConfirm) {
  StoreProcess store;
  ASSERT_TRUE(store.ready()) << store.stderr_text();
  auto shop = open_shop(store, 8);
  ASSERT_TRUE(shop) << shop.error().message;
  std::vector<SignedInRegister> registers;
  for (size_t i = 0; i < shop->registers.size(); ++i) {
    auto r =
        sign_in(store, *shop, shop->registers[i], i % 2 ? StoreClient::Protocol::h2 : StoreClient::Protocol::http1);
    ASSERT_TRUE(r) << r.error().message;
    registers.push_back(std::move(*r));
  }

  std::mutex mutex;
  std::vector<std::string> unanswered;
  std::atomic<int64_t> sold{0};
  for (int round = 0; round < 4; ++round) {
    {
      auto other = sqlite_open(store.dir() / kDbFile, SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(other) << other.error().message;
      sqlite3_busy_timeout(other->get(), 5000);
      ASSERT_TRUE(sqlite_query_int(other->get(), "SELECT COUNT(*) FROM sales"));
    }
    std::vector<std::thread> threads;
    for (auto& r : registers)
      threads.emplace_back([&] {
        for (int k = 0; k < 12; ++k) {
          StoreReply reply;
          std::string what;
          if (k % 3 == 0) {
            auto sale = make_cart({make_line(1000, 500, 0, 0, shop->product_id)}, {pay("cash", 500)});
            sale.shift_id = r.shift_id;
            sale.employee_id = shop->admin_id;
            what = "sale";
            reply = r.client->post("/v1/commands", r.headers,
                                   command_body("sales.commitSale", json::array({sale_json(sale)})));
            if (reply.status == 200) ++sold;
          } else if (k % 3 == 1) {
            what = "product lookup";
            reply = r.client->post("/v1/commands", r.headers,
                                   command_body("products.getProduct", json::array({shop->product_id})));
          } else {
            what = "catalogue";
            reply = r.client->get("/v1/catalog", {r.headers[0]});
          }
          if (reply.status != 200) {
            std::lock_guard lock(mutex);
            unanswered.push_back(what + ": " + std::to_string(reply.status) + " " + reply.body + reply.error);
          }
        }
      });
    for (auto& t : threads) t.join();
  }
  EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " of 384, the first: " << unanswered.front();

  ASSERT_EQ(store.stop(), 0) << store.stderr_text();
  std::string integrity;
  EXPECT_EQ(rows_at_rest(store.dir(), "SELECT COUNT(*) FROM sales", &integrity), sold.load());
  EXPECT_EQ(integrity, "ok");
}

// The crash-report sender is still waiting for the maker's cloud when the
// store is told to stop: the send ends with the stop, so the store stops
// every task it started, exits with status 0 and leaves its database only
// encrypted at rest.
TEST(StoreProcess, StopEndsTheCrashReportSendInFlight) {
  HttpsServer cloud;
  std::atomic<int> sends{0};
  cloud.on("POST", "/api/telemetry/crash", [&](const HttpRequest&) {
    ++sends;
    return HttpReply::stalled_head(std::chrono::hours(1));
  });
  // A report of an earlier run waits in the spool, with monitoring on.
  auto spooled = [](const fs::path& dir) {
    fs::create_directories(dir / "diagnostics");
    std::ofstream(dir / "diagnostics" / "consent") << "enabled";
    auto runtime = build_diagnostics_runtime(dir);
    refresh_monitoring_consent(*runtime);
    ASSERT_TRUE(spool_store_diagnostic(*runtime));
  };
  StoreProcess store({{"VORTHANE_TEST_API_URL", cloud.base_url()}, {"VORTHANE_TEST_CA_FILE", cloud.ca_file().string()}},
                     spooled);
  ASSERT_TRUE(store.ready()) << store.stderr_text();
  ASSERT_TRUE(cloud.wait_for_requests(1, std::chrono::seconds(120)));

  ASSERT_EQ(store.stop(), 0) << store.stderr_text();
  EXPECT_EQ(store.stderr_text().find("did not stop"), std::string::npos) << store.stderr_text();
  EXPECT_EQ(database_files(store.dir()), std::vector<std::string>{kEncFile});
  EXPECT_EQ(sends.load(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Every program this test starts listens and announces itself on the LAN:
  // here only inside a namespace of its own, entered before any thread starts.
  if (!enter_multicast_namespace()) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

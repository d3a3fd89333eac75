// A paired register restored from a backup rejoins its peers with nothing
// lost and without pairing again: what it made after the backup comes back
// from the peers, what it makes after the restore reaches them, and the
// peers' own sales of the meantime, long pruned from their logs, arrive too.
// The restored register is the client or the host, and its backup was taken
// after the pairing or before it (no pairing in the backup at all). Real
// registers over loopback TCP, a real backup file and the real restore.
#include <gtest/gtest.h>

#include <cstring>

#include "common/hex.hpp"
#include "db_crypto/backup_file.hpp"
#include "db_crypto/restore.hpp"
#include "db_crypto/startup_warning.hpp"
#include "lan_sync/pairing_commands.hpp"
#include "lan_sync/registers.hpp"
#include "lan_sync/sync_rounds.hpp"

using namespace vpos;
using vpos::testing::Register;
using vpos::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kSaltHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// A sale of one piece of p1 as the sale writer leaves it: numbered from the
// register's receipt counter, the sale row and its outbox entry, the stock
// movement and the product's new stock.
void sell(Register& r, const std::string& id) {
  const int64_t receipt =
      r.shop.num("SELECT COALESCE((SELECT CAST(value AS INTEGER) FROM settings WHERE key = 'receipt_no'), 0)") + 1;
  r.shop.exec("INSERT INTO settings (key, value) VALUES ('receipt_no', '" + std::to_string(receipt) +
              "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  r.shop.exec(
      "INSERT INTO sales(id, receipt_no, shift_id, employee_id, subtotal, total, created_at, updated_at, "
      "terminal_id) VALUES ('" +
      id + "', " + std::to_string(receipt) + ", 'sh', 'e', 100, 100, 't', 't', '" + r.terminal_id + "')");
  r.shop.exec(
      "INSERT INTO sync_outbox(entity, record_id, op, payload, enqueued_at) SELECT 'sale', id, 'upsert', "
      "json_object('id', id, 'receipt_no', receipt_no, 'shift_id', shift_id, 'employee_id', employee_id, "
      "'subtotal', subtotal, 'total', total, 'created_at', created_at, 'updated_at', updated_at, "
      "'terminal_id', terminal_id), 't' FROM sales WHERE id = '" +
      id + "'");
  r.shop.exec("INSERT INTO stock_movements(id, product_id, delta_milli, reason, reference_id, created_at) VALUES ('m-" +
              id + "', 'p1', -1000, 'sale', '" + id + "', 't')");
  r.shop.exec(
      "UPDATE products SET stock_qty_milli = stock_qty_milli - 1000, "
      "stock_base_qty_milli = stock_base_qty_milli - 1000 WHERE id = 'p1'");
}

std::string sales_of(Register& r) {
  return r.shop.text("SELECT group_concat(id, ',') FROM (SELECT id FROM sales ORDER BY id)");
}

void rounds(std::initializer_list<Register*> registers, int n) {
  for (int i = 0; i < n; ++i)
    for (Register* r : registers) ASSERT_TRUE(run_lan_sync_round(r->app));
}

std::string key_hex() {
  BackupSalt salt{};
  std::memcpy(salt.data(), decode_hex(kSaltHex)->data(), salt.size());
  return to_hex(*derive_backup_key("recovery words", salt));
}

// A product with opening stock, the cashier and an open shift, on the host
// before anyone pairs with it.
void stock_the_shop(Register& host) {
  host.shop.product("p1", 5000);
  host.shop.exec(
      "INSERT INTO stock_movements(id, product_id, delta_milli, reason, created_at) "
      "VALUES ('m0', 'p1', 5000, 'purchase', 't')");
  host.shop.exec(
      "INSERT INTO employees(id, full_name, pin_hash, role, created_at, updated_at) "
      "VALUES ('e', 'Cashier', 'x', 'cashier', 't', 't')");
  host.shop.exec(
      "INSERT INTO shifts(id, employee_id, opened_at, opening_float, created_at, updated_at) "
      "VALUES ('sh', 'e', 't', 0, 't', 't')");
}

void pair(Register& host, Register& client) {
  auto code = create_invite(host.app, host.token);
  ASSERT_TRUE(code);
  ASSERT_TRUE(pair_peer(client.app, host.endpoint(), code->get<std::string>(), client.token));
}

void back_up(Register& r, const fs::path& backup) {
  auto shared = r.lock.read();
  auto made = create_backup_snapshot(std::nullopt, r.shop.dir / "pos.db", r.shop.dir.path(), backup, key_hex(),
                                     kSaltHex, std::nullopt);
  ASSERT_TRUE(made) << made.error().message;
}

// The restore command's body on the register's data directory, with the
// register's database running (as when an administrator restores), or with
// none left (a restore from the start-up recovery screen).
void restore(Register& r, const fs::path& backup, bool database_gone = false) {
  auto exclusive = r.lock.write();
  if (database_gone) {
    r.shop.db.reset();
    for (const char* name : {"pos.db", "pos.db-wal", "pos.db-shm"}) fs::remove(r.shop.dir / name);
  }
  RestoreRequest request;
  request.source = backup;
  request.passphrase = "recovery words";
  request.secret = "machine-secret";
  request.data_dir = r.shop.dir.path();
  StartupWarning warning;
  auto restored = stage_restore_candidate(request, warning);
  ASSERT_TRUE(restored) << restored.error().message;
  r.shop.db = std::move(*sqlite_open(r.shop.dir / "pos.db", SQLITE_OPEN_READWRITE));
}

// Stock and its movements, one register.
std::string stock_of(Register& r) {
  return r.shop.text(
      "SELECT stock_base_qty_milli || ' moved ' || (SELECT SUM(delta_milli) FROM stock_movements "
      "WHERE product_id = 'p1') || ' in ' || (SELECT COUNT(*) FROM stock_movements) FROM products "
      "WHERE id = 'p1'");
}

struct RestoreCase {
  const char* name;
  bool host_restored;
  bool backup_before_pairing;
  bool database_gone = false;
};

class LanRestore : public ::testing::TestWithParam<RestoreCase> {};

}  // namespace

TEST_P(LanRestore, BothRegistersEndWithEverySale) {
  const RestoreCase& c = GetParam();
  Register host, client;
  Register& restored = c.host_restored ? host : client;
  stock_the_shop(host);
  TempDir files;
  const fs::path backup = files / "restored.vposbk";
  if (c.backup_before_pairing) back_up(restored, backup);
  pair(host, client);

  sell(host, "h1");
  sell(client, "c1");
  rounds({&client, &host}, 2);
  ASSERT_EQ(sales_of(client), "c1,h1");
  if (!c.backup_before_pairing) back_up(restored, backup);

  // After the backup: sales on both, all exchanged, and both logs pruned of
  // what the other acknowledged.
  sell(client, "c2");
  sell(client, "c3");
  sell(host, "h2");
  rounds({&client, &host}, 3);
  ASSERT_EQ(sales_of(client), "c1,c2,c3,h1,h2");
  ASSERT_EQ(sales_of(host), "c1,c2,c3,h1,h2");
  for (Register* r : {&host, &client})
    ASSERT_EQ(r->shop.num("SELECT COUNT(*) FROM lan_sync_events WHERE origin_terminal_id = '" + r->terminal_id + "'"),
              0);

  restore(restored, backup, c.database_gone);
  ASSERT_NE(sales_of(restored), "c1,c2,c3,h1,h2") << "the backup's state";
  // A register restored from before its pairing has nothing to sell until
  // its first round brings the shop back; one restored without its running
  // database learns its last receipt numbers from the sales that round
  // brings back.
  if (c.database_gone || (c.backup_before_pairing && !c.host_restored)) rounds({&client, &host}, 1);
  // The next receipt number is past every one this register issued.
  EXPECT_EQ(restored.shop.text("SELECT value FROM settings WHERE key = 'receipt_no'"), c.host_restored ? "2" : "3");

  sell(client, "c4");
  sell(host, "h3");
  rounds({&client, &host}, 3);

  const std::string every = "c1,c2,c3,c4,h1,h2,h3";
  EXPECT_EQ(sales_of(host), every);
  EXPECT_EQ(sales_of(client), every);
  for (Register* r : {&host, &client}) {
    EXPECT_EQ(stock_of(*r), "-2000 moved -2000 in 8") << (r == &host ? "host" : "client");
    EXPECT_EQ(r->shop.text("SELECT group_concat(COALESCE(last_error, 'ok')) FROM lan_sync_peers"), "ok");
    EXPECT_EQ(r->shop.num("SELECT COUNT(*) FROM settings WHERE key = 'lan_sync_rejoin'"), 0);
  }
  // Later changes keep flowing both ways under the new numbering.
  sell(client, "c5");
  sell(host, "h4");
  rounds({&client, &host}, 2);
  EXPECT_EQ(sales_of(host), "c1,c2,c3,c4,c5,h1,h2,h3,h4");
  EXPECT_EQ(sales_of(client), "c1,c2,c3,c4,c5,h1,h2,h3,h4");
  EXPECT_EQ(stock_of(client), "-4000 moved -4000 in 10");
  EXPECT_EQ(stock_of(host), "-4000 moved -4000 in 10");
}

INSTANTIATE_TEST_SUITE_P(, LanRestore,
                         ::testing::Values(RestoreCase{"Client", false, false}, RestoreCase{"Host", true, false},
                                           RestoreCase{"ClientFromBeforePairing", false, true},
                                           RestoreCase{"HostFromBeforePairing", true, true},
                                           RestoreCase{"ClientWithoutItsDatabase", false, false, true},
                                           RestoreCase{"HostWithoutItsDatabase", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A restored host with two registers gathers what each of them holds: its
// own sale that only one had, and each one's sales that the host had
// acknowledged and queued for the other, which had not fetched them yet.
// The second register cannot be reached at first: once it can, what it gave
// the host reaches the first too.
TEST(LanRestoreHost, WhatOnlyOneRegisterHeldReachesTheOther) {
  Register host, east, west;
  stock_the_shop(host);
  pair(host, east);
  pair(host, west);
  sell(host, "h1");
  rounds({&east, &west, &host}, 2);
  TempDir files;
  const fs::path backup = files / "host.vposbk";
  back_up(host, backup);

  sell(east, "e1");
  sell(host, "h2");
  rounds({&east}, 2);
  sell(west, "w1");
  rounds({&west}, 2);
  ASSERT_EQ(sales_of(east), "e1,h1,h2");
  ASSERT_EQ(sales_of(west), "e1,h1,h2,w1");

  restore(host, backup);
  ASSERT_EQ(sales_of(host), "h1");
  const std::string west_endpoint = west.endpoint();
  host.shop.exec("UPDATE lan_sync_peers SET endpoint = '127.0.0.1:1' WHERE peer_terminal_id = '" + west.terminal_id +
                 "'");
  rounds({&east, &host}, 2);
  EXPECT_EQ(sales_of(east), "e1,h1,h2") << "nobody has given w1 back yet";
  host.shop.exec("UPDATE lan_sync_peers SET endpoint = '" + west_endpoint + "' WHERE peer_terminal_id = '" +
                 west.terminal_id + "'");
  sell(west, "w2");
  rounds({&east, &west, &host}, 3);

  const std::string every = "e1,h1,h2,w1,w2";
  for (Register* r : {&host, &east, &west}) {
    EXPECT_EQ(sales_of(*r), every);
    EXPECT_EQ(stock_of(*r), "0 moved 0 in 6");
    EXPECT_EQ(r->shop.text("SELECT group_concat(COALESCE(last_error, 'ok')) FROM lan_sync_peers"),
              r == &host ? "ok,ok" : "ok");
  }
  EXPECT_EQ(host.shop.num("SELECT COUNT(*) FROM settings WHERE key = 'lan_sync_rejoin'"), 0);
}

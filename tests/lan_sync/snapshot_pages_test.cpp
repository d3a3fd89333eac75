// The pairing snapshot in pages: a register joins a host whose history is
// far larger than one frame; a link that drops part-way through a page is
// resumed where it stopped; a host that loses its snapshot makes the
// register, left empty, pair again; and what the host serves: one moment of
// its data, to one pairing, in pages that can be asked for again, within
// its limits. Real registers over loopback TCP (through a relay the test can
// cut), real SQLite files.
#include <gtest/gtest.h>

#include <future>

#include "lan_sync/link_proxy.hpp"
#include "lan_sync/long_history.hpp"
#include "lan_sync/pairing_commands.hpp"
#include "lan_sync/registers.hpp"
#include "lan_sync/snapshot_host.hpp"
#include "lan_sync/sync_rounds.hpp"

using namespace vpos;
using vpos::testing::fill_long_history;
using vpos::testing::first_difference;
using vpos::testing::LinkProxy;
using vpos::testing::Register;

namespace {

std::string invite(Register& host) {
  auto code = create_invite(host.app, host.token);
  EXPECT_TRUE(code) << code.error().message;
  return code ? code->get<std::string>() : "";
}

std::unique_ptr<LinkProxy> link_between(Register& joiner, Register& host) {
  std::string at = "127.0.0." + std::to_string(Register::next_address());
  return std::make_unique<LinkProxy>(at, kLanSyncPort, host.address, kLanSyncPort, joiner.address);
}

int64_t snapshot_rows(Register& r) {
  int64_t n = 0;
  for (std::string_view t : snapshot_import_order()) n += r.shop.num("SELECT COUNT(*) FROM \"" + std::string(t) + "\"");
  return n;
}

// A sale as the sale writer leaves it on the host: the row and its outbox
// entry (a LAN event), the line's stock movement (another), the stock.
void sell(Register& r, const std::string& id) {
  r.shop.exec(
      "INSERT INTO sales(id, terminal_id, receipt_no, shift_id, employee_id, subtotal, total, created_at, "
      "updated_at) VALUES ('" +
      id + "', '" + r.terminal_id +
      "', 9000001, 'shift-1', 'cashier-1', 1250, 1250, "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  r.shop.exec(
      "INSERT INTO sync_outbox(entity, record_id, op, payload, enqueued_at) SELECT 'sale', id, 'upsert', "
      "json_object('id', id, 'terminal_id', terminal_id, 'receipt_no', receipt_no, 'shift_id', shift_id, "
      "'employee_id', employee_id, 'subtotal', subtotal, 'total', total, 'created_at', created_at, "
      "'updated_at', updated_at), 't' FROM sales WHERE id = '" +
      id + "'");
  r.shop.exec("INSERT INTO stock_movements(id, product_id, delta_milli, reason, reference_id, created_at) VALUES ('m-" +
              id + "', 'prod-00001', -1000, 'sale', '" + id + "', '2026-01-01T00:00:00Z')");
  r.shop.exec(
      "UPDATE products SET stock_qty_milli = stock_qty_milli - 1000, stock_base_qty_milli = "
      "stock_base_qty_milli - 1000 WHERE id = 'prod-00001'");
}

// The first difference between the host's replicated tables and the
// joining register's, apart from the register's own administrator.
std::string same_as_host(Register& host, Register& joiner) {
  return first_difference(host.shop.db.get(), joiner.shop.db.get(), {joiner.grant.session->employee_id});
}

std::string err(const auto& r) { return r ? std::string("ok") : r.error().message; }

}  // namespace

TEST(PairingSnapshot, ARegisterJoinsAShopWithALongHistory) {
  Register host, joiner;
  fill_long_history(host.shop.db.get(), host.terminal_id, 120000);
  const int64_t rows = snapshot_rows(host);
  auto link = link_between(joiner, host);
  // Well into the sales, the screen's progress: some rows, not all.
  std::optional<json> midway;
  link->before_connection([&](int n) {
    if (n == 40) midway = *get_pairing_progress(joiner.app, joiner.token);
  });

  auto status = pair_peer(joiner.app, link->endpoint(), invite(host), joiner.token);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_GT(link->reply_bytes(), kMaxLanFrame) << "the snapshot is larger than one frame can hold";
  EXPECT_GT(link->relayed(), 40);
  EXPECT_EQ(same_as_host(host, joiner), "");
  EXPECT_EQ(joiner.shop.num("SELECT COUNT(*) FROM sales"), 120000);
  EXPECT_EQ(joiner.shop.num("SELECT COUNT(*) FROM lan_sync_events"), 0) << "the host's history is not ours to send";
  EXPECT_EQ(
      joiner.shop.num("SELECT last_received_seq FROM lan_sync_peers"),
      host.shop.num("SELECT MAX(seq) FROM lan_sync_events WHERE origin_terminal_id = '" + host.terminal_id + "'"));

  ASSERT_TRUE(midway);
  EXPECT_EQ((*midway)["total"], rows);
  EXPECT_GT((*midway)["received"].get<int64_t>(), 0);
  EXPECT_LT((*midway)["received"].get<int64_t>(), rows);
  EXPECT_EQ(*get_pairing_progress(joiner.app, joiner.token), json(nullptr));
  EXPECT_EQ(err(get_pairing_progress(joiner.app, "someone else")), "Authenticated session required");

  // The register's first sync tells the host it has everything: the host's
  // read of its database ends.
  EXPECT_EQ(open_lan_snapshot_count(host.app), 1u);
  ASSERT_TRUE(run_lan_sync_round(joiner.app));
  EXPECT_EQ(open_lan_snapshot_count(host.app), 0u);
  EXPECT_EQ(joiner.shop.text("SELECT last_error FROM lan_sync_peers"), "<null>");
}

TEST(PairingSnapshot, ALinkThatDropsMidSnapshotResumesWhereItStopped) {
  Register host, joiner;
  fill_long_history(host.shop.db.get(), host.terminal_id, 6000);
  auto link = link_between(joiner, host);
  // Connection 1 is the pair, 2 on the pages. The host goes on selling while
  // the register receives: that sale is after the snapshot's moment and
  // comes with the first rounds.
  link->before_connection([&](int n) {
    if (n == 3) sell(host, "sale-during-pairing");
  });
  link->cut(12, 30000);
  std::string code = invite(host);
  auto pairing =
      std::async(std::launch::async, [&] { return pair_peer(joiner.app, link->endpoint(), code, joiner.token); });
  // The register asks for the cut page again and finds the link down, twice;
  // then the link comes back.
  ASSERT_TRUE(link->wait_refused(2, std::chrono::seconds(120)));
  link->recover();
  auto status = pairing.get();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(host.shop.num("SELECT COUNT(*) FROM lan_sync_peers"), 1);

  EXPECT_EQ(joiner.shop.num("SELECT COUNT(*) FROM sales WHERE id = 'sale-during-pairing'"), 0);
  auto before = same_as_host(host, joiner);
  EXPECT_TRUE(before.starts_with("products row prod-00001")) << before;
  ASSERT_TRUE(run_lan_sync_round(joiner.app));
  ASSERT_TRUE(run_lan_sync_round(host.app));
  EXPECT_EQ(same_as_host(host, joiner), "");
  EXPECT_EQ(joiner.shop.num("SELECT COUNT(*) FROM sales"), 6001);
  for (Register* r : {&host, &joiner}) EXPECT_EQ(r->shop.text("SELECT last_error FROM lan_sync_peers"), "<null>");
}

TEST(PairingSnapshot, AHostThatLosesItsSnapshotLeavesTheRegisterEmptyToPairAgain) {
  Register host, joiner;
  fill_long_history(host.shop.db.get(), host.terminal_id, 3000);
  auto link = link_between(joiner, host);
  // Part-way through, the host's database is replaced (a restore, a
  // re-encryption): whatever reads it is closed.
  link->before_connection([&](int n) {
    if (n != 6) return;
    auto exclusive = host.lock.write();
    host.lock.close_kept_connections(exclusive);
  });
  std::string code = invite(host);
  EXPECT_EQ(err(pair_peer(joiner.app, link->endpoint(), code, joiner.token)),
            "The host's copy of the shop data has expired; pair again");
  for (const char* table : {"categories", "customers", "sales", "products", "lan_sync_peers"})
    EXPECT_EQ(joiner.shop.num(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  EXPECT_EQ(joiner.shop.text("SELECT value FROM settings WHERE key='lan_sync_role'"), "undecided");
  EXPECT_EQ(*get_pairing_progress(joiner.app, joiner.token), json(nullptr));

  link->before_connection({});
  auto again = pair_peer(joiner.app, link->endpoint(), code, joiner.token);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(same_as_host(host, joiner), "");
  EXPECT_EQ(joiner.shop.text("SELECT value FROM settings WHERE key='terminal_code'"), "2");
}

TEST(SnapshotHost, OneMomentToOnePairingInPagesThatCanBeAskedAgain) {
  Register host(false);
  fill_long_history(host.shop.db.get(), host.terminal_id, 5000);
  const int64_t rows = snapshot_rows(host);
  const int64_t seq = host.shop.num("SELECT MAX(seq) FROM lan_sync_events");
  auto snap = open_lan_snapshot(host.app, "inv", "peer");
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_EQ(snap->cutoff_seq, seq);
  EXPECT_EQ(snap->row_count, rows);

  // Changes after the snapshot's moment are not in it.
  host.shop.exec("INSERT INTO categories(id, name, created_at, updated_at) VALUES ('late', 'Late', 't', 't')");
  host.shop.exec("UPDATE categories SET name = 'Renamed' WHERE id = 'cat-00'");
  auto page = [&](const std::string& table, int64_t after, std::string peer = "peer", std::string inv = "inv",
                  std::string id = "") {
    WireMessage ask;
    ask.kind = WireKind::SnapshotPage;
    ask.terminal_id = peer;
    ask.snapshot_id = id.empty() ? snap->snapshot_id : id;
    ask.table = table;
    ask.after = after;
    return serve_lan_snapshot_page(host.app, inv, ask, host.terminal_id);
  };
  auto cats = page("categories", 0);
  ASSERT_TRUE(cats) << cats.error().message;
  EXPECT_EQ(cats->kind, WireKind::SnapshotRows);
  EXPECT_EQ(cats->rows.size(), 20u);
  EXPECT_TRUE(cats->complete);
  EXPECT_EQ(cats->rows[0]["name"], "Category 0");
  EXPECT_EQ(cats->rows[0]["sort_order"], 0);
  EXPECT_TRUE(cats->rows[0]["deleted_at"].is_null());

  // A table larger than a page: pages follow the rowid, the same page asked
  // again is the same, and the pages together are the table.
  auto first = page("sales", 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->complete);
  EXPECT_GT(first->rows.size(), 0u);
  EXPECT_LT(first->rows.size(), 5000u);
  auto repeated = page("sales", 0);
  EXPECT_EQ(repeated->rows, first->rows);
  EXPECT_EQ(repeated->last, first->last);
  size_t sales = first->rows.size();
  for (int64_t after = first->last;;) {
    auto next = page("sales", after);
    ASSERT_TRUE(next);
    sales += next->rows.size();
    if (next->complete) break;
    after = next->last;
  }
  EXPECT_EQ(sales, 5000u);

  EXPECT_EQ(err(page("sales", 0, "other")), "LAN snapshot belongs to another pairing");
  EXPECT_EQ(err(page("sales", 0, "peer", "other")), "LAN snapshot belongs to another pairing");
  EXPECT_EQ(err(page("settings", 0)), "Unknown snapshot table: settings");
  EXPECT_EQ(page("sales", 0, "peer", "inv", "no-such-snapshot")->kind, WireKind::SnapshotExpired);

  // At most four at once; a pairing's new snapshot takes its old one's place.
  for (std::string inv : {"b", "c", "d"}) ASSERT_TRUE(open_lan_snapshot(host.app, inv, "peer-" + inv));
  EXPECT_EQ(err(open_lan_snapshot(host.app, "e", "peer-e")),
            "The host is sending its data to too many registers; try again shortly");
  auto fresh = open_lan_snapshot(host.app, "inv", "peer");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(open_lan_snapshot_count(host.app), kMaxLanSnapshots);
  EXPECT_EQ(page("categories", 0)->kind, WireKind::SnapshotExpired);
  EXPECT_EQ(page("categories", 0, "peer", "inv", fresh->snapshot_id)->rows.size(), 21u);
  close_lan_snapshots_of(host.app, "b");
  EXPECT_EQ(open_lan_snapshot_count(host.app), kMaxLanSnapshots - 1);

  // Whoever replaces or removes pos.db closes them all first.
  {
    auto exclusive = host.lock.write();
    host.lock.close_kept_connections(exclusive);
  }
  EXPECT_EQ(page("categories", 0, "peer", "inv", fresh->snapshot_id)->kind, WireKind::SnapshotExpired);

  host.shop.exec("PRAGMA foreign_keys = OFF; DROP TABLE supplier_payment_allocations");
  EXPECT_EQ(err(open_lan_snapshot(host.app, "f", "peer-f")), "Missing snapshot table: supplier_payment_allocations");
}

// Purchases and purchase returns carry numbers the schema keeps unique over
// the whole shop. Registers that numbered them alike while apart (per
// database counters of an earlier version) must still exchange them: each register keeps both
// documents, every register ends with the same number on each, and later
// changes keep flowing. Real registers over loopback TCP, and the same rule
// applied event by event in every order.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/document_counters.hpp"
#include "lan_sync/document_numbers.hpp"

#include "lan_sync/apply_events.hpp"
#include "lan_sync/pairing_commands.hpp"
#include "lan_sync/registers.hpp"
#include "lan_sync/sync_rounds.hpp"

using namespace vpos;
using vpos::testing::Register;
using vpos::testing::Shop;

namespace {

// A purchase of one piece of p1 with a return of it, as the purchasing
// writer leaves them: the rows and the purchase's outbox snapshot, which the
// schema turns into a LAN event.
void receive(Shop& shop, const std::string& id, int64_t purchase_no, int64_t return_no,
             const std::string& updated = "2026-03-01T10:00:00.000Z") {
  const std::string no = std::to_string(purchase_no), rno = std::to_string(return_no);
  shop.exec(
      "INSERT INTO purchases(id, purchase_no, shift_id, employee_id, supplier_name, subtotal, total, created_at, "
      "updated_at) VALUES ('" +
      id + "', " + no + ", 'sh', 'e', 'Nile', 500, 500, '" + updated + "', '" + updated + "')");
  shop.exec(
      "INSERT INTO purchase_items(id, purchase_id, product_id, title_snapshot, qty_milli, unit_cost, line_total, "
      "created_at, updated_at) VALUES ('" +
      id + "-i', '" + id + "', 'p1', 'P1', 1000, 500, 500, 't', 't')");
  shop.exec(
      "INSERT INTO purchase_returns(id, return_no, purchase_id, shift_id, employee_id, reason, total, "
      "created_at, updated_at) VALUES ('" +
      id + "-r', " + rno + ", '" + id +
      "', 'sh', 'e', 'Damaged', 500, "
      "'" +
      updated + "', '" + updated + "')");
  shop.exec(
      "INSERT INTO sync_outbox(entity, record_id, op, payload, enqueued_at) SELECT 'purchase', p.id, 'upsert', "
      "json_object('id', p.id, 'purchase_no', p.purchase_no, 'shift_id', p.shift_id, 'employee_id', "
      "p.employee_id, 'supplier_name', p.supplier_name, 'subtotal', p.subtotal, 'total', p.total, 'status', "
      "p.status, 'created_at', p.created_at, 'updated_at', p.updated_at, 'items', json_array(json_object('id', "
      "i.id, 'purchase_id', i.purchase_id, 'product_id', i.product_id, 'title_snapshot', i.title_snapshot, "
      "'qty_milli', i.qty_milli, 'unit_cost', i.unit_cost, 'line_total', i.line_total, 'created_at', "
      "i.created_at, 'updated_at', i.updated_at)), 'returns', json_array(json_object('id', r.id, 'return_no', "
      "r.return_no, 'purchase_id', r.purchase_id, 'shift_id', r.shift_id, 'employee_id', r.employee_id, "
      "'reason', r.reason, 'total', r.total, 'status', r.status, 'created_at', r.created_at, 'updated_at', "
      "r.updated_at, 'items', json_array()))), 't' FROM purchases p JOIN purchase_items i ON i.purchase_id = "
      "p.id JOIN purchase_returns r ON r.purchase_id = p.id WHERE p.id = '" +
      id + "'");
}

void sell(Register& r, const std::string& id, int64_t receipt) {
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
}

// What must be equal on every register: each purchase and each return with
// its number.
std::string documents(Shop& s) {
  return s.text(
      "SELECT group_concat(d, ' ') FROM (SELECT id || '#' || purchase_no AS d FROM purchases UNION ALL "
      "SELECT id || '#' || return_no FROM purchase_returns ORDER BY d)");
}

std::string sales_of(Register& r) {
  return r.shop.text("SELECT group_concat(id, ',') FROM (SELECT id FROM sales ORDER BY id)");
}

std::string errors_of(Register& r) {
  return r.shop.text("SELECT group_concat(COALESCE(last_error, 'ok'), ' | ') FROM lan_sync_peers");
}

void rounds(std::initializer_list<Register*> registers, int n) {
  for (int i = 0; i < n; ++i)
    for (Register* r : registers) ASSERT_TRUE(run_lan_sync_round(r->app));
}

void stock_the_shop(Shop& shop) {
  shop.product("p1", 5000);
  shop.exec(
      "INSERT INTO employees(id, full_name, pin_hash, role, created_at, updated_at) "
      "VALUES ('e', 'Cashier', 'x', 'cashier', 't', 't')");
  shop.exec(
      "INSERT INTO shifts(id, employee_id, opened_at, opening_float, created_at, updated_at) "
      "VALUES ('sh', 'e', 't', 0, 't', 't')");
}

void pair(Register& host, Register& client) {
  auto code = create_invite(host.app, host.token);
  ASSERT_TRUE(code);
  auto paired = pair_peer(client.app, host.endpoint(), code->get<std::string>(), client.token);
  ASSERT_TRUE(paired) << paired.error().message;
}

}  // namespace

// Host and two registers each receive stock under purchase 1 and return it
// under return 1 while the LAN is down. The first-made purchase (the
// smallest id) keeps its numbers on every register; the others move, the
// same way everywhere.
TEST(LanDocumentNumbers, PurchasesNumberedAlikeApartAllArriveAndLaterSalesFollow) {
  Register host, east, west;
  stock_the_shop(host.shop);
  pair(host, east);
  pair(host, west);

  receive(west.shop, "0190aaaa-0000-7000-8000-000000000001", 1, 1);
  receive(host.shop, "0190aaaa-0000-7000-8000-000000000002", 1, 1);
  receive(east.shop, "0190aaaa-0000-7000-8000-000000000003", 1, 1);
  rounds({&east, &west, &host}, 3);

  const std::string every = documents(host.shop);
  for (Register* r : {&host, &east, &west}) {
    EXPECT_EQ(errors_of(*r), r == &host ? "ok | ok" : "ok");
    EXPECT_EQ(r->shop.num("SELECT COUNT(*) FROM purchases"), 3);
    EXPECT_EQ(r->shop.num("SELECT COUNT(*) FROM purchase_items"), 3);
    EXPECT_EQ(r->shop.num("SELECT COUNT(*) FROM purchase_returns"), 3);
    EXPECT_EQ(documents(r->shop), every);
    EXPECT_EQ(r->shop.num("SELECT purchase_no FROM purchases WHERE id LIKE '%1'"), 1);
    EXPECT_EQ(r->shop.num("SELECT return_no FROM purchase_returns WHERE id LIKE '%1-r'"), 1);
    EXPECT_EQ(r->shop.num("SELECT COUNT(*) FROM purchases WHERE purchase_no <= 0"), 0);
  }

  sell(east, "e1", 2000001);
  sell(west, "w1", 3000001);
  sell(host, "h1", 1000001);
  rounds({&east, &west, &host}, 2);
  for (Register* r : {&host, &east, &west}) {
    EXPECT_EQ(sales_of(*r), "e1,h1,w1");
    EXPECT_EQ(errors_of(*r), r == &host ? "ok | ok" : "ok");
  }
}

// Event by event: whatever order three purchases under one number (and a
// later edit of one of them still carrying its old number) arrive in, a
// register ends with the same numbers.
TEST(LanDocumentNumbers, TheSameNumbersWhateverTheOrder) {
  std::vector<LanEvent> events;
  {
    int n = 0;
    for (const char* id : {"p-a", "p-b", "p-c"}) {
      Shop one;
      stock_the_shop(one);
      receive(one, id, 7, 7);
      auto stored = one.text("SELECT payload FROM sync_outbox WHERE record_id = '" + std::string(id) + "'");
      LanEvent e;
      e.event_id = "ev-" + std::to_string(++n);
      e.origin_terminal_id = "R" + std::to_string(n);
      e.entity = "purchase";
      e.record_id = id;
      e.op = "upsert";
      e.payload = json::parse(stored);
      e.created_at = "2026-03-01T10:00:00Z";
      events.push_back(e);
    }
    // p-c voided later on a register that had not seen the others.
    LanEvent edit = events[2];
    edit.event_id = "ev-4";
    edit.payload["status"] = "voided";
    edit.payload["updated_at"] = "2026-03-02T10:00:00.000Z";
    events.push_back(edit);
  }
  std::vector<size_t> order = {0, 1, 2, 3};
  std::string expected;
  Shop s;
  stock_the_shop(s);
  do {
    s.exec("BEGIN");
    for (size_t i : order) {
      StatementCache cache(s.db.get());
      auto r = apply_lan_events(cache, events[i]);
      ASSERT_TRUE(r) << r.error().message;
    }
    const std::string got = documents(s) + " " + s.text("SELECT status FROM purchases WHERE id = 'p-c'");
    if (expected.empty()) expected = got;
    EXPECT_EQ(got, expected) << order[0] << order[1] << order[2] << order[3];
    EXPECT_EQ(s.num("SELECT purchase_no FROM purchases WHERE id = 'p-a'"), 7);
    // The others moved out of every register's numbers, keeping their last digits.
    for (auto [table, column] : {std::pair{"purchases", "purchase_no"}, {"purchase_returns", "return_no"}})
      EXPECT_EQ(s.num(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + column + " BETWEEN " +
                      std::to_string(kRenumberedFirst) + " AND " + std::to_string(kRenumberedLast) + " AND " + column +
                      " % 1000000 = 7"),
                2)
          << table;
    s.exec("ROLLBACK");
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_NE(expected.find("voided"), std::string::npos);
}

// What a register gets back through a merge raises its counters only past
// its own numbers: its terminal block, never another register's block or a
// moved document's number (which would exhaust the block at once). Without
// a terminal code the counter runs unprefixed past everything below the
// moved numbers.
TEST(LanDocumentNumbers, CountersRiseOnlyPastTheirOwnNumbers) {
  struct Case {
    const char* code;
    const char* purchase_no;         // afterwards
    const char* purchase_return_no;  // afterwards
  };
  for (Case c : {Case{"2", "2000005", "2000003"}, Case{"0", "3000009", "3000004"}}) {
    Shop s;
    stock_the_shop(s);
    s.exec(std::string("UPDATE settings SET value = '") + c.code + "' WHERE key = 'terminal_code'");
    s.exec(
        "INSERT INTO settings (key, value) VALUES ('purchase_no', '3'), ('purchase_return_no', '1') "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    const int64_t moved = renumbered_candidate("p-moved", 8, 1);
    int n = 0;
    for (int64_t no : {int64_t(57), int64_t(2000005), int64_t(3000009), moved})
      receive(s, "p-" + std::to_string(++n), no, no == 2000005 ? 2000002 : no == 3000009 ? 3000004 : no);
    s.exec("INSERT INTO suppliers(id, name, created_at, updated_at) VALUES ('sup', 'Nile', 't', 't')");
    s.exec(
        "INSERT INTO supplier_returns(id, return_no, supplier_id, supplier_name, terminal_id, shift_id, "
        "employee_id, reason, inventory_value, supplier_credit, created_at, updated_at) SELECT 'sr', 2000003, "
        "'sup', 'Nile', value, 'sh', 'e', 'Expired', 0, 0, 't', 't' FROM settings WHERE key = 'terminal_id'");
    auto raised = raise_document_counters(s.db.get());
    ASSERT_TRUE(raised) << raised.error().message;
    EXPECT_EQ(s.text("SELECT value FROM settings WHERE key = 'purchase_no'"), c.purchase_no) << c.code;
    EXPECT_EQ(s.text("SELECT value FROM settings WHERE key = 'purchase_return_no'"), c.purchase_return_no) << c.code;
  }
}

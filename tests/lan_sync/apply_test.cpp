// Replicated row writes and received events on a real migrated database.
#include <gtest/gtest.h>

#include "lan_sync/apply_events.hpp"
#include "lan_sync/replicated_rows.hpp"
#include "lan_sync/shop.hpp"

using namespace vpos;
using vpos::testing::Shop;

namespace {

// Drives row upserts, event application, relay, pruning and snapshot import against the database
// of a Shop, then reads the tables back with SQL to see what was really stored. The two string
// helpers flatten a result into one word or its error message, so a single EXPECT_EQ covers
// success and refusal alike. They build a new StatementCache per call, while tests that call the
// library directly keep one cache over the same handle. Steps inside a test build on the rows left
// by earlier steps, so their order matters. Several tests turn foreign keys off because their rows
// name parents that are not inserted.
std::string upsert(Shop& s, const char* table, const std::string& row, bool overwrite = true) {
  StatementCache cache(s.db.get());
  auto r = upsert_replicated_row(cache, table, json::parse(row), overwrite);
  return r ? "ok" : r.error().message;
}

// Builds an upsert event whose record id agrees with its payload, so a test that wants a mismatch
// has to change the field afterwards. The sequence number is fixed at 1; events are told apart
// here by their event id.
LanEvent event(std::string id, std::string entity, json payload, std::string origin = "R2",
               std::string created = "2026-02-01T00:00:00Z") {
  LanEvent e;
  e.seq = 1;
  e.event_id = std::move(id);
  e.origin_terminal_id = std::move(origin);
  e.entity = std::move(entity);
  // Must run before the payload is moved into the event below. A payload without an id yields an
  // empty record id.
  e.record_id = payload.value("id", "");
  e.op = "upsert";
  e.payload = std::move(payload);
  e.created_at = std::move(created);
  return e;
}

// Applies a batch of one event. The result has two layers: an error gives its message, and a
// success holds a bool that is true when the event was newly applied and false when it had been
// applied before.
std::string apply(Shop& s, const LanEvent& e) {
  StatementCache cache(s.db.get());
  auto r = apply_lan_events(cache, e);
  return r ? (*r ? "applied" : "duplicate") : r.error().message;
}

}  // namespace

TEST(ReplicatedRows, ThreeFormsAndTheUpdatedAtRule) {
  Shop s;
  // The ledger row further down names customer 'x', which has no row in customers.
  s.exec("PRAGMA foreign_keys = OFF");
  // Form 1: only id. An existing row stays; a row that breaks a constraint writes nothing, silently.
  s.exec("INSERT INTO categories(id, name, created_at, updated_at) VALUES ('c1', 'Old', 't', '2026-01-02')");
  EXPECT_EQ(upsert(s, "categories", R"({"id":"c1"})"), "ok");
  EXPECT_EQ(s.text("SELECT name FROM categories WHERE id='c1'"), "Old");
  EXPECT_EQ(upsert(s, "categories", R"({"id":"c2"})"), "ok");
  // The call above still reported "ok", so only this count shows that nothing was written.
  EXPECT_EQ(s.num("SELECT COUNT(*) FROM categories WHERE id='c2'"), 0);

  struct Case {
    const char* row;
    const char* name;  // name stored afterwards
  };
  // The cases run in order against the same row, which starts with the stamp 2026-01-02. An
  // earlier stamp loses, an equal one wins, and a later one wins and moves the stored stamp to
  // 2026-01-03. An explicit null stamp changes nothing, so "Newer" stays, whereas a row that
  // leaves the key out overwrites regardless. Reordering the cases would change the expected
  // names.
  for (Case c : {Case{R"({"id":"c1","name":"Older","created_at":"t","updated_at":"2026-01-01"})", "Old"},
                 Case{R"({"id":"c1","name":"Same","created_at":"t","updated_at":"2026-01-02"})", "Same"},
                 Case{R"({"id":"c1","name":"Newer","created_at":"t","updated_at":"2026-01-03"})", "Newer"},
                 Case{R"({"id":"c1","name":"Nullstamp","created_at":"t","updated_at":null})", "Newer"},
                 Case{R"({"id":"c1","name":"NoStamp","created_at":"t"})", "NoStamp"}}) {
    // A row that loses on its stamp is not an error: the call returns "ok" whether or not it
    // wrote.
    EXPECT_EQ(upsert(s, "categories", c.row), "ok") << c.row;
    EXPECT_EQ(s.text("SELECT name FROM categories WHERE id='c1'"), c.name) << c.row;
  }
  s.exec(
      "INSERT INTO customer_ledger(id, customer_id, delta, kind, created_at) VALUES ('l1', 'x', 5, 'sale_charge', "
      "'t')");
  EXPECT_EQ(
      upsert(s, "customer_ledger", R"({"id":"l1","customer_id":"x","delta":7,"kind":"sale_charge","created_at":"t"})"),
      "ok");
  EXPECT_EQ(s.num("SELECT delta FROM customer_ledger WHERE id='l1'"), 7) << "no updated_at: last writer wins";
}

// Runs one product row through both values of the overwrite flag. With false, the other columns
// are updated but a product that already exists keeps its own stock; with true, the incoming stock
// replaces it.
TEST(ReplicatedRows, StockIsKeptForKnownProductsUnlessOverwritten) {
  Shop s;
  s.product("p1", 5000);
  std::string row = R"({"id":"p1","sku":"sku-p1","title":"P","stock_qty_milli":9000,"stock_base_qty_milli":9000,
                        "created_at":"t","updated_at":"2026-03-01"})";
  EXPECT_EQ(upsert(s, "products", row, false), "ok");
  // The row carried 9000, yet the 5000 seeded above survives.
  EXPECT_EQ(s.num("SELECT stock_base_qty_milli FROM products WHERE id='p1'"), 5000);
  EXPECT_EQ(s.text("SELECT title FROM products WHERE id='p1'"), "P");
  EXPECT_EQ(upsert(s, "products", R"({"id":"p2","sku":"s2","title":"Q","stock_qty_milli":3000,
                                      "stock_base_qty_milli":3000,"created_at":"t","updated_at":"t"})",
                   false),
            "ok");
  // p2 did not exist, so there was no local stock to protect and the incoming 3000 is taken even
  // with the flag off.
  EXPECT_EQ(s.num("SELECT stock_base_qty_milli FROM products WHERE id='p2'"), 3000);
  // Sends the identical row again, so the flag is the only difference from the first call. Its
  // updated_at is no later than before, which still passes because equal stamps win.
  EXPECT_EQ(upsert(s, "products", row, true), "ok");
  EXPECT_EQ(s.num("SELECT stock_base_qty_milli FROM products WHERE id='p1'"), 9000);
}

TEST(ReplicatedRows, RefusalsAndBinding) {
  Shop s;
  s.product("p1", 0);
  // The table name is checked against a supported set, so a table that exists in the database can
  // still be refused.
  EXPECT_EQ(upsert(s, "settings", R"({"id":"x"})"), "Unsupported LAN sync table: settings");
  EXPECT_EQ(upsert(s, "products", "[1]"), "Malformed products row in sync payload");
  EXPECT_EQ(upsert(s, "products", R"({"title":"x"})"), "products sync row has no id");
  // A unique column other than id collides with another stored row.
  auto collide = upsert(s, "products", R"({"id":"p9","sku":"sku-p1","title":"x","created_at":"t","updated_at":"t"})");
  // Only the prefix is compared, which leaves the detail after it free to change.
  EXPECT_TRUE(collide.starts_with("Apply products row: ")) << collide;
  // 2^63 is refused instead of being stored as NULL.
  auto big = upsert(s, "products", R"({"id":"p1","low_stock_threshold":9223372036854775808,"updated_at":"2027"})");
  EXPECT_TRUE(big.starts_with("Apply products row: ")) << big;
  EXPECT_EQ(s.num("SELECT low_stock_threshold FROM products WHERE id='p1'"), 0);
  // Beyond 2^64 the number arrives as a double: refused too, not stored as REAL.
  for (const char* n : {"18446744073709551616", "-9223372036854775809", "1e300"}) {
    auto huge = upsert(s, "products", std::string(R"({"id":"p1","selling_price":)") + n + R"(,"updated_at":"2027"})");
    EXPECT_TRUE(huge.starts_with("Apply products row: ")) << n << ": " << huge;
    // SQLite lets an INTEGER column hold a REAL when the value does not convert exactly, so the
    // storage class is checked rather than the number.
    EXPECT_EQ(s.text("SELECT typeof(selling_price) FROM products WHERE id='p1'"), "integer") << n;
  }
  // Objects and arrays are stored as their text; unknown keys are ignored.
  EXPECT_EQ(upsert(s, "shifts", R"({"id":"sh","terminal_id":"T","employee_id":"e","opened_at":"t","opening_float":0,
                                    "status":"open","created_at":"t","updated_at":"t","x_report_json":{"b":1,"a":[true]},
                                    "cash_movements":[1,2]})"),
            "ok");
  // The keys come back sorted, "a" before "b", because the text is written out from the parsed
  // object and is not a copy of what was sent.
  EXPECT_EQ(s.text("SELECT x_report_json FROM shifts WHERE id='sh'"), R"({"a":[true],"b":1})");
}

TEST(LanApply, BatchTwiceReusedIdAndOutboxConflict) {
  Shop s;
  s.exec("PRAGMA foreign_keys = OFF");
  LanEvent cat = event("e1", "category", {{"id", "c1"}, {"name", "Tea"}, {"created_at", "t"}, {"updated_at", "t"}});
  EXPECT_EQ(apply(s, cat), "applied");
  EXPECT_EQ(apply(s, cat), "duplicate");
  EXPECT_EQ(s.num("SELECT COUNT(*) FROM lan_sync_events"), 0) << "the placeholder is gone";
  // Only created_at differs while the event id and payload stay the same, which shows that the
  // identity check covers more than the payload.
  LanEvent changed = cat;
  changed.created_at = "2026-02-02T00:00:00Z";
  EXPECT_EQ(apply(s, changed), "LAN event identity was reused with different data");
  // Puts an event of this register's own into the outbox. The event built next reuses its id but
  // comes from R2, so it must be refused and not taken for a repeat.
  s.exec(
      "INSERT INTO lan_sync_events(event_id, origin_terminal_id, entity, record_id, op, payload, created_at) "
      "VALUES ('mine', 'R1', 'category', 'c9', 'upsert', '{}', 't')");
  LanEvent clash = event("mine", "category", {{"id", "c9"}, {"name", "X"}, {"created_at", "t"}, {"updated_at", "t"}});
  EXPECT_EQ(apply(s, clash), "LAN event identity conflicts with the local outbox");
  LanEvent wrong = cat;
  // A new event id gets past the reuse check, leaving the record id "other" against payload id
  // "c1" as the reason for refusal.
  wrong.event_id = "e2";
  wrong.record_id = "other";
  EXPECT_EQ(apply(s, wrong), "LAN event record id does not match its payload");
  // The record id is still wrong here, yet the error names the operation, so the operation is
  // checked before the record id.
  wrong.op = "delete";
  EXPECT_EQ(apply(s, wrong), "Unsupported LAN sync operation: delete");
  LanEvent unknown = event("e3", "gadget", {{"id", "g"}});
  EXPECT_EQ(apply(s, unknown), "Unsupported LAN sync entity: gadget");
}

// Checks that a movement on a base product changes its stock and recomputes the stock of the
// package made from it, that a movement counts once however many events carry it, and that a
// movement recorded on the package itself leaves its stock alone.
TEST(LanApply, StockMovementsAcrossAPackageFamily) {
  struct Case {
    int64_t start;
    int64_t delta;
    int64_t base_after;
    int64_t package_after;
  };
  // One box holds 12000 of the base, and its stock is the number of whole boxes times 1000,
  // rounded down. 30000 / 12000 is 2.5, giving 2000; 25000 - 1000 = 24000 is exactly 2, also 2000.
  // The -1 case separates rounding down from truncation: it gives -1 box, so -1000, where
  // truncation would give 0.
  for (Case c : {Case{0, 30000, 30000, 2000}, Case{0, -1, -1, -1000}, Case{25000, -1000, 24000, 2000}}) {
    // A fresh database per case lets the same event and movement ids be used again.
    Shop s;
    s.product("base", c.start);
    s.product("box", 0, "base", 12000);
    json mv = {{"id", "m1"}, {"product_id", "base"}, {"delta_milli", c.delta}, {"reason", "sale"}, {"created_at", "t"}};
    EXPECT_EQ(apply(s, event("e1", "stock_movement", mv)), "applied");
    EXPECT_EQ(s.num("SELECT stock_base_qty_milli FROM products WHERE id='base'"), c.base_after);
    EXPECT_EQ(s.num("SELECT stock_qty_milli FROM products WHERE id='box'"), c.package_after) << c.delta;
    // The package row carries the base product's stock in this column, so the two rows have to
    // change together.
    EXPECT_EQ(s.num("SELECT stock_base_qty_milli FROM products WHERE id='box'"), c.base_after);
    EXPECT_EQ(s.num("SELECT COUNT(*) FROM lan_sync_events"), 0) << "no own event for a received movement";
    // The same movement under another event id moves nothing; changed data is refused.
    EXPECT_EQ(apply(s, event("e2", "stock_movement", mv)), "applied");
    EXPECT_EQ(s.num("SELECT stock_base_qty_milli FROM products WHERE id='base'"), c.base_after);
    // Event id e3 is new, so the event check lets it through; the refusal comes from comparing the
    // movement with the stored row of the same id.
    mv["delta_milli"] = c.delta + 1;
    EXPECT_EQ(apply(s, event("e3", "stock_movement", mv)), "Stock movement identity was reused with different data");
  }
  Shop s;
  s.product("base", 0);
  s.product("box", 7000, "base", 12000);
  json mv = {{"id", "m1"}, {"product_id", "box"}, {"delta_milli", 5000}, {"reason", "sale"}, {"created_at", "t"}};
  EXPECT_EQ(apply(s, event("e1", "stock_movement", mv)), "applied");
  EXPECT_EQ(s.num("SELECT stock_qty_milli FROM products WHERE id='box'"), 7000) << "a package's movement moves nothing";
}

TEST(LanApply, SaleWithCustomerAndRelayAndPrune) {
  Shop s;
  s.exec("PRAGMA foreign_keys = OFF");
  // The stored balance of 0 deliberately disagrees with the ledger row of 100 added next, so the
  // test can tell a recomputed balance from an incremented one.
  s.exec("INSERT INTO customers(id, name, balance, created_at, updated_at) VALUES ('cu', 'C', 0, 't', 't')");
  s.exec(
      "INSERT INTO customer_ledger(id, customer_id, delta, kind, created_at) VALUES ('l0', 'cu', 100, 'sale_charge', "
      "'t')");
  json sale = json::parse(R"({"id":"sa","terminal_id":"R2","receipt_no":2000001,"shift_id":"sh","employee_id":"e",
    "customer_id":"cu","subtotal":500,"discount_total":0,"tax_total":0,"total":500,"status":"completed",
    "created_at":"t","updated_at":"t",
    "items":[{"id":"i1","sale_id":"sa","product_id":"p","title_snapshot":"P","qty_milli":1000,"unit_price":500,
              "line_discount":0,"tax_rate_bp":0,"tax_amount":0,"line_total":500,"created_at":"t","updated_at":"t"}],
    "payments":[{"id":"py","sale_id":"sa","method":"credit","amount":500,"created_at":"t","updated_at":"t"}],
    "customer_ledger":[{"id":"l1","customer_id":"cu","delta":500,"kind":"sale_charge","reference_id":"sa","created_at":"t"}]})");
  LanEvent e = event("e1", "sale", sale);
  StatementCache cache(s.db.get());
  ASSERT_TRUE(apply_lan_events(cache, e));
  // 600 is the sum of the ledger, 100 + 500. Adding the new entry to the stored balance of 0 would
  // have given 500.
  EXPECT_EQ(s.num("SELECT balance FROM customers WHERE id='cu'"), 600);
  EXPECT_EQ(s.num("SELECT COUNT(*) FROM sale_items WHERE sale_id='sa'"), 1);
  ASSERT_TRUE(relay_lan_event(cache, "R1", e));
  EXPECT_EQ(s.num("SELECT COUNT(*) FROM lan_sync_events WHERE origin_terminal_id='R1' AND entity='sale'"), 1);
  // The relayed copy coming back to its origin applies harmlessly.
  Shop origin("R2");
  origin.exec("PRAGMA foreign_keys = OFF");
  LanEvent back = e;
  // With a new event id and origin the copy is not recognised as a repeat, so it is applied in
  // full. The count of sales stays at 1 because the rows are matched by their own ids.
  back.event_id = "relayed";
  back.origin_terminal_id = "R1";
  EXPECT_EQ(apply(origin, e), "applied");
  EXPECT_EQ(apply(origin, back), "applied");
  EXPECT_EQ(origin.num("SELECT COUNT(*) FROM sales"), 1);

  // Prune: without peers a register holding sales keeps no own event (it can
  // pair only as the host, which sends a snapshot) and other origins stay;
  // with peers, nothing while a peer has acknowledged nothing.
  s.exec(
      "INSERT INTO lan_sync_events(event_id, origin_terminal_id, entity, record_id, op, payload, created_at) "
      "VALUES ('foreign', 'R9', 'category', 'c', 'upsert', '{}', 't')");
  ASSERT_TRUE(prune_acked_lan_events(cache, "R1"));
  EXPECT_EQ(s.num("SELECT COUNT(*) FROM lan_sync_events WHERE origin_terminal_id='R1'"), 0);
  EXPECT_EQ(s.num("SELECT COUNT(*) FROM lan_sync_events WHERE origin_terminal_id='R9'"), 1);
  // The prune above removed R1's event, so the sale is queued again to give the next prune
  // something to hold back.
  ASSERT_TRUE(relay_lan_event(cache, "R1", e));
  s.exec(
      "INSERT INTO lan_sync_peers(peer_terminal_id, endpoint, invite_id, secret, terminal_code, created_at) "
      "VALUES ('R2', 'x', 'i2', 's', 2, 't'), ('R3', 'y', 'i3', 's', 3, 't')");
  ASSERT_TRUE(prune_acked_lan_events(cache, "R1"));
  EXPECT_EQ(s.num("SELECT COUNT(*) FROM lan_sync_events WHERE origin_terminal_id='R1'"), 1);
  // Moves both peers past the queued event, since a single peer that has acknowledged nothing
  // would keep it in place.
  s.exec("UPDATE lan_sync_peers SET last_acked_seq = 1000");
  ASSERT_TRUE(prune_acked_lan_events(cache, "R1"));
  EXPECT_EQ(s.num("SELECT COUNT(*) FROM lan_sync_events WHERE origin_terminal_id='R1'"), 0);
}

TEST(LanApply, ProductBarcodesAndSecondLivePackage) {
  Shop s;
  s.product("base", 1000);
  s.product("box", 0, "base", 6000);
  json p = json::parse(R"({"id":"base","sku":"sku-base","title":"B","stock_qty_milli":77,"stock_base_qty_milli":77,
                           "created_at":"t","updated_at":"2027","barcodes":["111",5,"222"]})");
  EXPECT_EQ(apply(s, event("e1", "product", p)), "applied");
  // The event carried 77, but the product is already known here, so its stock stays at 1000. Stock
  // of known products changes through movements, not through product events.
  EXPECT_EQ(s.num("SELECT stock_base_qty_milli FROM products WHERE id='base'"), 1000);
  // The list has three entries; the number 5 is not a string and is skipped without failing the
  // event.
  EXPECT_EQ(s.num("SELECT COUNT(*) FROM product_barcodes WHERE product_id='base'"), 2);
  // The row id is computed from the product id and the barcode, so the same pair gives the same id
  // wherever it is computed. 36 is the length of a UUID in text form.
  EXPECT_EQ(s.text("SELECT id FROM product_barcodes WHERE barcode='111'"), lan_barcode_row_id("base", "111"));
  EXPECT_EQ(lan_barcode_row_id("base", "111").size(), 36u);
  // The box already packages "base", so a second package on the same child is refused when the row
  // is written.
  json second = json::parse(R"({"id":"crate","sku":"sku-crate","title":"C","package_child_product_id":"base",
                                "package_child_qty_milli":12000,"unit":"piece","created_at":"t","updated_at":"t"})");
  std::string r = apply(s, event("e2", "product", second));
  EXPECT_TRUE(r.starts_with("Apply products row: ")) << r;
}

TEST(LanApply, SnapshotImportKeepsOnlyOwnEventsAfterward) {
  Shop s("R2");
  StatementCache cache(s.db.get());
  // The product arrives with its final stock of 4000 together with the movement that produced it.
  // Applying the movement on top would give 8000, so the check for 4000 below proves that it is
  // stored as history only. The unknown table is skipped and does not fail the import.
  json tables = json::parse(R"({
    "products":[{"id":"p","sku":"s","title":"P","stock_qty_milli":4000,"stock_base_qty_milli":4000,
                 "created_at":"t","updated_at":"t","unit":"piece"}],
    "stock_movements":[{"id":"m1","product_id":"p","delta_milli":4000,"reason":"purchase","created_at":"t"}],
    "not_a_table":[{"id":"x"}]})");
  // The import runs inside a transaction that the caller opens and commits.
  ASSERT_TRUE(sqlite_exec(s.db.get(), "BEGIN IMMEDIATE"));
  auto r = import_lan_snapshot(cache, tables);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(sqlite_exec(s.db.get(), "COMMIT"));
  EXPECT_EQ(s.num("SELECT stock_base_qty_milli FROM products WHERE id='p'"), 4000);
  EXPECT_EQ(s.num("SELECT COUNT(*) FROM stock_movements"), 1);
  EXPECT_EQ(s.num("SELECT COUNT(*) FROM lan_sync_events"), 0) << "the host's history is not queued as ours";
}

// Each entity's event writes its own row and every child array and return it
// carries into its table.
TEST(LanApply, EveryEntityWritesItsChildRows) {
  // The counts are taken over whole tables, so they hold only because each case gets its own
  // database. The supplier and purchase cases nest two levels deep, with returns that carry items
  // of their own.
  struct Case {
    const char* entity;
    const char* payload;
    std::vector<std::pair<const char*, int>> counts;  // table, rows with the test's ids
  } cases[] = {
      {"category", R"({"id":"c1","name":"C","created_at":"t","updated_at":"t"})", {{"categories", 1}}},
      {"employee",
       R"({"id":"e1","full_name":"E","pin_hash":"h","role":"cashier","created_at":"t","updated_at":"t"})",
       {{"employees", 1}}},
      {"supplier",
       R"({"id":"su","name":"S","created_at":"t","updated_at":"t",
           "returns":[{"id":"sr","return_no":1,"supplier_id":"su","supplier_name":"S","terminal_id":"R2","shift_id":"sh",
                       "employee_id":"e","reason":"r","inventory_value":5,"supplier_credit":5,"status":"completed",
                       "created_at":"t","updated_at":"t",
                       "items":[{"id":"sri","return_id":"sr","product_id":"p","title_snapshot":"P","unit":"piece",
                                 "qty_milli":1000,"unit_cost":5,"line_total":5,"created_at":"t","updated_at":"t"}]}]})",
       {{"suppliers", 1}, {"supplier_returns", 1}, {"supplier_return_items", 1}}},
      {"customer",
       R"({"id":"cu","name":"C","balance":0,"created_at":"t","updated_at":"t",
           "ledger":[{"id":"l1","customer_id":"cu","delta":300,"kind":"sale_charge","created_at":"t"}]})",
       {{"customers", 1}, {"customer_ledger", 1}}},
      {"shift",
       R"({"id":"sh","terminal_id":"R2","employee_id":"e","opened_at":"t","opening_float":0,"status":"open",
           "created_at":"t","updated_at":"t",
           "cash_movements":[{"id":"cm1","shift_id":"sh","amount":100,"kind":"cash_in","employee_id":"e",
                              "created_at":"t"}]})",
       {{"shifts", 1}, {"cash_movements", 1}}},
      {"purchase",
       R"({"id":"pu","purchase_no":1,"shift_id":"sh","employee_id":"e","supplier_name":"S","subtotal":5,"total":5,
           "status":"received","created_at":"t","updated_at":"t",
           "items":[{"id":"pi","purchase_id":"pu","product_id":"p","title_snapshot":"P","qty_milli":1000,
                     "unit_cost":5,"line_total":5,"created_at":"t","updated_at":"t"}],
           "cash_movements":[{"id":"cm2","shift_id":"sh","amount":5,"kind":"payout","employee_id":"e",
                              "created_at":"t"}],
           "returns":[{"id":"pr","return_no":1,"purchase_id":"pu","shift_id":"sh","employee_id":"e","reason":"r","total":5,
                       "status":"completed","created_at":"t","updated_at":"t",
                       "items":[{"id":"pri","return_id":"pr","purchase_item_id":"pi","product_id":"p",
                                 "title_snapshot":"P","qty_milli":1000,"unit_cost":5,"line_total":5,
                                 "created_at":"t","updated_at":"t"}]}]})",
       {{"purchases", 1},
        {"purchase_items", 1},
        {"cash_movements", 1},
        {"purchase_returns", 1},
        {"purchase_return_items", 1}}},
      {"supplier_payment",
       R"({"id":"sp","supplier_id":"su","amount":5,"method":"cash","employee_id":"e","status":"completed",
           "created_at":"t","updated_at":"t",
           "allocations":[{"id":"al","payment_id":"sp","purchase_id":"pu","amount":5,"created_at":"t",
                           "updated_at":"t"}],
           "cash_movements":[{"id":"cm3","shift_id":"sh","amount":5,"kind":"payout","employee_id":"e",
                              "created_at":"t"}]})",
       {{"supplier_payments", 1}, {"supplier_payment_allocations", 1}, {"cash_movements", 1}}},
  };
  for (const Case& c : cases) {
    Shop s;
    // The payloads name parents that their own case does not insert, such as the supplier "su" and
    // purchase "pu" of the supplier payment.
    s.exec("PRAGMA foreign_keys = OFF");
    EXPECT_EQ(apply(s, event("ev", c.entity, json::parse(c.payload))), "applied") << c.entity;
    // Table names cannot be bound as SQL parameters, so the literal from the case is joined into
    // the query text.
    for (const auto& [table, rows] : c.counts)
      EXPECT_EQ(s.num("SELECT COUNT(*) FROM " + std::string(table)), rows) << c.entity << " " << table;
  }
  Shop s;
  EXPECT_EQ(apply(s, event("ev", "coupon", json::parse(R"({"id":"x"})"))), "Unsupported LAN sync entity: coupon");
}

// Sync snapshots and the outbox upsert, on a real migrated database.
#include <gtest/gtest.h>

#include "sales/sale_sync.hpp"
#include "sales/writer_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

// Gives the snapshot and outbox functions a migrated, seeded database of their own, without the
// sale command or its lock. db is declared after dir, so it is destroyed first and the connection
// is closed before the directory object goes.
struct Sync : ::testing::Test {
  TempDir dir;
  SqliteDb db;
  void SetUp() override {
    db = open_test_db(dir / "pos.db");
    seed_shop(db.get());
  }
};

}  // namespace

TEST(SaleSnapshot, CanonicalKeysAndValuesFromTheRecordedRows) {
  // The weighed line rounds: 1500 x 333 / 1000 = 499.5, which becomes 500. With the second line's
  // 100 the sale comes to 600, and 1000 tendered leaves 400 change, the figures set by hand below.
  auto in = make_cart({make_line(1500, 333, 0, 0, "p1", true), make_line(1000, 100)}, {pay("cash", 600, 1000)});
  in.customer_id = "c1";
  // The snapshot is built from this struct alone, with no database behind it. input is a pointer,
  // so the cart has to stay alive until the snapshot is made.
  RecordedSale rec;
  rec.input = &in;
  rec.receipt_no = 3000007;
  rec.terminal_id = "till-1";
  rec.stamp = kStamp;
  // Ids are matched to lines and payments by position: i1 goes with the 333 line, i2 with the 100
  // line, and pay1 takes the change of 400 at the same index.
  rec.item_ids = {"i1", "i2"};
  rec.payment_ids = {"pay1"};
  rec.payment_change = {400};
  rec.cash_movements = {{"m1", 1000, "sale_cash", std::nullopt}, {"m2", 400, "change_due", std::nullopt}};
  auto made = sale_sync_snapshot(rec);
  ASSERT_TRUE(made) << made.error().message;
  std::string text = *made;
  std::string ts = kStamp;
  std::string sid = in.sale_id;
  // Canonical form means keys in alphabetical order, no spaces, absent values written as null and
  // flags as 0 or 1. Items, payments and the sale carry updated_at beside created_at; cash
  // movements have created_at only.
  std::string expected =
      R"({"cash_movements":[{"amount":1000,"created_at":")" + ts +
      R"(","employee_id":"emp-1","id":"m1","kind":"sale_cash","reason":null,"reference_id":")" + sid +
      R"(","shift_id":"shift-1"},)"
      R"({"amount":400,"created_at":")" +
      ts + R"(","employee_id":"emp-1","id":"m2","kind":"change_due","reason":null,"reference_id":")" + sid +
      R"(","shift_id":"shift-1"}],)"
      R"("created_at":")" +
      ts + R"(","customer_id":"c1","customer_ledger":[],"discount_total":0,"employee_id":"emp-1","id":")" + sid +
      R"(",)"
      R"("items":[{"created_at":")" +
      ts +
      R"(","id":"i1","is_weight_line":1,"line_discount":0,"line_total":500,"product_id":"p1","qty_milli":1500,"return_of_item_id":null,"sale_id":")" +
      sid +
      R"(","tax_amount":0,"tax_rate_bp":0,"title_snapshot":"Item","unit_cost":166,"unit_price":333,"updated_at":")" +
      ts +
      R"("},)"
      R"({"created_at":")" +
      ts +
      R"(","id":"i2","is_weight_line":0,"line_discount":0,"line_total":100,"product_id":null,"qty_milli":1000,"return_of_item_id":null,"sale_id":")" +
      sid +
      R"(","tax_amount":0,"tax_rate_bp":0,"title_snapshot":"Item","unit_cost":50,"unit_price":100,"updated_at":")" +
      ts +
      R"("}],)"
      R"("note":null,"payments":[{"amount":600,"change_given":400,"created_at":")" +
      ts + R"(","id":"pay1","method":"cash","reference":null,"sale_id":")" + sid +
      R"(","tendered":1000,"updated_at":")" + ts +
      R"("}],)"
      R"("receipt_no":3000007,"refund_of_sale_id":null,"refund_reason":null,"refunded_by":null,"shift_id":"shift-1","status":"completed","stock_posted":0,)"
      R"("subtotal":600,"tax_total":0,"terminal_id":"till-1","total":600,"updated_at":")" +
      ts + R"(","void_reason":null,"voided_by":null})";
  EXPECT_EQ(text, expected);
}

// The snapshot's text is written directly, not printed from a tree: it must
// be exactly what the canonical printer makes of the same values, for every
// character a cashier's text or a stored setting can hold.
TEST(SaleSnapshot, TextIsWhatTheCanonicalPrinterMakesOfIt) {
  // Holds a NUL in the middle, so the string below is built with an explicit length; from a bare
  // pointer it would stop after "nul ". The - 1 drops the terminator that sizeof counts.
  static const char kControls[] = "nul \0 unit \x1f del \x7f";
  const std::string titles[] = {"plain",
                                "quote \" and backslash \\",
                                "tab\tnewline\nreturn\rfeed\fback\b",
                                std::string(kControls, sizeof kControls - 1),
                                "\xd8\xb4\xd8\xa7\xd9\x8a \xc2\xb7 \xf0\x9f\x8d\xb5",
                                "/slash"};
  for (const auto& title : titles) {
    // The product id carries a quote as well, and the title goes into the terminal id, the payment
    // reference and the ledger note, so each of these texts has to be escaped.
    auto line = make_line(1000, 100, 0, 0, "p\"1");
    line.title_snapshot = title;
    auto in = make_cart({line}, {pay("card", 100, std::nullopt)});
    in.payments[0].reference = "ref\n" + title;
    RecordedSale rec;
    rec.input = &in;
    rec.receipt_no = -5;
    rec.terminal_id = title;
    rec.stamp = kStamp;
    rec.item_ids = {"i1"};
    rec.payment_ids = {"pay1"};
    rec.payment_change = {0};
    // The keys are given out of order on purpose; the comparison with the canonical printer holds
    // only if they come out sorted.
    rec.ledger_entry = json{{"note", title}, {"delta", 100}, {"id", "l1"}};
    auto text = sale_sync_snapshot(rec);
    ASSERT_TRUE(text) << text.error().message;
    auto parsed = json::parse(*text);
    // Parsing back would accept another spelling of the same character, such as a longer escape.
    // This line pins the exact bytes; the checks after it pin the values, which a wrong but
    // well-formed text would get past.
    EXPECT_EQ(canonical_json(parsed), *text) << title;
    EXPECT_EQ(parsed["items"][0]["title_snapshot"], title);
    EXPECT_EQ(parsed["terminal_id"], title);
    EXPECT_EQ(parsed["payments"][0]["reference"], "ref\n" + title);
    EXPECT_EQ(parsed["customer_ledger"][0]["note"], title);
    EXPECT_EQ(parsed["receipt_no"], -5);
  }
}

// A stored text that is not UTF-8 (a terminal id written by hand) fails the
// sale with a sentence instead of an exception out of the writer.
TEST(SaleSnapshot, TextThatIsNotUtf8IsRefused) {
  auto in = make_cart({make_line(1000, 100)}, {pay("card", 100, std::nullopt)});
  RecordedSale rec;
  rec.input = &in;
  // The byte 0xFF cannot occur anywhere in UTF-8, so this text is invalid whatever surrounds it.
  rec.terminal_id = "till-\xff";
  rec.stamp = kStamp;
  rec.item_ids = {"i1"};
  rec.payment_ids = {"pay1"};
  rec.payment_change = {0};
  auto text = sale_sync_snapshot(rec);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "Build sale snapshot: text is not valid UTF-8");
}

TEST_F(Sync, EnqueueReplacesThePendingUpsertOfARecord) {
  sqlite3* d = db.get();
  ASSERT_TRUE(enqueue_sale_sync(d, "sale", "s1", json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}, "t1"));
  // Makes the row look like one that failed to go out four times, so that the reset done by the
  // next enqueue can be seen.
  exec_ok(d, "UPDATE sync_outbox SET attempts = 4, last_error = 'down'");
  auto id = count(d, "SELECT id FROM sync_outbox");
  ASSERT_TRUE(enqueue_sale_sync(d, "sale", "s1", json{{"v", 2}}, "t2"));
  ASSERT_TRUE(enqueue_sale_sync(d, "sale", "s2", json{{"v", 3}}, "t3"));
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM sync_outbox"), 2);
  // The row keeps its id but takes the new payload and time, with attempts back at 0 and the error
  // cleared. COALESCE is needed because joining a NULL with || would turn the whole text into
  // NULL.
  EXPECT_EQ(text(d,
                 "SELECT id || '|' || op || '|' || payload || '|' || enqueued_at || '|' || attempts || '|' || "
                 "COALESCE(last_error, 'NULL') FROM sync_outbox WHERE record_id = 's1'"),
            std::to_string(id) + R"(|upsert|{"v":2}|t2|0|NULL)");
  // Each enqueue is one LAN event, the first in canonical form.
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM lan_sync_events WHERE record_id = 's1'"), 2);
  // Events pile up where the outbox row is replaced: the first payload is still here after the
  // second enqueue, with its keys sorted at both levels.
  EXPECT_EQ(text(d, "SELECT payload FROM lan_sync_events WHERE record_id = 's1' ORDER BY seq LIMIT 1"),
            R"({"a":{"c":3,"d":2},"b":1})");

  // The table's own CHECK turns the entity down. The message is compared by its start only (rfind
  // at position 0), since SQLite adds the constraint's text after it.
  auto bad = enqueue_sale_sync(d, "expense", "e1", json::object(), "t4");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("Queue expense sync: CHECK constraint failed", 0), 0u) << bad.error().message;
}

TEST_F(Sync, CustomerSnapshotReadsTheRowAndTheWholeLedger) {
  sqlite3* d = db.get();
  // An unknown customer is a success holding an empty optional, not an error, so callers have two
  // things to test: the result and then its value.
  EXPECT_EQ(*customer_sync_snapshot(d, "nobody"), std::nullopt);
  add_customer(d, "c1", 0, 1000, 0);
  // The rows go in as b, a, z, while z has the earlier time and a and b share t2. Only a sort by
  // time and then id gives z, a, b.
  exec_ok(
      d,
      "UPDATE customers SET phone = '0100', notes = 'n', deleted_at = 'gone', loyalty_points = 7, "
      "balance = 30 WHERE id = 'c1';"
      "INSERT INTO customer_ledger (id, customer_id, delta, kind, reference_id, employee_id, note, created_at) VALUES "
      "('b', 'c1', 10, 'sale_charge', 's1', 'emp-1', NULL, 't2'), ('a', 'c1', 20, 'adjustment', NULL, NULL, 'x', 't2'),"
      "('z', 'c1', 0, 'payment', NULL, NULL, NULL, 't1');");
  auto snap = customer_sync_snapshot(d, "c1");
  ASSERT_TRUE(snap) << snap.error().message;
  ASSERT_TRUE(*snap);  // deleted customers are still described
  const json& c = **snap;
  EXPECT_EQ(c["phone"], "0100");
  EXPECT_EQ(c["deleted_at"], "gone");
  EXPECT_EQ(c["is_synced"], 0);
  EXPECT_EQ(c["loyalty_points"], 7);
  // Ordered by created_at, then id.
  std::string order;
  for (const auto& e : c["ledger"]) order += e["id"].get<std::string>();
  EXPECT_EQ(order, "zab");
  EXPECT_EQ(
      canonical_json(c["ledger"][1]),
      R"({"created_at":"t2","customer_id":"c1","delta":20,"employee_id":null,"id":"a","kind":"adjustment","note":"x","reference_id":null})");

  // A column that does not hold its type fails with its label.
  exec_ok(d, "UPDATE customers SET name = x'00ff' WHERE id = 'c1'");
  // SQLite keeps a blob as a blob even in a text column, so the stored name now has the wrong type
  // and the read has to report it.
  auto bad = customer_sync_snapshot(d, "c1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("Read customer name: ", 0), 0u) << bad.error().message;
  exec_ok(d,
          "UPDATE customers SET name = 'ok' WHERE id = 'c1';"
          "PRAGMA ignore_check_constraints = ON;"
          "UPDATE customer_ledger SET kind = x'01' WHERE id = 'a';");
  auto bad_ledger = customer_sync_snapshot(d, "c1");
  ASSERT_FALSE(bad_ledger);
  EXPECT_EQ(bad_ledger.error().message.rfind("Build customer ledger snapshot: ", 0), 0u) << bad_ledger.error().message;
}

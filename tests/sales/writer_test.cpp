// The sale writer on a real migrated database, through the desktop command.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <regex>
#include <vector>

#include "common/canonical_json.hpp"
#include "sales/sale_sync.hpp"
#include "sales/writer_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

using Shop = ShopFixture;

// What a refused checkout must leave behind: nothing at all.
struct Footprint {
  // Row counts show what was added or removed but not a row changed in place, so balances and
  // stock need checks of their own. The receipt counter is included because a refused sale must
  // not use up a number.
  int64_t sales, items, payments, moves, ledger, outbox, jobs, events;
  std::optional<std::string> receipt_no;
  bool operator==(const Footprint&) const = default;
};

// The values are assigned by position and the counts share one type, so a new field has to be
// added at the same place here and in the struct; a swap would still compile.
Footprint footprint(sqlite3* db) {
  return Footprint{count(db, "SELECT COUNT(*) FROM sales"),
                   count(db, "SELECT COUNT(*) FROM sale_items"),
                   count(db, "SELECT COUNT(*) FROM sale_payments"),
                   count(db, "SELECT COUNT(*) FROM cash_movements"),
                   count(db, "SELECT COUNT(*) FROM customer_ledger"),
                   count(db, "SELECT COUNT(*) FROM sync_outbox"),
                   count(db, "SELECT COUNT(*) FROM receipt_print_jobs"),
                   count(db, "SELECT COUNT(*) FROM lan_sync_events"),
                   text(db, "SELECT value FROM settings WHERE key = 'receipt_no'")};
}

// Writes each movement as kind:amount:reason with a space after it, the last one included, and "-"
// for a missing reason. The movements of one sale share their time stamp, so the order rests on
// the ids, and the expected texts hold only while ids sort in the order they were written.
std::string moves_of(sqlite3* db, const std::string& sale_id) {
  auto st = Stmt::prepare(db,
                          "SELECT kind, amount, COALESCE(reason, '-') FROM cash_movements WHERE reference_id = ?1 "
                          "ORDER BY created_at, id");
  st->bind(1, sale_id);
  std::string out;
  while (*st->step()) out += st->text(0) + ":" + std::to_string(st->int64(1)) + ":" + st->text(2) + " ";
  return out;
}

// Returns a JSON null when nothing is queued for the record, so a missing row shows up as a failed
// comparison in the caller.
json outbox_payload(sqlite3* db, const std::string& entity, const std::string& id) {
  auto t = text(db, "SELECT payload FROM sync_outbox WHERE entity = '" + entity + "' AND record_id = '" + id + "'");
  if (!t) return nullptr;
  return json::parse(*t);
}

}  // namespace

TEST_F(Shop, PlainCashSaleWritesEveryRow) {
  add_product(raw(), "p1", 10000);
  auto line = make_line(2000, 500, 0, 1400, "p1");  // 1000 + 140 tax
  line.title_snapshot = "شاي";
  // The two lines come to 1140 with tax and 610, together 1750. Paying 2000 in cash therefore
  // leaves 250 change, which comes back in the result, the payment row, the cash movements and the
  // snapshot.
  auto in = make_cart({line, make_line(1000, 610)}, {pay("cash", 1750, 2000)});
  ASSERT_EQ(in.totals.total, 1750);

  auto r = commit(in);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->sale_id, in.sale_id);
  EXPECT_EQ(r->receipt_no, 1);
  EXPECT_EQ(r->change_given, 250);
  EXPECT_EQ(notified, 1);

  sqlite3* db = raw();
  // The comparison in the last column yields 1 when both stamps are equal. stock_posted stays 0,
  // which is why the sale has to show up in the effective balance further down.
  EXPECT_EQ(text(db,
                 "SELECT status || '|' || stock_posted || '|' || terminal_id || '|' || total || '|' || "
                 "tax_total || '|' || is_synced || '|' || (created_at = updated_at) FROM sales"),
            "completed|0|legacy|1750|140|0|1");
  EXPECT_EQ(text(db, "SELECT value FROM settings WHERE key = 'receipt_no'"), "1");
  EXPECT_EQ(text(db,
                 "SELECT group_concat(title_snapshot || ':' || line_total || ':' || tax_amount, ',') FROM "
                 "(SELECT * FROM sale_items ORDER BY created_at, id)"),
            "شاي:1000:140,Item:610:0");
  EXPECT_EQ(text(db, "SELECT method || ':' || amount || ':' || tendered || ':' || change_given FROM sale_payments"),
            "cash:1750:2000:250");
  // The drawer takes in the full 2000 tendered and the change goes out as a movement of its own, a
  // net 1750. Recording only the net amount would fail here.
  EXPECT_EQ(moves_of(db, in.sale_id), "sale_cash:2000:- change_due:250:- ");
  // One commit time stamp on every row the sale wrote, UTC with milliseconds.
  EXPECT_TRUE(std::regex_match(*text(db, "SELECT created_at FROM sales"),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")));
  EXPECT_EQ(count(db,
                  "SELECT COUNT(DISTINCT ts) FROM (SELECT created_at ts FROM sales UNION ALL "
                  "SELECT updated_at FROM sales UNION ALL SELECT created_at FROM sale_items UNION ALL "
                  "SELECT created_at FROM sale_payments UNION ALL SELECT created_at FROM cash_movements UNION ALL "
                  "SELECT enqueued_at FROM sync_outbox)"),
            1);
  // Stock is not touched; the sale shows in the effective balance instead.
  EXPECT_EQ(count(db, "SELECT stock_qty_milli FROM products WHERE id = 'p1'"), 10000);
  // 10000 less the 2000 sold. The second line names no product and so takes nothing from any
  // stock.
  EXPECT_EQ(count(db, "SELECT qty_milli FROM effective_stock_balances WHERE product_id = 'p1'"), 8000);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM stock_movements"), 0);

  // Exactly one outbox row, the sale, in canonical form with the ids just written.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_outbox"), 1);
  auto raw_payload = *text(db, "SELECT payload FROM sync_outbox WHERE entity = 'sale'");
  json snap = json::parse(raw_payload);
  // Printing the parsed payload again must give the same bytes, which proves that the stored text
  // was canonical already.
  EXPECT_EQ(canonical_json(snap), raw_payload);
  EXPECT_EQ(snap["receipt_no"], 1);
  EXPECT_EQ(snap["customer_ledger"], json::array());
  EXPECT_EQ(snap["items"].size(), 2u);
  EXPECT_EQ(snap["items"][0]["is_weight_line"], 0);
  EXPECT_EQ(snap["items"][0]["title_snapshot"], "شاي");
  // Besides matching the id, this shows that the first line of the cart is also the first row by
  // time and id.
  EXPECT_EQ(snap["items"][0]["id"], *text(db, "SELECT id FROM sale_items ORDER BY created_at, id LIMIT 1"));
  EXPECT_EQ(snap["payments"][0]["change_given"], 250);
  EXPECT_EQ(snap["cash_movements"].size(), 2u);
  EXPECT_EQ(snap["cash_movements"][1]["kind"], "change_due");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM lan_sync_events WHERE entity = 'sale'"), 1);
}

TEST_F(Shop, SplitTendersAndTheirCashMovements) {
  // Four units at 250 make 1000, the sum of the four payments. The first cash payment hands over
  // 150 for 100; the last one states no tendered amount.
  auto in = make_cart({make_line(4000, 250)}, {pay("cash", 100, 150), pay("card", 200, std::nullopt, "visa-1"),
                                               pay("wallet", 300, std::nullopt, "w-9"), pay("cash", 400)});
  auto r = commit(in);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->change_given, 50);
  sqlite3* db = raw();
  EXPECT_EQ(text(db,
                 "SELECT group_concat(method || ':' || amount || ':' || COALESCE(tendered, '-') || ':' || "
                 "change_given || ':' || COALESCE(reference, '-'), ',') FROM (SELECT * FROM sale_payments "
                 "ORDER BY created_at, id)"),
            "cash:100:150:50:-,card:200:-:0:visa-1,wallet:300:-:0:w-9,cash:400:-:0:-");
  // Both cash payments fall into one movement: 150 tendered plus 400, where the plain amount
  // counts because nothing was tendered. Less the 50 change that is 500, the cash share of the
  // sale. Card and wallet move no cash.
  EXPECT_EQ(moves_of(db, in.sale_id), "sale_cash:550:- change_due:50:- ");
}

TEST_F(Shop, CreditChargesUpToTheLimit) {
  sqlite3* db = raw();
  // Balance and ledger both stand at 800, so they reconcile, and 200 is left below the limit of
  // 1000.
  add_customer(db, "c1", 800, 1000, 800);
  auto sale = [&](int64_t credit) {
    auto in = make_cart({make_line(1000, credit)}, {pay("credit", credit)});
    in.customer_id = "c1";
    return in;
  };

  auto before = footprint(db);
  // 800 + 201 = 1001, one above the limit.
  auto over = commit(sale(201));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Credit limit exceeded");
  EXPECT_EQ(footprint(db), before);

  auto in = sale(200);  // the new balance may equal the limit
  auto r = commit(in);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(count(db, "SELECT balance FROM customers WHERE id = 'c1'"), 1000);
  EXPECT_EQ(count(db, "SELECT SUM(delta) FROM customer_ledger WHERE customer_id = 'c1'"), 1000);
  EXPECT_EQ(text(db,
                 "SELECT kind || ':' || delta || ':' || reference_id || ':' || employee_id FROM customer_ledger "
                 "WHERE kind = 'sale_charge'"),
            "sale_charge:200:" + in.sale_id + ":emp-1");
  // Credit puts nothing into the drawer, so the sale has no cash movement at all.
  EXPECT_EQ(moves_of(db, in.sale_id), "");

  // The customer row is queued before the sale row, with the new balance and
  // the whole ledger ending in the new charge.
  EXPECT_EQ(text(db, "SELECT group_concat(entity, ',') FROM (SELECT entity FROM sync_outbox ORDER BY id)"),
            "customer,sale");
  json cust = outbox_payload(db, "customer", "c1");
  EXPECT_EQ(cust["balance"], 1000);
  // The seeded adjustment of 800 and the new charge. The snapshot orders them by time, so the
  // charge comes second.
  ASSERT_EQ(cust["ledger"].size(), 2u);
  EXPECT_EQ(cust["ledger"][1]["kind"], "sale_charge");
  EXPECT_EQ(cust["ledger"][1]["delta"], 200);
  EXPECT_EQ(cust["phone"], nullptr);
  json snap = outbox_payload(db, "sale", in.sale_id);
  ASSERT_EQ(snap["customer_ledger"].size(), 1u);
  // The charge is described twice, in the sale's snapshot and in the customer's, and the two
  // descriptions must agree in every field.
  EXPECT_EQ(snap["customer_ledger"][0], cust["ledger"][1]);

  // A second charge for the same customer replaces the pending customer row.
  exec_ok(db, "UPDATE customers SET credit_limit = 5000 WHERE id = 'c1'");
  // Gives the pending row a history of failed attempts, to show that replacing its payload also
  // starts the count afresh.
  exec_ok(db, "UPDATE sync_outbox SET attempts = 3, last_error = 'offline' WHERE entity = 'customer'");
  auto row_id = count(db, "SELECT id FROM sync_outbox WHERE entity = 'customer'");
  ASSERT_TRUE(commit(sale(300)));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_outbox WHERE entity = 'customer'"), 1);
  EXPECT_EQ(text(db,
                 "SELECT id || ':' || attempts || ':' || COALESCE(last_error, 'NULL') FROM sync_outbox "
                 "WHERE entity = 'customer'"),
            std::to_string(row_id) + ":0:NULL");
  // 1000 + 300, which the old limit of 1000 would have refused; hence the raise to 5000 above.
  EXPECT_EQ(outbox_payload(db, "customer", "c1")["balance"], 1300);
}

TEST_F(Shop, CustomerRefusals) {
  sqlite3* db = raw();
  // Each row fails one rule. For "zero", 0 + 100 is above a limit of 0. For "drift", 500 + 100 is
  // within the limit, so it can only be the ledger sum of 450 that stops the sale.
  add_customer(db, "zero", 0, 0, 0);
  add_customer(db, "drift", 500, 1000, 450);
  add_customer(db, "gone", 0, 1000, 0);
  exec_ok(db, "UPDATE customers SET deleted_at = '" + std::string(kStamp) + "' WHERE id = 'gone'");
  struct Case {
    // The payment method matters: the deleted and the unknown customer are refused on cash and
    // card too, so that check is not tied to credit.
    const char* customer;
    const char* method;
    const char* error;
  } cases[] = {
      {"zero", "credit", "Credit limit exceeded"},
      {"drift", "credit", "Customer balance does not reconcile with its ledger"},
      {"gone", "cash", "Customer is no longer available"},
      {"nobody", "card", "Customer is no longer available"},
  };
  auto before = footprint(db);
  for (const auto& c : cases) {
    auto in = make_cart({make_line(1000, 100)}, {pay(c.method, 100)});
    in.customer_id = c.customer;
    auto r = commit(in);
    ASSERT_FALSE(r) << c.customer;
    EXPECT_EQ(r.error().message, c.error) << c.customer;
  }
  EXPECT_EQ(footprint(db), before);
  // A cash sale to a customer queues no customer row.
  auto in = make_cart({make_line(1000, 100)}, {pay("cash", 100)});
  // The same customer whose ledger does not add up may still pay cash: the reconciliation is asked
  // for only when the balance is about to be charged.
  in.customer_id = "drift";
  ASSERT_TRUE(commit(in));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_outbox WHERE entity = 'customer'"), 0);
}

TEST_F(Shop, CashRefundAndMixedSaleAndReturn) {
  sqlite3* db = raw();
  add_product(db, "p1", 0);
  // A return is a negative quantity at a positive price: -1000 x 450 / 1000 = -450, paid out as a
  // negative cash amount.
  auto refund = make_cart({make_line(-1000, 450, 0, 0, "p1")}, {pay("cash", -450)});
  auto r = commit(refund);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->change_given, 0);
  // The payment keeps its sign, but the movement holds a positive 450 and its kind tells the
  // direction. Refunds are also the movements here that carry a reason.
  EXPECT_EQ(moves_of(db, refund.sale_id), "cash_out:450:refund ");
  EXPECT_EQ(text(db, "SELECT status || ':' || total FROM sales WHERE id = '" + refund.sale_id + "'"), "completed:-450");
  EXPECT_EQ(text(db, "SELECT amount || ':' || COALESCE(tendered, 'NULL') || ':' || change_given FROM sale_payments"),
            "-450:NULL:0");
  // The unposted return adds back to the effective stock.
  EXPECT_EQ(count(db, "SELECT qty_milli FROM effective_stock_balances WHERE product_id = 'p1'"), 1000);
  json snap = outbox_payload(db, "sale", refund.sale_id);
  EXPECT_EQ(snap["cash_movements"][0]["reason"], "refund");
  EXPECT_EQ(snap["cash_movements"][0]["kind"], "cash_out");

  // Three sold, one taken back, in one checkout.
  auto mixed =
      make_cart({make_line(3000, 500, 0, 0, "p1"), make_line(-1000, 400, 0, 0, "p1")}, {pay("cash", 1100, 2000)});
  auto m = commit(mixed);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->change_given, 900);
  EXPECT_EQ(m->receipt_no, 2);
  EXPECT_EQ(moves_of(db, mixed.sale_id), "sale_cash:2000:- change_due:900:- ");
  // From the 1000 left by the refund, three units go out and one comes back: 1000 - 3000 + 1000 =
  // -1000. No stock policy is set here, and that allows it.
  EXPECT_EQ(count(db, "SELECT qty_milli FROM effective_stock_balances WHERE product_id = 'p1'"), -1000);
  // Selling below zero opened a negative-stock episode.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM negative_stock_episodes WHERE product_id = 'p1'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM negative_stock_dirty"), 0);
}

TEST_F(Shop, ReplayAnswersTheSameAttemptAndRefusesAnotherOne) {
  sqlite3* db = raw();
  add_customer(db, "c1", 0, 10000, 0);
  // The first line is 700 - 50 = 650. The second is 499.5 rounded to 500, plus 14% tax of 70, so
  // 570. Less the cart discount of 25 the total is 1195, paid as 500 in cash and 695 on credit.
  auto in = make_cart({make_line(1000, 700, 50), make_line(1500, 333, 0, 1400, std::nullopt, true)},
                      {pay("cash", 500, 1000), pay("credit", 695, std::nullopt, "tab")}, 25);
  in.customer_id = "c1";
  in.lines[0].price_override = true;
  auto first = commit(in);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->change_given, 500);
  auto after_first = footprint(db);

  // The copy keeps the sale id, and that id is what makes the next commit a replay of the first
  // attempt instead of a new sale.
  auto again_in = in;
  again_in.lines[0].price_override = false;  // not compared
  again_in.print_receipt = true;             // not compared
  auto again = commit(again_in);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->receipt_no, first->receipt_no);
  EXPECT_EQ(again->change_given, 500);
  // The replay wrote no second row and used up no receipt number.
  EXPECT_EQ(footprint(db), after_first);

  // Whatever changed since (shift closed here) does not matter to a replay.
  exec_ok(db, "UPDATE shifts SET status = 'closed'");
  // A new sale would be refused without an open shift, so this passes only if the recorded sale is
  // looked up before the shift is checked.
  EXPECT_TRUE(commit(in));
  exec_ok(db, "UPDATE shifts SET status = 'open'");

  using Edit = std::function<void(CommitSaleInput&)>;
  // Each entry alters something recorded with the sale and keeps its id. The first shifts 1 from
  // one payment to the other, so the sum stays 1195 and only a comparison payment by payment finds
  // it. Others, such as dropping a payment, leave a cart that no longer adds up; they still expect
  // the conflict message, so the recorded attempt has to be compared before the figures are
  // checked.
  Edit edits[] = {
      [](auto& c) {
        c.payments[0].amount += 1;
        c.payments[1].amount -= 1;
      },
      [](auto& c) { c.payments[0].tendered = std::nullopt; },
      [](auto& c) { c.payments[1].reference = std::nullopt; },
      [](auto& c) { c.payments.pop_back(); },
      [](auto& c) { c.lines[1].title_snapshot = "Other"; },
      [](auto& c) { c.lines[1].is_weight_line = false; },
      [](auto& c) { c.lines[0].unit_cost += 1; },
      [](auto& c) { std::swap(c.lines[0], c.lines[1]); },
      [](auto& c) { c.lines.push_back(c.lines[0]); },
      [](auto& c) { c.customer_id = std::nullopt; },
      [](auto& c) { c.totals.discount_total += 1; },
      [](auto& c) { c.shift_id = "shift-2"; },
  };
  // The index is printed on failure, since the edits have no names of their own.
  for (size_t k = 0; k < std::size(edits); ++k) {
    auto changed = in;
    edits[k](changed);
    auto r = commit(changed);
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error().message, kCheckoutAttemptConflict) << k;
  }
  EXPECT_EQ(footprint(db), after_first);

  // A sale that is no longer "completed" is not the same attempt either.
  exec_ok(db, "UPDATE sales SET status = 'voided', void_reason = 'test' WHERE id = '" + in.sale_id + "'");
  // The cart is the unchanged original, so the status alone causes the conflict.
  auto voided = commit(in);
  ASSERT_FALSE(voided);
  EXPECT_EQ(voided.error().message, kCheckoutAttemptConflict);

  // A soft-deleted sale is not an attempt to answer: the new insert meets
  // its id and nothing is written, no receipt number either.
  exec_ok(db, "UPDATE sales SET status = 'completed', deleted_at = '" + std::string(kStamp) + "' WHERE id = '" +
                  in.sale_id + "'");
  auto before_deleted = footprint(db);
  auto deleted = commit(in);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message.rfind("Insert sale: UNIQUE constraint failed: sales.id", 0), 0u)
      << deleted.error().message;
  EXPECT_EQ(footprint(db), before_deleted);
}

// tests/data/receipt_counter_cases.json holds the counter rule: the stored
// counter and terminal code, the receipt number (0: refused), what the
// counter holds afterwards and the refusal. The returns path, which numbers
// its receipts in JavaScript, runs the same table.
TEST_F(Shop, ReceiptNumbersFollowTheTerminalCodeAndCounter) {
  std::ifstream file(std::string(VORTHANE_SOURCE_DIR) + "/tests/data/receipt_counter_cases.json");
  std::stringstream source;
  source << file.rdbuf();
  json cases = json::parse(source.str());
  // Without this an empty table would pass, as the loop would have nothing to check.
  ASSERT_FALSE(cases.empty());
  // A JSON null stands for a setting that does not exist; set_setting then deletes the row.
  auto optional_text = [](const json& v) {
    return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
  };
  sqlite3* db = raw();
  for (const auto& c : cases) {
    // Both settings are put back for each case, so no case depends on the counter the one before
    // it left behind.
    set_setting(db, "receipt_no", optional_text(c["counter"]));
    set_setting(db, "terminal_code", optional_text(c["code"]));
    auto sales_before = count(db, "SELECT COUNT(*) FROM sales");
    auto r = commit(make_cart({make_line(1000, 100)}, {pay("cash", 100)}));
    std::string name = c.dump();
    if (!c["error"].is_null()) {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().message, c["error"].get<std::string>()) << name;
      EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sales"), sales_before) << name;
    } else {
      ASSERT_TRUE(r) << name << ": " << r.error().message;
      EXPECT_EQ(r->receipt_no, c["receipt"].get<int64_t>()) << name;
      EXPECT_EQ(count(db, "SELECT receipt_no FROM sales WHERE id = '" + r->sale_id + "'"), c["receipt"].get<int64_t>())
          << name;
    }
    // Checked after refusals too: the table also says what the counter must hold when no number
    // was given out.
    EXPECT_EQ(text(db, "SELECT value FROM settings WHERE key = 'receipt_no'"), c["stored"].get<std::string>()) << name;
  }
}

TEST_F(Shop, StockCheckFollowsPackagingAndThePolicy) {
  sqlite3* db = raw();
  // Packages nest: a pack6 holds 6 pieces, and a carton holds 4 packs, so one carton asks for 4 x
  // 6 x 1000 = 24,000 of the piece. Only the piece has stock, and a requirement is measured
  // against it.
  add_product(db, "piece", 10000);
  add_product(db, "pack6", 0, "piece", 6000);
  add_product(db, "carton", 0, "pack6", 4500);  // 4 packs: integer division of 4500 / 1000
  add_product(db, "old", 5000, nullptr, 0, false);
  auto two_packs = [] { return make_cart({make_line(2000, 500, 0, 0, "pack6")}, {pay("card", 1000)}); };

  // "0" is the value that switches the stock check on; it stays on until the policy loop below.
  set_setting(db, "allow_negative_stock", "0");
  auto before = footprint(db);
  auto refused = commit(two_packs());  // 12,000 wanted, 10,000 there
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "There is not enough stock");
  EXPECT_EQ(footprint(db), before);

  // Lines of one family are summed: one pack plus four pieces is exactly 10,000.
  auto exact =
      make_cart({make_line(1000, 500, 0, 0, "pack6"), make_line(4000, 100, 0, 0, "piece")}, {pay("card", 900)});
  // 6,000 for the pack and 4,000 for the pieces use up the stock to the last unit, so a
  // requirement equal to the stock must pass.
  ASSERT_TRUE(commit(exact));
  EXPECT_EQ(count(db, "SELECT qty_milli FROM effective_stock_balances WHERE product_id = 'piece'"), 0);
  // A line taken back lowers the requirement of its family.
  auto with_return =
      make_cart({make_line(1000, 500, 0, 0, "piece"), make_line(-1000, 100, 0, 0, "pack6")}, {pay("card", 400)});
  // The stock is 0 by now, yet the sale passes: one piece out and one pack back need 1,000 - 6,000
  // = -5,000. That leaves the 5,000 the carton is measured against next.
  ASSERT_TRUE(commit(with_return));
  auto carton = commit(make_cart({make_line(1000, 500, 0, 0, "carton")}, {pay("card", 500)}));
  ASSERT_FALSE(carton);  // 24,000 > 5,000 left
  EXPECT_EQ(carton.error().message, "There is not enough stock");

  for (const std::optional<std::string>& policy : {std::optional<std::string>("1"), std::optional<std::string>()}) {
    // Both "1" and an absent setting allow selling below zero. The 12,000 for two packs exceeds
    // the 5,000 left, so either round would fail if the check were still on.
    set_setting(db, "allow_negative_stock", policy);
    auto r = commit(two_packs());
    ASSERT_TRUE(r) << policy.value_or("(absent)") << ": " << r.error().message;
  }

  // Inactive: refused when sold, accepted when taken back.
  auto sold_old = commit(make_cart({make_line(1000, 100, 0, 0, "old")}, {pay("card", 100)}));
  // The product has 5000 in stock and negative stock is allowed at this point, so only its
  // inactive flag can cause the refusal.
  ASSERT_FALSE(sold_old);
  EXPECT_EQ(sold_old.error().message, "Product unavailable");
  EXPECT_TRUE(commit(make_cart({make_line(-1000, 100, 0, 0, "old")}, {pay("cash", -100)})));

  // Missing products, deleted packages' contents and cycles are unavailable;
  // a package holding less than one unit has no stock units.
  add_product(db, "loopA", 0);
  add_product(db, "loopB", 0, "loopA", 1000);
  exec_ok(db,
          "UPDATE products SET package_child_product_id = 'loopB', package_child_qty_milli = 1000 WHERE id = 'loopA'");
  add_product(db, "base2", 1000);
  // 500 / 1000 is 0 in integer division, so the package would count as no units at all.
  add_product(db, "tiny", 0, "base2", 500);
  exec_ok(db, "UPDATE products SET package_child_product_id = NULL WHERE id = 'carton'");
  add_product(db, "gonebase", 100);
  add_product(db, "gonepack", 0, "gonebase", 2000);
  add_product(db, "gonebase2", 100);
  // Has two faults, a deleted base product and a factor of 0. The expected message tells which one
  // is met first.
  add_product(db, "tinygone", 0, "gonebase2", 500);
  exec_ok(db, "UPDATE products SET deleted_at = '" + std::string(kStamp) + "' WHERE id IN ('gonebase', 'gonebase2')");
  add_product(db, "base3", 1000);
  add_product(db, "neginner", 0, "base3", -3000);
  add_product(db, "negouter", 0, "neginner", -2000);  // -2 x -3 must not pass as a pack of 6
  // The policy still allows negative stock here, so these refusals come from working out the
  // package chain, which happens even when the amount in stock does not matter.
  struct Case {
    const char* product;
    const char* error;
  } cases[] = {{"nothing", "Product unavailable"},
               {"loopA", "Product unavailable"},
               {"gonepack", "Product unavailable"},
               {"tiny", "Invalid product stock units"},
               // No base product at the end of the chain: unavailable before any factor counts.
               {"tinygone", "Product unavailable"},
               {"negouter", "Invalid product stock units"}};
  for (const auto& c : cases) {
    auto r = commit(make_cart({make_line(1000, 100, 0, 0, c.product)}, {pay("card", 100)}));
    ASSERT_FALSE(r) << c.product;
    EXPECT_EQ(r.error().message, c.error) << c.product;
  }
}

TEST_F(Shop, SessionShiftCashierAndPermissionRefusals) {
  sqlite3* db = raw();
  std::string ts = kStamp;
  // Each row is wrong in one way only: other-till is open but on another terminal, closed is on
  // this terminal but not open, and idle is an active admin without system access.
  exec_ok(db,
          "INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at, terminal_id) "
          "VALUES ('other-till', 'emp-1', '" +
              ts + "', 0, 'open', '" + ts + "', '" + ts +
              "', 'till-9'),"
              "('closed', 'emp-1', '" +
              ts + "', 0, 'closed', '" + ts + "', '" + ts +
              "', 'legacy');"
              "INSERT INTO employees (id, full_name, pin_hash, role, active, system_access, created_at, updated_at) "
              "VALUES ('idle', 'Idle', 'x', 'admin', 1, 0, '" +
              ts + "', '" + ts + "');");
  using Edit = std::function<void(CommitSaleInput&, ShopFixture&)>;
  // The edit receives the fixture as well as the cart, so a case can change the session or the
  // employee's row besides the cart.
  struct Case {
    const char* error;
    Edit edit;
  } cases[] = {
      {"Sale cashier does not match authenticated session", [](auto& c, auto&) { c.employee_id = "cashier-1"; }},
      {"Authenticated session required", [](auto&, auto& f) { f.grant.session.reset(); }},
      {"Sales require an open shift", [](auto& c, auto&) { c.shift_id = "other-till"; }},
      {"Sales require an open shift", [](auto& c, auto&) { c.shift_id = "closed"; }},
      {"Sales require an open shift", [](auto& c, auto&) { c.shift_id = "no-such-shift"; }},
      {"Cashier is not active",
       [](auto& c, auto& f) {
         // Cart and session name the same employee, here and in the cashier cases; otherwise the
         // mismatch check would refuse first and hide the rule being tested.
         c.employee_id = "idle";
         f.sign_in("idle");
       }},
      {"Payments (0) do not match total (100)", [](auto& c, auto&) { c.payments.clear(); }},
      {"Discount permission required: line_discount",
       [](auto& c, auto& f) {
         c.employee_id = "cashier-1";
         f.sign_in("cashier-1", "cashier");
         c.lines[0] = make_line(1000, 150, 50);
         // The totals are subtotal, discount, tax and total. The discount of 50 is all in the line
         // (150 - 50 = 100), so nothing is left over for the cart.
         c.totals = {100, 50, 0, 100};
       }},
      {"Discount permission required: cart_discount",
       [](auto& c, auto& f) {
         c.employee_id = "cashier-1";
         f.sign_in("cashier-1", "cashier");
         c.lines[0] = make_line(1000, 150);
         // The same discount of 50, but no line carries it, so the whole of it counts as a cart
         // discount.
         c.totals = {150, 50, 0, 100};
       }},
      // A returned line's discount (-50) counts against the stated total of 0,
      // so this cart carries a cart discount of 50.
      {"Discount permission required: cart_discount",
       [](auto& c, auto& f) {
         c.employee_id = "cashier-1";
         f.sign_in("cashier-1", "cashier");
         // The lines come to 200 and -100 + 50 = -50, a subtotal of 150 against a total of 100.
         // The stated discount of 0 less the lines' -50 gives the hidden 50.
         c.lines = {make_line(2000, 100), make_line(-1000, 100, -50)};
         c.totals = {150, 0, 0, 100};
       }},
      {"Refund permission required",
       [](auto& c, auto& f) {
         c.employee_id = "cashier-1";
         f.sign_in("cashier-1", "cashier");
         // The session is the same as for any plain cashier; only the employee's row differs. The
         // refusal therefore shows that permissions are read from the database at the time of the
         // sale.
         exec_ok(f.raw(),
                 "UPDATE employees SET access_policy = 'custom', denied_permissions = '[\"refund_sale\"]' "
                 "WHERE id = 'cashier-1'");
         // 200 - 100 keeps the total at 100, so totals and payment still match and the returned
         // line alone triggers the check.
         c.lines = {make_line(2000, 100), make_line(-1000, 100)};
       }},
      {"Permission required: page_checkout",
       [](auto& c, auto& f) {
         c.employee_id = "cashier-1";
         f.sign_in("cashier-1", "cashier");
         exec_ok(f.raw(),
                 "UPDATE employees SET access_policy = 'custom', denied_permissions = '[\"page_checkout\"]' "
                 "WHERE id = 'cashier-1'");
       }},
  };
  auto before = footprint(db);
  for (auto& c : cases) {
    // Edits to the session and to the employee rows outlast a case, so both are put back before
    // each one. The policy update has no WHERE and covers all employees.
    sign_in("emp-1");
    exec_ok(db, "UPDATE employees SET access_policy = 'role', denied_permissions = '[]'");
    auto in = make_cart({make_line(1000, 100)}, {pay("cash", 100)});
    c.edit(in, *this);
    auto r = commit(in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(footprint(db), before);
  // None of the refusals woke the LAN sync.
  EXPECT_EQ(notified, 0);
  exec_ok(db, "UPDATE employees SET access_policy = 'role', denied_permissions = '[]'");
  // A plain cashier may ring an undiscounted sale.
  sign_in("cashier-1", "cashier");
  auto in = make_cart({make_line(1000, 100)}, {pay("cash", 100)});
  in.employee_id = "cashier-1";
  EXPECT_TRUE(commit(in));
}

TEST_F(Shop, SessionEndingInsideTheWriterCommitsNothing) {
  // The writer asks at its start and again after the outbox rows: end the
  // session at each of those moments.
  for (int end_at = 1; end_at <= 2; ++end_at) {
    int asked = 0;
    // Counts the questions and refuses from the end_at-th on: with 1 the writer is stopped before
    // it has done anything, with 2 after its rows are written but not yet committed.
    SaleSession session{[&]() -> Result<std::string> {
      if (++asked >= end_at) return fail("Authenticated session required");
      return std::string("emp-1");
    }};
    auto in = make_cart({make_line(1000, 100)}, {pay("cash", 100)});
    auto before = footprint(raw());
    // commit_sale_transaction leaves the transaction to its caller: the test begins it and, on a
    // refusal, has to roll it back to be rid of the rows already written.
    ASSERT_TRUE(sqlite_exec(raw(), "BEGIN IMMEDIATE"));
    auto r = commit_sale_transaction(raw(), in, session);
    ASSERT_TRUE(sqlite_exec(raw(), "ROLLBACK"));
    ASSERT_FALSE(r) << end_at;
    EXPECT_EQ(r.error().message, "Authenticated session required");
    // The writer stops at the first refusal and does not ask again.
    EXPECT_EQ(asked, end_at);
    EXPECT_EQ(footprint(raw()), before);
  }

  // A replay asks once more before it hands back the recorded result.
  auto in = make_cart({make_line(1000, 100)}, {pay("cash", 100)});
  ASSERT_TRUE(commit(in));
  // The first question is answered and the second refused. The count of 2 proves that the recorded
  // sale was found in between and still not handed out.
  int asked = 0;
  SaleSession ending{[&]() -> Result<std::string> {
    if (++asked >= 2) return fail("Authenticated session required");
    return std::string("emp-1");
  }};
  ASSERT_TRUE(sqlite_exec(raw(), "BEGIN IMMEDIATE"));
  auto replay = commit_sale_transaction(raw(), in, ending);
  ASSERT_TRUE(sqlite_exec(raw(), "ROLLBACK"));
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().message, "Authenticated session required");
  EXPECT_EQ(asked, 2);
}

TEST_F(Shop, PrintRequestRearmsOnlyACancelledJob) {
  sqlite3* db = raw();
  // nullopt means that the sale has no job row at all, which is different from a cancelled job.
  auto job = [&](const std::string& id) {
    return text(db, "SELECT status FROM receipt_print_jobs WHERE sale_id = '" + id + "'");
  };
  auto sale = [&](bool print) {
    auto in = make_cart({make_line(1000, 100)}, {pay("cash", 100)});
    in.print_receipt = print;
    // Checked with EXPECT because a lambda that returns a value cannot use ASSERT.
    EXPECT_TRUE(commit(in));
    return in.sale_id;
  };
  // No printer: no job, and the request changes nothing.
  EXPECT_EQ(job(sale(true)), std::nullopt);
  set_setting(db, "printer_target", "tcp://127.0.0.1:9100");
  // With a printer set but automatic printing off, a sale still gets a job, already cancelled.
  // Asking for a receipt turns that job to pending; with automatic printing on it is pending
  // anyway.
  set_setting(db, "auto_print_receipt", "0");
  EXPECT_EQ(job(sale(false)), "cancelled");
  std::string asked = sale(true);
  EXPECT_EQ(job(asked), "pending");
  // The job was re-armed with the sale's own time stamp, not with a later reading of the clock;
  // the comparison yields 1 when they are equal.
  EXPECT_EQ(text(db,
                 "SELECT j.updated_at = s.created_at FROM receipt_print_jobs j JOIN sales s ON s.id = j.sale_id "
                 "WHERE j.sale_id = '" +
                     asked + "'"),
            "1");
  set_setting(db, "auto_print_receipt", "1");
  EXPECT_EQ(job(sale(true)), "pending");
}

TEST_F(Shop, DatabaseNotFoundAndValidationRefusalsAreReportedUnchanged) {
  auto in = make_cart({make_line(1000, 100)}, {pay("cash", 100)});
  // One unit at 100 makes 100, so a stated 99 is refused; the figures sent with the cart are
  // worked out again, not taken over.
  in.lines[0].line_total = 99;
  auto r = commit(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Sale line totals are out of date");

  // The path itself resolves but names no file. The last check of this test makes sure that trying
  // to open it did not create one.
  env.business_database_path = [this]() -> Result<std::filesystem::path> { return dir / "missing.db"; };
  auto missing = commit(make_cart({make_line(1000, 100)}, {pay("cash", 100)}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Database not found");
  // Here finding the path fails, and the callback's own sentence must reach the caller without a
  // label in front.
  env.business_database_path = []() -> Result<std::filesystem::path> {
    return fail("Choose this PC role before opening the database");
  };
  auto role = commit(make_cart({make_line(1000, 100)}, {pay("cash", 100)}));
  EXPECT_EQ(role.error().message, "Choose this PC role before opening the database");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

TEST_F(Shop, MoneyGuardFailuresCarryTheStatementLabel) {
  // A tendered amount above the safe range passes validation but not the
  // schema's guard; the whole sale goes.
  auto in = make_cart({make_line(1000, 100)}, {pay("cash", 100, int64_t(9007199254740992))});
  auto before = footprint(raw());
  auto r = commit(in);
  ASSERT_FALSE(r);
  // The part before the colon names the statement that failed, the rest is the schema's own
  // message.
  EXPECT_EQ(r.error().message, "Insert sale payment: monetary values must be safe integers");
  EXPECT_EQ(footprint(raw()), before);
}

// A stored text that is not UTF-8 (written by hand, or by another program)
// cannot go into a sync snapshot: the sale is refused with a sentence, leaves
// nothing, and the connection it was written through takes the next sale.
TEST_F(Shop, StoredTextThatIsNotUtf8RefusesTheSaleAndLeavesNothing) {
  sqlite3* db = raw();
  add_customer(db, "c1", 0, 100000, 0);
  // The cast keeps the bytes but makes the value TEXT. A plain blob would fail as a wrong type and
  // never reach the UTF-8 check.
  const char* kBadText = "CAST(X'74696C6CFF' AS TEXT)";
  struct Case {
    // spoil and mend are SQL run before and after the refused sale. The first case changes the
    // terminal id in the settings and in the shift together, because a shift of another terminal
    // would be refused earlier with a different message.
    std::string spoil, mend;
    bool on_credit;
    const char* refusal;
  } cases[] = {
      {std::string("INSERT INTO settings (key, value) VALUES ('terminal_id', ") + kBadText +
           ") ON CONFLICT(key) DO UPDATE SET value = excluded.value; UPDATE shifts SET terminal_id = " + kBadText,
       "UPDATE settings SET value = 'legacy' WHERE key = 'terminal_id'; UPDATE shifts SET terminal_id = 'legacy'",
       false, "Build sale snapshot: text is not valid UTF-8"},
      {std::string("UPDATE customers SET name = ") + kBadText, "UPDATE customers SET name = 'Customer c1'", true,
       "Queue customer sync: text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto cart = [&] {
      // Only a credit sale queues the customer, so a cash sale would never read the spoiled name.
      if (!c.on_credit) return make_cart({make_line(1000, 100)}, {pay("cash", 100)});
      auto in = make_cart({make_line(1000, 100)}, {pay("credit", 100)});
      in.customer_id = "c1";
      return in;
    };
    exec_ok(db, c.spoil);
    auto before = footprint(db);
    auto refused = commit(cart());
    ASSERT_FALSE(refused) << c.refusal;
    EXPECT_EQ(refused.error().message, c.refusal);
    EXPECT_EQ(footprint(db), before) << c.refusal;
    exec_ok(db, c.mend);
    // A fresh cart with a new sale id, sent through the same kept connection: the refusal must not
    // have left a transaction open on it.
    auto sold = commit(cart());
    EXPECT_TRUE(sold) << c.refusal << ": " << sold.error().message;
  }
}

TEST_F(Shop, TheWriterLockIsHeldFromOpeningTheDatabaseUntilTheCommandReturns) {
  // A reader that asks without waiting is turned away at every point the
  // command hands control out: resolving the file and the LAN wake-up.
  std::vector<bool> reader_got_in;
  // Asks with no waiting time and drops the result at once, so a lock that was granted would be
  // released again and could not disturb the command.
  auto probe = [&] { reader_got_in.push_back(lock.try_read_for(std::chrono::milliseconds(0)).has_value()); };
  env.business_database_path = [&]() -> Result<std::filesystem::path> {
    probe();
    return path;
  };
  env.notify_lan_sync = [&] {
    probe();
    ++notified;
  };
  ASSERT_TRUE(commit(make_cart({make_line(1000, 100)}, {pay("cash", 100)})));
  // Two entries prove that both callbacks ran, and false in each that no reader could get in. A
  // lock taken only after the path was resolved would give true first.
  EXPECT_EQ(reader_got_in, (std::vector<bool>{false, false}));
  EXPECT_EQ(notified, 1);
  // The command has returned, so the lock must be free again.
  EXPECT_TRUE(lock.try_write_for(std::chrono::milliseconds(0)).has_value());
}

TEST_F(Shop, ARegisterWithItsOwnTerminalStampsItsSalesAndNumbers) {
  sqlite3* db = raw();
  std::string ts = kStamp;
  // Id and code do different work: the id decides which shifts the register may sell on and is
  // stamped on its sales, the code sets the range of its receipt numbers.
  set_setting(db, "terminal_id", "till-7");
  set_setting(db, "terminal_code", "7");
  exec_ok(db,
          "INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at, terminal_id) "
          "VALUES ('shift-7', 'emp-1', '" +
              ts + "', 0, 'open', '" + ts + "', '" + ts + "', 'till-7')");
  // The seeded shift belongs to the legacy terminal, not to this register.
  auto legacy = commit(make_cart({make_line(1000, 100)}, {pay("cash", 100)}));
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().message, "Sales require an open shift");

  auto in = make_cart({make_line(1000, 100)}, {pay("cash", 100)});
  in.shift_id = "shift-7";
  auto r = commit(in);
  ASSERT_TRUE(r) << r.error().message;
  // Code 7 puts the first number at 7000001. The sale refused just before has used none, or this
  // would be 7000002.
  EXPECT_EQ(r->receipt_no, 7000001);
  EXPECT_EQ(text(db, "SELECT terminal_id || ':' || receipt_no FROM sales WHERE id = '" + in.sale_id + "'"),
            "till-7:7000001");
  json snap = outbox_payload(db, "sale", in.sale_id);
  EXPECT_EQ(snap["terminal_id"], "till-7");
  EXPECT_EQ(snap["receipt_no"], 7000001);
  EXPECT_EQ(snap["shift_id"], "shift-7");
  // The LAN event names the register the sale came from. There is just one, as the refused sale
  // left no event.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM lan_sync_events WHERE origin_terminal_id = 'till-7'"), 1);
}

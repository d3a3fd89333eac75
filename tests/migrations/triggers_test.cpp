// The triggers and the view other modules rely on, and the back-fills that
// bring rows written by older versions into the current shape.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "migrations/db_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

// The conflict target is the triple of entity, record_id and op, so queueing a record again
// overwrites the waiting row instead of adding one. Resetting attempts and last_error gives the
// new payload a fresh start, whatever happened to the previous one.
const char* kUpsert =
    "INSERT INTO sync_outbox (entity, record_id, op, payload, enqueued_at) VALUES (?1, ?2, 'upsert', ?3, ?4) "
    "ON CONFLICT(entity, record_id, op) DO UPDATE SET payload = excluded.payload, "
    "enqueued_at = excluded.enqueued_at, attempts = 0, last_error = NULL";

// Binds the four parameters in the order ?1 to ?4; op is fixed to 'upsert' in the statement. The
// ASSERT macros return from this helper only, so after a failure the calling test still goes on,
// with the failure recorded.
void enqueue(sqlite3* db, const std::string& entity, const std::string& id, const std::string& payload,
             const std::string& at) {
  auto st = Stmt::prepare(db, kUpsert);
  ASSERT_TRUE(st) << st.error().message;
  auto r = st->bind_all(entity, id, payload, at).run();
  ASSERT_TRUE(r) << r.error().message;
}

// Returned as a set, so callers compare which products are marked without depending on the order
// in which SQLite returns them.
std::set<std::string> dirty(sqlite3* db) {
  auto rows = rows_of(db, "SELECT product_id FROM negative_stock_dirty");
  return {rows.begin(), rows.end()};
}

// Builds a database that stops at an older schema, so a test can insert rows in the shape of that
// time and then run the rest with finish_migrations. The number passed decides which columns and
// triggers exist at the moment of the insert, so changing it changes what a test proves.
SqliteDb db_at_version(const TempDir& dir, size_t version) {
  auto db = open_test_db(dir / "pos.db");
  auto r = run_migrations(db.get(), first_migrations(version));
  // ADD_FAILURE rather than ASSERT_TRUE: the fatal macros contain a plain return and don't compile
  // in a function that returns a value. The handle is returned even after a failed migration.
  if (!r) ADD_FAILURE() << r.error().message;
  return db;
}

// Called once the old rows are in place, so that the back-fills have something to work on. Rows
// inserted after this call would meet the current schema and test the triggers instead.
void finish_migrations(sqlite3* db) {
  auto r = run_migrations(db);
  ASSERT_TRUE(r) << r.error().message;
}

// Ends at VALUES so that a test can append one or more tuples. The last two values are the
// terminal id and stock_posted, where 0 means the sale's quantities have not been taken from stock
// yet.
const std::string kSale =
    "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, total, status, created_at, updated_at, "
    "terminal_id, stock_posted) VALUES ";
// Takes tuples of nine values. Quantities are in thousandths, so 1000 is one unit and 3000 is
// three; product_id may be NULL for a line that refers to no product.
const std::string kItem =
    "INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, "
    "created_at, updated_at) VALUES ";

}  // namespace

// ---------------------------------------------------------------- LAN events

TEST(LanEvents, EveryOutboxEnqueueAddsOneEvent) {
  MigratedDb m;
  sqlite3* db = m.get();
  // An UPDATE that matches no row succeeds silently, so this relies on the migrations having
  // created the terminal_id setting. Were the row absent, the origin checks below would see
  // 'legacy' instead of 'T-1'.
  exec_ok(db, "UPDATE settings SET value = 'T-1' WHERE key = 'terminal_id'");

  enqueue(db, "product", "p1", "{\"v\":1}", "2026-01-01T10:00:00.000Z");
  // A failed push touches attempts and last_error only: no event.
  exec_ok(db, "UPDATE sync_outbox SET attempts = attempts + 1, last_error = 'offline'");
  // Still the single event of the first enqueue: the update above changed the outbox row without
  // touching its payload.
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM lan_sync_events"), 1);
  // Same entity, record and op as before, so this takes the DO UPDATE branch of the upsert. The
  // event must therefore come from an update of the outbox as well as from an insert.
  enqueue(db, "product", "p1", "{\"v\":2}", "2026-01-01T10:05:00.000Z");

  // The outbox keeps only the latest payload, and the attempt counter is back from 1 to 0 with the
  // 'offline' error cleared.
  EXPECT_EQ(rows_of(db, "SELECT entity, record_id, op, payload, attempts, last_error FROM sync_outbox"),
            std::vector<std::string>{"product|p1|upsert|{\"v\":2}|0|NULL"});
  // Unlike the outbox, the log keeps both versions in seq order. Each event's created_at is the
  // enqueued_at that was passed in, not the time at which the test runs.
  EXPECT_EQ(rows_of(db,
                    "SELECT origin_terminal_id, entity, record_id, op, payload, created_at FROM lan_sync_events "
                    "ORDER BY seq"),
            (std::vector<std::string>{"T-1|product|p1|upsert|{\"v\":1}|2026-01-01T10:00:00.000Z",
                                      "T-1|product|p1|upsert|{\"v\":2}|2026-01-01T10:05:00.000Z"}));
  // The anchors matter: the whole id has to be 32 lower-case hex digits, not merely contain them.
  std::regex hex32("^[0-9a-f]{32}$");
  auto ids = rows_of(db, "SELECT event_id FROM lan_sync_events");
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, hex32)) << id;
  // Both events describe the same record, so an id derived from entity and record_id alone would
  // collide here.
  EXPECT_NE(ids[0], ids[1]);

  // Without a terminal id the origin is 'legacy'.
  exec_ok(db, "DELETE FROM settings WHERE key = 'terminal_id'");
  // A record not used before, which makes this an insert into the outbox; the newest event by seq
  // is then the one it produced.
  enqueue(db, "customer", "c1", "{}", "2026-01-01T11:00:00.000Z");
  EXPECT_EQ(text_of(db, "SELECT origin_terminal_id FROM lan_sync_events ORDER BY seq DESC LIMIT 1"), "legacy");
}

TEST(LanEvents, AStockMovementAddsOneEventOnlyWhenItsIdHasNone) {
  MigratedDb m;
  sqlite3* db = m.get();
  insert_basic_parents(db);
  exec_ok(db, "UPDATE settings SET value = 'T-1' WHERE key = 'terminal_id'");
  // A direct insert with no call to enqueue: the event has to be produced by the database itself
  // from the columns of the new row.
  exec_ok(db,
          "INSERT INTO stock_movements (id, product_id, delta_milli, reason, reference_id, employee_id, created_at) "
          "VALUES ('m1', 'p1', -1500, 'sale', 'sale-9', 'e1', '2026-01-02T09:00:00.000Z')");
  // The payload is read field by field with json_extract, so the check doesn't depend on the order
  // of keys or on spacing in the JSON. The negative delta has to survive as -1500.
  EXPECT_EQ(rows_of(db,
                    "SELECT origin_terminal_id, entity, record_id, op, created_at, "
                    "json_extract(payload, '$.id'), json_extract(payload, '$.product_id'), "
                    "json_extract(payload, '$.delta_milli'), json_extract(payload, '$.reason'), "
                    "json_extract(payload, '$.reference_id'), json_extract(payload, '$.employee_id'), "
                    "json_extract(payload, '$.created_at') FROM lan_sync_events"),
            std::vector<std::string>{"T-1|stock_movement|m1|upsert|2026-01-02T09:00:00.000Z|m1|p1|-1500|sale|"
                                     "sale-9|e1|2026-01-02T09:00:00.000Z"});
  // json_each gives one row per key of each event's payload, so 7 means one event with exactly the
  // seven fields read above. An extra field, or a second event, would raise the count.
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM lan_sync_events, json_each(payload)"), 7);

  // A movement received from a peer arrives with its event already logged.
  exec_ok(db,
          "INSERT INTO lan_sync_events (event_id, origin_terminal_id, entity, record_id, op, payload, created_at) "
          "VALUES ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'T-2', 'stock_movement', 'm2', 'upsert', '{}', 't')");
  // The id 'm2' already has an event from T-2, so this insert must not log another. A duplicate
  // would carry the local origin T-1 and show up as a second row in the check below.
  exec_ok(db,
          "INSERT INTO stock_movements (id, product_id, delta_milli, reason, created_at) "
          "VALUES ('m2', 'p1', 1000, 'purchase', 't')");
  EXPECT_EQ(rows_of(db, "SELECT origin_terminal_id FROM lan_sync_events WHERE record_id = 'm2'"),
            std::vector<std::string>{"T-2"});
}

TEST(LanEvents, TheStockMovementCheckUsesAnIndex) {
  // The trigger's existence test runs on every stock movement; over a long
  // event log it must be an index search, not a scan.
  MigratedDb m;
  // The literal query stands in for the trigger's own lookup, as the plan of a statement inside a
  // trigger isn't listed by EXPLAIN QUERY PLAN. If the lookup changes, this text has to change
  // with it.
  auto plan = rows_of(m.get(),
                      "EXPLAIN QUERY PLAN SELECT 1 FROM lan_sync_events WHERE entity = 'stock_movement' "
                      "AND record_id = 'm1'");
  // One row means a single step in the plan. ASSERT is needed because the next line indexes
  // plan[0], which would be out of range for an empty result.
  ASSERT_EQ(plan.size(), 1u);
  // Searches for a substring because the row also holds the plan's id columns. COVERING means that
  // the index alone answers the query, without reading the table's rows and their payloads.
  EXPECT_NE(plan[0].find("USING COVERING INDEX idx_lan_sync_events_entity_record"), std::string::npos) << plan[0];
}

TEST(LanEvents, MigrationBackFillsTheOutboxButNotOlderStockMovements) {
  TempDir dir;
  // Declared after dir, so the connection is destroyed before the directory object, as C++
  // destroys locals in reverse order.
  auto db = db_at_version(dir, 23);
  insert_basic_parents(db.get());
  // One outbox row per op, upsert and delete, to show that the back-fill copies op as it stands.
  // The movement 'm0' has no event of its own, and the exact list expected below shows that it
  // gets none.
  exec_ok(db.get(),
          "INSERT INTO sync_outbox (entity, record_id, op, payload, enqueued_at) VALUES "
          "('sale', 's-1', 'upsert', '{\"a\":1}', '2026-01-01T08:00:00.000Z'), "
          "('product', 'p1', 'delete', '{}', '2026-01-01T08:01:00.000Z');"
          "INSERT INTO stock_movements (id, product_id, delta_milli, reason, created_at) "
          "VALUES ('m0', 'p1', 1000, 'manual_adjust', 't')");
  finish_migrations(db.get());
  EXPECT_EQ(rows_of(db.get(),
                    "SELECT origin_terminal_id, entity, record_id, op, payload, created_at "
                    "FROM lan_sync_events ORDER BY seq"),
            (std::vector<std::string>{"legacy|sale|s-1|upsert|{\"a\":1}|2026-01-01T08:00:00.000Z",
                                      "legacy|product|p1|delete|{}|2026-01-01T08:01:00.000Z"}));
}

TEST(LanEvents, OutboxRebuildsKeepRowsAndTheirIds) {
  TempDir dir;
  auto db = db_at_version(dir, 8);
  // The two rows differ in attempts and last_error, so a rebuild that reset these columns to their
  // defaults would be noticed on the first row.
  exec_ok(db.get(),
          "INSERT INTO sync_outbox (entity, record_id, op, payload, attempts, last_error, enqueued_at) VALUES "
          "('sale', 'a', 'upsert', '{}', 2, 'offline', 't1'), ('shift', 'b', 'upsert', '{}', 0, NULL, 't2')");
  finish_migrations(db.get());
  // The ids are part of the comparison: 1 and 2 were assigned on insert at version 8 and have to
  // come through the table rebuilds unchanged.
  EXPECT_EQ(rows_of(db.get(),
                    "SELECT id, entity, record_id, op, payload, attempts, last_error, enqueued_at "
                    "FROM sync_outbox ORDER BY id"),
            (std::vector<std::string>{"1|sale|a|upsert|{}|2|offline|t1", "2|shift|b|upsert|{}|0|NULL|t2"}));
  // An insert into the rebuilt table, with an entity that the earlier rows don't use, shows that
  // the table still accepts new work after the copy.
  enqueue(db.get(), "supplier_payment", "c", "{}", "t3");
  // The helper returns the integer that the query selects, so this compares the new row's id, not
  // a number of rows. It has to be 3, continuing after the copied ids 1 and 2.
  EXPECT_EQ(count_rows(db.get(), "SELECT id FROM sync_outbox WHERE record_id = 'c'"), 3);
}

// ------------------------------------------------------------ receipt jobs

TEST(ReceiptPrintJobs, ASaleInsertQueuesItsReceiptWhenThisRegisterPrints) {
  MigratedDb m;
  sqlite3* db = m.get();
  insert_basic_parents(db);
  exec_ok(db, "UPDATE settings SET value = 'T-1' WHERE key = 'terminal_id'");
  // The trailing semicolon lets this be joined in front of another statement when a case needs two
  // settings, or a setting and a register.
  const std::string printer = "INSERT INTO settings VALUES ('printer_target', 'tcp://192.0.2.5:9100');";
  // Takes a tuple whose first value is matched against the terminal id; the last two values are
  // printer_enabled and auto_print_receipt. So a tuple ending in 1, 0 is a register that has a
  // printer but doesn't print by itself.
  const std::string reg =
      "INSERT INTO store_registers (id, device_id, name, terminal_code, credential_hash, "
      "created_at, updated_at, printer_enabled, auto_print_receipt) VALUES ";

  // The setup SQL is run before the sale is inserted, because the job is decided at the moment of
  // the insert.
  struct Case {
    const char* name;
    std::string setup;
    const char* status;    // of the sale
    const char* terminal;  // of the sale
    const char* job;       // expected job status, or "none"
  };
  // The cases fix an order of precedence. With no row in store_registers, the settings decide;
  // once there are registers, the one matching this terminal decides, and printer_target no longer
  // helps a register that is unlisted or has no printer. Automatic printing switched off still
  // records a job, as 'cancelled', while a missing printer leaves no job at all. A missing
  // auto_print_receipt setting counts as on.
  const std::vector<Case> cases = {
      {"no printer configured", "", "completed", "T-1", "none"},
      {"blank printer target", "INSERT INTO settings VALUES ('printer_target', '   ');", "completed", "T-1", "none"},
      {"printer configured", printer, "completed", "T-1", "pending"},
      {"return receipt", printer, "refunded", "T-1", "pending"},
      {"sale inserted voided", printer, "voided", "T-1", "none"},
      {"sale of another register", printer, "completed", "T-2", "none"},
      {"automatic printing off", printer + "INSERT INTO settings VALUES ('auto_print_receipt', '0');", "completed",
       "T-1", "cancelled"},
      {"automatic printing setting on", printer + "INSERT INTO settings VALUES ('auto_print_receipt', '1');",
       "completed", "T-1", "pending"},
      {"register with printer, auto print off", reg + "('T-1', 'd1', 'R1', 1, 'h', 't', 't', 1, 0)", "completed", "T-1",
       "cancelled"},
      {"register with printer, auto print on", reg + "('T-1', 'd1', 'R1', 1, 'h', 't', 't', 1, 1)", "completed", "T-1",
       "pending"},
      {"register row wins over the setting",
       reg + "('T-1', 'd1', 'R1', 1, 'h', 't', 't', 1, 1); INSERT INTO settings VALUES ('auto_print_receipt', '0');",
       "completed", "T-1", "pending"},
      {"register without printer ignores printer_target", printer + reg + "('T-1', 'd1', 'R1', 1, 'h', 't', 't', 0, 1)",
       "completed", "T-1", "none"},
      {"registers known but not this one", printer + reg + "('T-9', 'd9', 'R9', 9, 'h', 't', 't', 1, 1)", "completed",
       "T-1", "none"},
      {"terminal id missing falls back to legacy", printer + "DELETE FROM settings WHERE key = 'terminal_id';",
       "completed", "legacy", "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses the id 'sale-1' and may change settings, so its writes are undone before
    // the next one. ROLLBACK TO leaves the savepoint open, which is why RELEASE follows it. The
    // checks in between use EXPECT, so a failing case still reaches the rollback.
    exec_ok(db, "SAVEPOINT one_case");
    if (!c.setup.empty()) exec_ok(db, c.setup);
    exec_ok(db, kSale + "('sale-1', 1, 's1', 'e1', 100, 100, '" + c.status +
                    "', '2026-01-03T12:00:00.000Z', "
                    "'2026-01-03T12:00:00.000Z', '" +
                    c.terminal + "', 0)");
    // Both timestamps are read back to show that they come from the sale and not from the clock.
    auto jobs = rows_of(db,
                        "SELECT status, attempts, last_error, created_at, updated_at FROM receipt_print_jobs "
                        "WHERE sale_id = 'sale-1'");
    if (std::string(c.job) == "none") {
      EXPECT_TRUE(jobs.empty());
    } else {
      // A job starts with no attempts and no error, whether it is 'pending' or already
      // 'cancelled'.
      EXPECT_EQ(jobs, std::vector<std::string>{std::string(c.job) +
                                               "|0|NULL|2026-01-03T12:00:00.000Z|2026-01-03T12:00:00.000Z"});
    }
    exec_ok(db, "ROLLBACK TO one_case; RELEASE one_case");
  }
}

TEST(ReceiptPrintJobs, VoidingCancelsAJobNotYetSent) {
  MigratedDb m;
  sqlite3* db = m.get();
  insert_basic_parents(db);
  // Has to come before the sales: without a printer target their inserts would queue no jobs, and
  // the status updates in the loop would match nothing.
  exec_ok(db, "INSERT INTO settings VALUES ('printer_target', '/dev/usb/lp0')");
  const char* states[] = {"pending", "printing", "needs_review", "sent", "cancelled"};
  int n = 0;
  for (const char* st : states) {
    std::string id = std::string("v-") + st;
    // The counter gives each sale its own receipt number. The sales belong to 'legacy' because
    // this test leaves the terminal id as the migrations set it.
    exec_ok(db, kSale + "('" + id + "', " + std::to_string(++n) +
                    ", 's1', 'e1', 100, 100, 'completed', 't0', 't0', "
                    "'legacy', 0)");
    // Puts the job straight into the state under test. Its updated_at stays at t0, which later
    // tells untouched jobs from cancelled ones.
    exec_ok(db, "UPDATE receipt_print_jobs SET status = '" + std::string(st) + "' WHERE sale_id = '" + id + "'");
  }
  // Other status changes leave the jobs alone.
  exec_ok(db, "UPDATE sales SET status = 'refunded', updated_at = 't1' WHERE id = 'v-pending'");
  EXPECT_EQ(text_of(db, "SELECT status FROM receipt_print_jobs WHERE sale_id = 'v-pending'"), "pending");

  // One statement without WHERE voids all five sales, so the trigger has to handle each changed
  // row by itself.
  exec_ok(db, "UPDATE sales SET status = 'voided', void_reason = 'mistake', updated_at = 't2'");
  // The timestamp shows which jobs were written: the three unfinished ones move to t2, while
  // 'sent' and 'cancelled' keep t0. A job that was cancelled already must not be stamped again.
  EXPECT_EQ(rows_of(db, "SELECT sale_id, status, updated_at FROM receipt_print_jobs ORDER BY sale_id"),
            (std::vector<std::string>{"v-cancelled|cancelled|t0", "v-needs_review|cancelled|t2",
                                      "v-pending|cancelled|t2", "v-printing|cancelled|t2", "v-sent|sent|t0"}));
}

// ------------------------------------------------------------ negative stock

TEST(NegativeStock, EffectiveBalancesSubtractUnpostedSalesOfTheWholeFamily) {
  MigratedDb m;
  sqlite3* db = m.get();
  insert_basic_parents(db);
  // B and C are the bases of package chains: BB holds 12 of B, CB holds 12 of C, and CC and CD
  // hold 4 and 2.5 of CB. The fraction is dropped at the box level, so a CD counts as 2 boxes or
  // 24000, not 30000, which gives 1000000 − 48000 − 24000 = 928000. The stock figures on packages
  // don't enter the result, and E is left out because it is a deleted product.
  exec_ok(db,
          "INSERT INTO products (id, sku, title, unit, created_at, updated_at, stock_base_qty_milli, "
          "package_child_product_id, package_child_qty_milli, deleted_at) VALUES "
          "('A', 'A', 'Flour', 'kg', 't', 't', 2000, NULL, NULL, NULL),"
          "('B', 'B', 'Soap', 'piece', 't', 't', 100000, NULL, NULL, NULL),"
          "('BB', 'BB', 'Soap box', 'piece', 't', 't', 100000, 'B', 12000, NULL),"
          "('C', 'C', 'Juice', 'piece', 't', 't', 1000000, NULL, NULL, NULL),"
          "('CB', 'CB', 'Juice box', 'piece', 't', 't', 1000000, 'C', 12000, NULL),"
          "('CC', 'CC', 'Juice carton', 'piece', 't', 't', 1000000, 'CB', 4000, NULL),"
          "('CD', 'CD', 'Old juice carton', 'piece', 't', 't', 1000000, 'CB', 2500, 't'),"
          "('D', 'D', 'Oil', 'liter', 't', 't', 5000, NULL, NULL, NULL),"
          "('E', 'E', 'Gone', 'piece', 't', 't', -7000, NULL, NULL, 't');" +
              kSale +
              "('open', 1, 's1', 'e1', 0, 0, 'completed', 't', 't', 'legacy', 0),"
              "('posted', 2, 's1', 'e1', 0, 0, 'completed', 't', 't', 'legacy', 1),"
              "('void', 3, 's1', 'e1', 0, 0, 'voided', 't', 't', 'legacy', 0),"
              "('return', 4, 's1', 'e1', 0, 0, 'refunded', 't', 't', 'legacy', 0);" +
              kItem +
              "('i1', 'open', 'A', 'Flour', 3000, 0, 0, 't', 't'),"
              "('i2', 'open', 'BB', 'Soap box', 1000, 0, 0, 't', 't'),"
              "('i3', 'open', 'CC', 'Juice carton', 1000, 0, 0, 't', 't'),"
              "('i4', 'open', 'CD', 'Old juice carton', 1000, 0, 0, 't', 't'),"
              "('i5', 'posted', 'D', 'Oil', 1000, 0, 0, 't', 't'),"
              "('i6', 'void', 'D', 'Oil', 1000, 0, 0, 't', 't'),"
              "('i7', 'return', 'D', 'Oil', -1000, 0, 0, 't', 't'),"
              "('i8', 'open', 'D', 'Oil', 4000, 0, 0, 't', 't'),"
              "('i9', 'open', NULL, 'Loose item', 1000, 0, 0, 't', 't');"
              "UPDATE sale_items SET deleted_at = 't' WHERE id = 'i8';");

  // Flour: 2000 − 3000. Soap: one box of 12. Juice: a carton of 4 boxes of 12
  // (48) and a deleted carton of 2500 → 2 boxes (24). Oil: posted and voided
  // sales do not count, the unposted return adds back, a deleted line does not
  // count. p1 has no sales.
  EXPECT_EQ(rows_of(db,
                    "SELECT product_id, title, sku, unit, qty_milli FROM effective_stock_balances "
                    "ORDER BY product_id"),
            (std::vector<std::string>{"A|Flour|A|kg|-1000", "B|Soap|B|piece|88000", "C|Juice|C|piece|928000",
                                      "D|Oil|D|liter|6000", "p1|Rice|SKU1|piece|0"}));

  // Closing the shift posts the sale: it no longer counts.
  exec_ok(db, "UPDATE sales SET stock_posted = 1 WHERE id = 'open'");
  // Only the flag changes here, not the product's stock, so flour returns to its stored 2000 from
  // −1000. Code that sets the flag has to reduce the stock along with it, or the sale would vanish
  // from the balance.
  EXPECT_EQ(count_rows(db, "SELECT qty_milli FROM effective_stock_balances WHERE product_id = 'A'"), 2000);
}

TEST(NegativeStock, WritesThatCanChangeStockMarkProductsDirtyOnce) {
  MigratedDb m;
  sqlite3* db = m.get();
  insert_basic_parents(db);
  // The package 'box' holds 12 of p1, and q is an unrelated base. The sale has one line for p1 and
  // one for the box, so cases acting on the whole sale have to mark both.
  exec_ok(db,
          "INSERT INTO products (id, sku, title, created_at, updated_at) VALUES ('q', 'Q', 'Other base', 't', 't');"
          "INSERT INTO products (id, sku, title, created_at, updated_at, package_child_product_id, "
          "package_child_qty_milli) VALUES ('box', 'BOX', 'Box', 't', 't', 'p1', 12000);" +
              kSale + "('s-a', 1, 's1', 'e1', 0, 0, 'completed', 't', 't', 'legacy', 0);" + kItem +
              "('ia', 's-a', 'p1', 'Rice', 1000, 0, 0, 't', 't'), ('ib', 's-a', 'box', 'Box', 1000, 0, 0, 't', 't');");

  // The marked set is the complete expectation: a product that is missing from the table or marked
  // without need fails the case.
  struct Case {
    const char* name;
    std::string sql;
    std::set<std::string> marked;
  };
  // Changes to a product row mark the product and its package child, both the old and the new
  // child when it moves. Changes to a sale line mark only the products named on the line, so
  // deleting the box's line marks 'box' but not p1. Updates limited to columns such as price,
  // title or note mark nothing, even when they touch all rows.
  const std::vector<Case> cases = {
      {"new product",
       "INSERT INTO products (id, sku, title, created_at, updated_at) VALUES ('n', 'N', 'New', 't', 't')",
       {"n"}},
      {"stock of a package marks it and its child",
       "UPDATE products SET stock_qty_milli = 5000 WHERE id = 'box'",
       {"box", "p1"}},
      {"moving a package to another child marks both children",
       "UPDATE products SET package_child_product_id = 'q' WHERE id = 'box'",
       {"box", "p1", "q"}},
      {"soft delete", "UPDATE products SET deleted_at = 't' WHERE id = 'q'", {"q"}},
      {"price change marks nothing", "UPDATE products SET selling_price = 900, title = 'Rice 1kg'", {}},
      {"sale line", kItem + "('ic', 's-a', 'q', 'Other', 1000, 0, 0, 't', 't')", {"q"}},
      {"line without product", kItem + "('id', 's-a', NULL, 'Loose', 1000, 0, 0, 't', 't')", {}},
      {"line quantity", "UPDATE sale_items SET qty_milli = 2000 WHERE id = 'ia'", {"p1"}},
      {"line moved to another product", "UPDATE sale_items SET product_id = 'q' WHERE id = 'ia'", {"p1", "q"}},
      {"line deleted", "DELETE FROM sale_items WHERE id = 'ib'", {"box"}},
      {"shift close posts the sale", "UPDATE sales SET stock_posted = 1 WHERE id = 's-a'", {"p1", "box"}},
      {"voiding the sale", "UPDATE sales SET status = 'voided' WHERE id = 's-a'", {"p1", "box"}},
      {"a note marks nothing", "UPDATE sales SET note = 'x' WHERE id = 's-a'", {}},
      {"deleting the sale marks its lines' products", "DELETE FROM sales WHERE id = 's-a'", {"p1", "box"}},
      {"deleting a package marks it and its child",
       "DELETE FROM sale_items WHERE product_id = 'box'; DELETE FROM products WHERE id = 'box'",
       {"box", "p1"}},
      {"the same product twice in one statement",
       kItem + "('ie', 's-a', 'p1', 'Rice', 1000, 0, 0, 't', 't'), ('if', 's-a', 'p1', 'Rice', 1000, 0, 0, 't', 't')",
       {"p1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The inserts that prepared the data have left marks of their own, so the table is emptied
    // first. This happens inside the savepoint, and the rollback brings those marks back along
    // with the rest.
    exec_ok(db, "SAVEPOINT one_case; DELETE FROM negative_stock_dirty");
    exec_ok(db, c.sql);
    EXPECT_EQ(dirty(db), c.marked);
    exec_ok(db, "ROLLBACK TO one_case; RELEASE one_case");
  }
}

TEST(NegativeStock, MigrationOpensEpisodesForProductsAlreadyBelowZero) {
  TempDir dir;
  // The negative balance has to exist before the remaining migrations run, so that the episode can
  // only result from their back-fill or from what they install.
  auto db = db_at_version(dir, 36);
  insert_basic_parents(db.get());
  // Tea has 500 in stock and an unposted sale of 1000, so its effective balance is −500 although
  // the stored stock is positive. p1 has no sale, isn't below zero and gets no episode.
  exec_ok(db.get(),
          "INSERT INTO products (id, sku, title, created_at, updated_at, stock_qty_milli, stock_base_qty_milli) "
          "VALUES ('p2', 'SKU2', 'Tea', 't', 't', 500, 500);" +
              kSale + "('s-x', 1, 's1', 'e1', 0, 0, 'completed', 't', 't', 'legacy', 0);" + kItem +
              "('ix', 's-x', 'p2', 'Tea', 1000, 0, 0, 't', 't');");
  finish_migrations(db.get());
  EXPECT_EQ(rows_of(db.get(), "SELECT product_id FROM negative_stock_episodes"), std::vector<std::string>{"p2"});
  // The start time can't be known in advance, so only its form is checked: UTC with milliseconds
  // and a final Z. GLOB has no repeat count, hence the digit class written out for each position.
  EXPECT_EQ(
      count_rows(db.get(),
                 "SELECT count(*) FROM negative_stock_episodes WHERE negative_since GLOB "
                 "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'"),
      1);
}

// ------------------------------------------------------------- back-fills

TEST(BackFills, OlderRowsGainTheirNewColumns) {
  TempDir dir;
  auto db = db_at_version(dir, 14);
  sqlite3* d = db.get();
  exec_ok(d,
          "INSERT INTO employees (id, full_name, pin_hash, role, created_at, updated_at, deleted_at) VALUES "
          "('e1', 'Amal', 'h', 'admin', 'c1t', 'u1t', NULL), ('e2', 'Badr', 'h', 'cashier', 'c2t', 'u2t', 'd2t'),"
          "('e3', 'Carim', 'h', 'cashier', 'c3t', 'u3t', NULL);"
          "INSERT INTO customers (id, name, notes, created_at, updated_at) "
          "VALUES ('employee:e3', 'Carim the elder', 'kept', 't', 't');"
          "INSERT INTO shifts (id, employee_id, opened_at, opening_float, created_at, updated_at) "
          "VALUES ('s1', 'e1', 't', 0, 't', 't');"
          "INSERT INTO products (id, sku, title, cost_price, stock_qty_milli, created_at, updated_at) "
          "VALUES ('p1', 'SKU1', 'Rice', 250, 7000, 't', 't');"
          "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, total, created_at, updated_at) "
          "VALUES ('sa1', 1, 's1', 'e1', 0, 0, 't', 't');"
          "INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, "
          "created_at, updated_at) VALUES ('known', 'sa1', 'p1', 'Rice', 1000, 0, 0, 't', 't'), "
          "('loose', 'sa1', NULL, 'Loose', 1000, 0, 0, 't', 't');"
          "PRAGMA foreign_keys = OFF;"
          "INSERT INTO sale_items (id, sale_id, product_id, title_snapshot, qty_milli, unit_price, line_total, "
          "created_at, updated_at) VALUES ('missing', 'sa1', 'gone', 'Gone', 1000, 0, 0, 't', 't');"
          "PRAGMA foreign_keys = ON;");
  // Stops at 33 because the supplier return below has to be stored before step 34 fills in its
  // credit. Running all the steps at once would leave that back-fill without a row to work on.
  ASSERT_TRUE(run_migrations(d, first_migrations(33)));
  exec_ok(d,
          "INSERT INTO suppliers (id, name, created_at, updated_at) VALUES ('su1', 'S', 't', 't');"
          "INSERT INTO supplier_returns (id, return_no, supplier_id, supplier_name, terminal_id, shift_id, "
          "employee_id, reason, inventory_value, created_at, updated_at) "
          "VALUES ('sr1', 1, 'su1', 'S', 'T', 's1', 'e1', 'damaged', 700, 't', 't')");
  finish_migrations(d);

  // 15: cost snapshot from the product, 0 without one.
  EXPECT_EQ(rows_of(d, "SELECT id, unit_cost FROM sale_items ORDER BY id"),
            (std::vector<std::string>{"known|250", "loose|0", "missing|0"}));
  // 20: a customer per employee, an existing one kept.
  EXPECT_EQ(rows_of(d,
                    "SELECT id, name, phone, loyalty_points, credit_limit, balance, notes, created_at, updated_at, "
                    "deleted_at, is_synced FROM customers ORDER BY id"),
            (std::vector<std::string>{"employee:e1|Amal|NULL|0|0|0|Employee profile|c1t|u1t|NULL|0",
                                      "employee:e2|Badr|NULL|0|0|0|Employee profile|c2t|u2t|d2t|0",
                                      "employee:e3|Carim the elder|NULL|0|0|0|kept|t|t|NULL|0"}));
  // The link follows from the employee's id, not the name: e3 is tied to the existing customer
  // 'employee:e3' even though that one is called 'Carim the elder'.
  EXPECT_EQ(rows_of(d, "SELECT id, customer_id FROM employees ORDER BY id"),
            (std::vector<std::string>{"e1|employee:e1", "e2|employee:e2", "e3|employee:e3"}));
  // 22: every product starts as its own family.
  EXPECT_EQ(rows_of(d, "SELECT stock_base_qty_milli, base_cost_price FROM products"),
            std::vector<std::string>{"7000|250"});
  // 23: older rows belong to the 'legacy' terminal.
  EXPECT_EQ(rows_of(d, "SELECT terminal_id FROM sales UNION ALL SELECT terminal_id FROM shifts"),
            (std::vector<std::string>{"legacy", "legacy"}));
  // 34: the credit equals the stock value returned.
  EXPECT_EQ(count_rows(d, "SELECT supplier_credit FROM supplier_returns"), 700);
  // 40: existing employees keep their role's rights.
  EXPECT_EQ(rows_of(d, "SELECT DISTINCT system_access, access_policy, denied_permissions FROM employees"),
            std::vector<std::string>{"1|role|[]"});
}

// Neither the insert nor the final SELECT * names any columns, so the test also fixes their number
// and order: eight values go in before the rebuild and the same eight have to come out in the same
// places.
TEST(BackFills, StockMovementRebuildKeepsTheJournal) {
  TempDir dir;
  auto db = db_at_version(dir, 10);
  exec_ok(db.get(),
          "INSERT INTO products (id, sku, title, created_at, updated_at) VALUES ('p1', 'SKU1', 'Rice', 't', 't');"
          "INSERT INTO stock_movements VALUES ('m1', 'p1', 1000, 'shift_open', 'r', 'e', 't', 1)");
  finish_migrations(db.get());
  EXPECT_EQ(rows_of(db.get(), "SELECT * FROM stock_movements"),
            std::vector<std::string>{"m1|p1|1000|shift_open|r|e|t|1"});
}

// ---------------------------------------------------------- full-text index

TEST(ProductSearch, IndexFollowsProductsAndRebuildsAfterVacuum) {
  TempDir dir;
  auto path = dir / "pos.db";
  auto db = open_test_db(path);
  ASSERT_TRUE(run_migrations(db.get()));
  exec_ok(db.get(),
          "INSERT INTO products (id, sku, title, barcode, created_at, updated_at) VALUES "
          "('a', 'A-1', 'Basmati rice', '6221000000001', 't', 't'), ('b', 'B-1', 'Green tea', NULL, 't', 't'), "
          "('c', 'C-1', 'Olive oil', '6221000000003', 't', 't')");
  // The index is joined to products by rowid, so a hit returns the product's own id. Callers
  // append the search term as a quoted SQL string.
  const std::string find =
      "SELECT p.id FROM products_fts JOIN products AS p ON p.rowid = products_fts.rowid "
      "WHERE products_fts MATCH ";
  exec_ok(db.get(), "UPDATE products SET title = 'Jasmine rice' WHERE id = 'a'");
  EXPECT_EQ(rows_of(db.get(), find + "'jasmine'"), std::vector<std::string>{"a"});
  // The old title's words have to be removed from the index as well as the new ones added; a stale
  // entry would still find the row through its rowid.
  EXPECT_TRUE(rows_of(db.get(), find + "'basmati'").empty());
  exec_ok(db.get(), "DELETE FROM products WHERE id = 'b'");
  EXPECT_TRUE(rows_of(db.get(), find + "'tea'").empty());

  // After VACUUM, and whenever the index has fallen out of step with the
  // table, the helper rebuilds it from the products.
  exec_ok(db.get(), "VACUUM");
  // An FTS5 command that empties the index and leaves the products table as it is, which puts the
  // two out of step on purpose.
  exec_ok(db.get(), "INSERT INTO products_fts(products_fts) VALUES ('delete-all')");
  // Confirms that the index is really empty; otherwise the search after the rebuild could succeed
  // without the helper having done anything.
  EXPECT_TRUE(rows_of(db.get(), find + "'olive'").empty());
  // VACUUM may renumber the rowids of a table that has no integer primary key, and the index
  // refers to products by rowid. Without a rebuild, a search could lead to the wrong product or to
  // none.
  auto r = rebuild_fts_after_vacuum(db.get());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(rows_of(db.get(), find + "'olive'"), std::vector<std::string>{"c"});
  // The inner double quotes make the barcode an FTS5 string. The search shows that the rebuild
  // covers the barcode column too, not only titles.
  EXPECT_EQ(rows_of(db.get(), find + "'\"6221000000001\"'"), std::vector<std::string>{"a"});
  // With a rank of 1, FTS5 also compares the index with the content table and reports an error on
  // a mismatch, which makes the statement fail.
  exec_ok(db.get(), "INSERT INTO products_fts(products_fts, rank) VALUES ('integrity-check', 1)");
}

namespace {

// Every row of the index's own tables: unchanged when nothing touched the index.
std::vector<std::string> fts_storage(sqlite3* db) {
  // Each query starts with a literal tag, so rows from different tables can't be mistaken for each
  // other. The blobs are turned into hex to be comparable as text, and the fixed order makes two
  // snapshots equal when the contents are.
  auto out = rows_of(db, "SELECT 'data', id, hex(block) FROM products_fts_data ORDER BY id");
  for (const std::string& row : rows_of(db,
                                        "SELECT 'idx', segid, hex(term), pgno FROM products_fts_idx "
                                        "ORDER BY segid, term"))
    out.push_back(row);
  for (const std::string& row : rows_of(db, "SELECT 'docsize', id, hex(sz) FROM products_fts_docsize ORDER BY id"))
    out.push_back(row);
  return out;
}

// Product b starts without a barcode, which gives the tests a row whose barcode goes from NULL to
// a value and back.
void seed_searchable(sqlite3* db) {
  exec_ok(db,
          "INSERT INTO products (id, sku, title, barcode, created_at, updated_at) VALUES "
          "('a', 'A-1', 'Basmati rice', '6221000000001', 't', 't'), ('b', 'B-1', 'Green tea', NULL, 't', 't')");
}

}  // namespace

TEST(ProductSearch, IndexFollowsEveryChangeOfAnIndexedColumn) {
  MigratedDb m;
  sqlite3* db = m.get();
  seed_searchable(db);
  const std::string find =
      "SELECT p.id FROM products_fts JOIN products AS p ON p.rowid = products_fts.rowid "
      "WHERE products_fts MATCH ";
  // A null pointer skips that half of the check: setting a barcode from NULL removes no earlier
  // term, and clearing one adds none.
  struct Case {
    const char* name;
    const char* sql;
    const char* found;  // a term the product is now found by
    const char* gone;   // a term it no longer is
  };
  // The cases run in order on the same data with no rollback, and some build on earlier ones:
  // 'barcode cleared' removes the value that 'barcode set' stored, and 'upsert' expects 'jasmine'
  // from the first case to be gone. Terms with a hyphen are in double quotes because FTS5 doesn't
  // accept a hyphen in a bare word.
  const Case cases[] = {
      {"title", "UPDATE products SET title = 'Jasmine rice' WHERE id = 'a'", "jasmine", "basmati"},
      {"sku", "UPDATE products SET sku = 'RICE-9' WHERE id = 'a'", "\"rice-9\"", "\"a-1\""},
      {"barcode set", "UPDATE products SET barcode = '6221000000002' WHERE id = 'b'", "\"6221000000002\"", nullptr},
      {"barcode changed", "UPDATE products SET barcode = '6221000000009' WHERE id = 'a'", "\"6221000000009\"",
       "\"6221000000001\""},
      {"barcode cleared", "UPDATE products SET barcode = NULL WHERE id = 'b'", nullptr, "\"6221000000002\""},
      {"title with stock and price",
       "UPDATE products SET title = 'Black tea', stock_qty_milli = 5000, "
       "stock_base_qty_milli = 5000, selling_price = 900 WHERE id = 'b'",
       "black", "green"},
      {"upsert",
       "INSERT INTO products (id, sku, title, created_at, updated_at) VALUES ('a', 'A-2', 'Brown rice', "
       "'t', 't') ON CONFLICT(id) DO UPDATE SET title = excluded.title, sku = excluded.sku",
       "brown", "jasmine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_ok(db, c.sql);
    if (c.found) {
      // Exactly one hit: none would mean that the new text was not indexed, and two that the term
      // also leads to another product.
      EXPECT_EQ(rows_of(db, find + "'" + c.found + "'").size(), 1u);
    }
    if (c.gone) {
      EXPECT_TRUE(rows_of(db, find + "'" + c.gone + "'").empty());
    }
    // The index matches the table exactly, not just for the searched terms.
    exec_ok(db, "INSERT INTO products_fts(products_fts, rank) VALUES ('integrity-check', 1)");
  }
}

TEST(ProductSearch, StockCostAndPriceUpdatesLeaveTheIndexAlone) {
  // None of these statements sets title, sku or barcode. The third has no WHERE clause and so
  // touches both seeded products.
  const char* updates[] = {
      ("UPDATE products SET stock_qty_milli = stock_qty_milli - 1000, stock_base_qty_milli = stock_base_qty_milli - "
       "1000 WHERE id = 'a'"),  // one statement over two lines
      "UPDATE products SET cost_price = 120, base_cost_price = 120, selling_price = 150 WHERE id = 'a'",
      "UPDATE products SET active = 0, updated_at = 'u', is_synced = 1",
      "UPDATE products SET low_stock_threshold = 3000, category_id = NULL WHERE id = 'b'",
  };
  // The check sees a write: the index as it stood before this change was
  // rewritten by a stock update.
  {
    TempDir dir;
    auto db = db_at_version(dir, 46);
    seed_searchable(db.get());
    auto before = fts_storage(db.get());
    exec_ok(db.get(), updates[0]);
    // If this failed, fts_storage would be blind to index writes, and the equality checks below
    // would prove nothing.
    EXPECT_NE(fts_storage(db.get()), before);
  }
  MigratedDb m;
  sqlite3* db = m.get();
  seed_searchable(db);
  for (const char* sql : updates) {
    SCOPED_TRACE(sql);
    // Taken anew for each statement, so a difference points to the update named in the trace and
    // not to an earlier one.
    auto before = fts_storage(db);
    exec_ok(db, sql);
    // Compares the stored blocks and not search results: removing and adding back the same text
    // would leave searches unchanged but still write to the index.
    EXPECT_EQ(fts_storage(db), before);
  }
  exec_ok(db, "INSERT INTO products_fts(products_fts, rank) VALUES ('integrity-check', 1)");
}

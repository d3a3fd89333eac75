// The migration runner: bookkeeping, membership-based runs, one transaction
// per migration, the failure texts, and the statement splitter.
#include <gtest/gtest.h>

#include "migrations/db_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

// The SQL text is part of each row, so a changed definition shows up as well as an added or
// dropped object. The fixed order lets two snapshots be compared directly.
std::vector<std::string> schema_objects(sqlite3* db) {
  return rows_of(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
}

}  // namespace

TEST(EmbeddedList, VersionsRunWithoutGapsAndCarryTheirDescriptions) {
  // Descriptions are stored in every database's _migrations and must stay
  // exactly as first released.
  const std::vector<std::string> expected = {
      "baseline POS schema",
      "products.scale_code for scale-item lookup",
      "manage_customers permission (customer/ledger edits are supervisor+)",
      "defer sale stock posting until shift close",
      "additional product barcodes",
      "linked partial sale returns",
      "cashier refund permission",
      "inventory purchase receiving",
      "sync purchase receiving records",
      "supplier master data",
      "supplier purchase returns",
      "purchase void audit metadata",
      "supplier payment tracking and payable terms",
      "cash movement references for supplier payments",
      "historical sale item cost snapshots",
      "administrator-only database backup and restore permission",
      "administrator-only checkout discounts",
      "administrator attention tracker permission",
      "cashier checkout archive permission",
      "shared employee customer identity",
      "reversible purchase receiving archive history",
      "product packaging hierarchy and base stock quantities",
      "terminal-scoped shifts and receipts for multi-register stores",
      "durable replication log for peer synchronization",
      "trusted LAN peers and one-time pairing invitations",
      "LAN discovery and host-approved register pairing requests",
      "enforce safe integer money storage",
      "queue unrecognized checkout barcodes for catalog review",
      "save editable local purchase order drafts",
      "recover active checkout drafts",
      "queue local receipt printing in the sale transaction",
      "administrator product archive and replacement permission",
      "supplier stock returns without a purchase receipt",
      "supplier return credits reduce payables",
      "durable LAN event receipts",
      "managed CSV import undo snapshots",
      "negative stock selling and durable attention episodes",
      "enable negative stock selling by default on every register",
      "employees without system access",
      "individual employee access controls",
      "central store register identities and atomic command receipts",
      "optional automatic receipt printing per register",
      "reserved schema version without changes",
      "administrator store expense ledger and durable attempts",
      "index LAN events by entity and record",
      "effective stock reads only the sale items since the oldest unposted sale",
      "product search index rewritten only when an indexed column changes",
      "index the cash movements and ledger entries by the sale they belong to",
      "purchases of one supplier, newest first: supplier history pages and payment allocation",
      "index each customer's ledger amounts for the balance check",
      "keep each product's unposted sale quantity as a running sum",
      "the store's own register is marked as its main register",
      "keep the sales the analysis must read line by line",
  };
  auto list = schema_migrations();
  // The sizes must agree before the loop, which uses one index for both lists. A new migration
  // therefore needs its description added at the end here.
  ASSERT_EQ(list.size(), expected.size());
  for (size_t i = 0; i < list.size(); ++i) {
    // Position i holds version i + 1, so index 26 is version 27. Tests that call
    // first_migrations(n) rely on this when they treat a count of migrations as the last version
    // applied.
    EXPECT_EQ(list[i].version, int64_t(i + 1));
    EXPECT_EQ(list[i].description, expected[i]) << "version " << list[i].version;
  }
}

TEST(Runner, EmptyDatabaseReachesLatestAndASecondRunChangesNothing) {
  TempDir dir;
  auto db = open_test_db(dir / "pos.db");
  auto first = run_migrations(db.get());
  ASSERT_TRUE(first) << first.error().message;
  const int64_t latest = schema_migrations().back().version;
  // run_migrations returns how many migrations it applied. On an empty database that equals the
  // latest version only because the versions start at 1 and have no gaps.
  EXPECT_EQ(*first, latest);

  EXPECT_EQ(rows_of(db.get(), "SELECT sql FROM sqlite_master WHERE name = '_migrations'"),
            std::vector<std::string>{"CREATE TABLE _migrations (version INTEGER PRIMARY KEY,description TEXT,"
                                     "applied_at TEXT DEFAULT (datetime('now')))"});
  EXPECT_EQ(count_rows(db.get(), "SELECT count(*) FROM _migrations"), latest);
  // The count and the maximum both equal the latest version. As version is the primary key, the
  // two together leave little room for a skipped entry.
  EXPECT_EQ(count_rows(db.get(), "SELECT max(version) FROM _migrations"), latest);
  EXPECT_EQ(text_of(db.get(), "SELECT description FROM _migrations WHERE version = 24"),
            "durable replication log for peer synchronization");
  // applied_at is the engine's UTC "YYYY-MM-DD HH:MM:SS".
  EXPECT_EQ(count_rows(db.get(),
                       "SELECT count(*) FROM _migrations WHERE applied_at GLOB "
                       "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"),
            latest);

  // Both snapshots are taken before the second run. The bookkeeping one includes applied_at, so a
  // version recorded again at a later second would show.
  auto objects = schema_objects(db.get());
  auto applied = rows_of(db.get(), "SELECT version, description, applied_at FROM _migrations ORDER BY version");
  auto second = run_migrations(db.get());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(schema_objects(db.get()), objects);
  EXPECT_EQ(rows_of(db.get(), "SELECT version, description, applied_at FROM _migrations ORDER BY version"), applied);
  // The test inserts no permissions itself, so all 31 come from the migrations. A migration that
  // adds or removes one has to change this number.
  EXPECT_EQ(count_rows(db.get(), "SELECT count(*) FROM permissions"), 31);
}

TEST(Runner, AppliesEveryMissingVersionAndIgnoresUnknownOnes) {
  MigratedDb m;
  // A database that lacks version 5 but has everything above it, plus a
  // version this program does not know.
  exec_ok(m.get(),
          "DROP TABLE product_barcodes; DELETE FROM _migrations WHERE version = 5;"
          "INSERT INTO _migrations (version, description) VALUES (99, 'from a later program')");
  auto r = run_migrations(m.get());
  ASSERT_TRUE(r) << r.error().message;
  // The highest recorded version is now 99, so a runner that only looked above the maximum would
  // apply nothing. Version 5 is found because each version is looked up on its own, and it is the
  // single one applied.
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(count_rows(m.get(), "SELECT count(*) FROM sqlite_master WHERE name = 'product_barcodes'"), 1);
  EXPECT_EQ(text_of(m.get(), "SELECT description FROM _migrations WHERE version = 99"), "from a later program");
}

TEST(Runner, CompletesADatabaseStoppedHalfway) {
  TempDir dir;
  auto db = open_test_db(dir / "pos.db");
  auto part = run_migrations(db.get(), first_migrations(23));
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_EQ(*part, 23);
  // This table arrives with version 24, so its absence confirms that the first run stopped where
  // it was told to.
  EXPECT_EQ(count_rows(db.get(), "SELECT count(*) FROM sqlite_master WHERE name = 'lan_sync_events'"), 0);

  auto rest = run_migrations(db.get());
  ASSERT_TRUE(rest) << rest.error().message;
  // The list holds 53 migrations, so the second run must apply the remaining 30 and not start
  // again from the first.
  EXPECT_EQ(*rest, int(schema_migrations().size()) - 23);
  EXPECT_EQ(count_rows(db.get(), "SELECT count(*) FROM _migrations"), int64_t(schema_migrations().size()));
}

TEST(Runner, AFailingMigrationLeavesNothingOfItselfAndStopsTheRun) {
  TempDir dir;
  auto db = open_test_db(dir / "pos.db");
  // An object in the way of migration 24's index: its table is created first,
  // then the index fails, and the whole migration must be gone.
  exec_ok(db.get(), "CREATE TABLE in_the_way (x); CREATE INDEX idx_lan_sync_events_origin ON in_the_way (x)");

  auto r = run_migrations(db.get());
  ASSERT_FALSE(r);
  // The prefix names the failing version and the rest is SQLite's own message, passed through
  // unchanged.
  EXPECT_EQ(r.error().message, "Migration v24: index idx_lan_sync_events_origin already exists");
  // The 23 migrations before the failure keep their records, since each was committed in its own
  // transaction. Count and maximum are both 23, so neither version 24 nor a later one was
  // recorded.
  EXPECT_EQ(count_rows(db.get(), "SELECT count(*) FROM _migrations"), 23);
  EXPECT_EQ(count_rows(db.get(), "SELECT max(version) FROM _migrations"), 23);
  EXPECT_EQ(count_rows(db.get(),
                       "SELECT count(*) FROM sqlite_master WHERE name IN ('lan_sync_events', "
                       "'sync_outbox_lan_insert', 'stock_movements_lan_insert')"),
            0);
  EXPECT_EQ(count_rows(db.get(), "SELECT count(*) FROM sqlite_master WHERE name = 'lan_sync_invites'"), 0);
  // sqlite3_get_autocommit returns nonzero only outside a transaction. If the failed migration
  // left its transaction open, the next run could not begin its own.
  EXPECT_TRUE(sqlite3_get_autocommit(db.get())) << "transaction left open";

  // The next run starts again at the first version not recorded.
  exec_ok(db.get(), "DROP TABLE in_the_way");
  // Dropping the table also drops its index, which frees the name version 24 needs. The run then
  // applies the remaining 30.
  auto again = run_migrations(db.get());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, int(schema_migrations().size()) - 23);
}

TEST(Runner, FailureTextsOfEachStep) {
  // Each case runs its own short migration list on a new database. setup is SQL executed just
  // before the run, and an empty one is skipped.
  struct Case {
    const char* name;
    std::vector<Migration> list;
    const char* setup;
    std::string expected;
  };
  // Each case breaks a different step. The first fails on its second statement, after the first
  // has created the table. The second inserts its own version 7, so the runner's record of it hits
  // the primary key. The third finds a transaction already open and cannot begin, so its statement
  // never runs.
  const std::vector<Case> cases = {
      {"statement", {{1, "one", "CREATE TABLE a (x); CREATE TABLE a (y)"}}, "", "Migration v1: table a already exists"},
      {"record",
       {{7, "records itself", "CREATE TABLE b (x); INSERT INTO _migrations (version) VALUES (7)"}},
       "",
       "Record migration v7: UNIQUE constraint failed: _migrations.version"},
      {"begin",
       {{3, "three", "CREATE TABLE c (x)"}},
       "BEGIN",
       "Migration v3 begin: cannot start a transaction within a transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = open_test_db(dir / "pos.db");
    // The bookkeeping table is created before setup for the sake of the "begin" case. If the
    // runner created it inside the transaction opened there, the ROLLBACK below would remove it
    // and the final count would have no table to read.
    exec_ok(db.get(),
            "CREATE TABLE IF NOT EXISTS _migrations (version INTEGER PRIMARY KEY,description TEXT,"
            "applied_at TEXT DEFAULT (datetime('now')))");
    if (*c.setup) exec_ok(db.get(), c.setup);
    auto r = run_migrations(db.get(), c.list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.expected);
    // The only setup in the list is BEGIN, so this closes the transaction the test itself opened.
    // The checks that follow then see only committed state.
    if (*c.setup) exec_ok(db.get(), "ROLLBACK");
    EXPECT_EQ(count_rows(db.get(), "SELECT count(*) FROM sqlite_master WHERE name IN ('a', 'b', 'c')"), 0);
    // In the "record" case the migration had inserted its own version row before failing, so a
    // count of zero shows that this row was rolled back with the table.
    EXPECT_EQ(count_rows(db.get(), "SELECT count(*) FROM _migrations"), 0);
  }
}

TEST(Runner, BookkeepingFailuresAreLabelled) {
  TempDir dir;
  { auto created = open_test_db(dir / "pos.db"); }
  // A read-only open does not create a file, so the block above first opens the database normally
  // and closes it again. The bookkeeping table is the first thing the runner writes, which is why
  // that step reports the failure.
  auto ro = sqlite_open(dir / "pos.db", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(ro);
  auto r = run_migrations(ro->get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Create migrations table: attempt to write a readonly database");

  // A _migrations table of another shape cannot be read.
  auto db = open_test_db(dir / "other.db");
  exec_ok(db.get(), "CREATE TABLE _migrations (id INTEGER)");
  // A table of that name already exists, so the create step passes, and the failure comes from
  // reading the version column, under a different label.
  auto r2 = run_migrations(db.get());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "Read migrations: no such column: version");
}

TEST(Splitter, CutsStatementsAndKeepsTriggersWhole) {
  struct Case {
    const char* name;
    const char* sql;
    std::vector<std::string> expected;
  };
  // Expected pieces carry no closing semicolon and no outer blanks, and a trigger ends at its END.
  // A comment in front of a statement stays with it. In the CASE example "END;" appears inside the
  // body exactly as it does at the trigger's end, so the splitter cannot simply cut at the first
  // "END;".
  const std::vector<Case> cases = {
      {"plain statements, empty pieces dropped",
       "CREATE TABLE a (x);\n\n  ;CREATE TABLE b (y) ;  \n",
       {"CREATE TABLE a (x)", "CREATE TABLE b (y)"}},
      {"trigger with three body statements, then a statement",
       "CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  INSERT INTO b VALUES (1);\n  INSERT INTO b VALUES (2);\n"
       "  DELETE FROM b WHERE y = 0;\nEND;\nCREATE INDEX i ON a (x);",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  INSERT INTO b VALUES (1);\n  INSERT INTO b VALUES (2);\n"
        "  DELETE FROM b WHERE y = 0;\nEND",
        "CREATE INDEX i ON a (x)"}},
      {"lower-case trigger",
       "create trigger t after insert on a begin insert into b values (1); insert into b values (2); end; "
       "select 1;",
       {"create trigger t after insert on a begin insert into b values (1); insert into b values (2); end",
        "select 1"}},
      {"CASE ... END closing a body statement does not close the trigger",
       "CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET y = CASE WHEN NEW.x > 0 THEN 1 ELSE 0 END; "
       "INSERT INTO b VALUES (3); END; SELECT 2",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET y = CASE WHEN NEW.x > 0 THEN 1 ELSE 0 END; "
        "INSERT INTO b VALUES (3); END",
        "SELECT 2"}},
      {"semicolons inside quotes",
       "INSERT INTO a VALUES ('x;y', \"q;\"); SELECT ';'",
       {"INSERT INTO a VALUES ('x;y', \"q;\")", "SELECT ';'"}},
      {"semicolons inside comments; comment-only pieces dropped",
       "-- leading; note\nCREATE TABLE a (x); /* block; comment */ SELECT 1; -- trailing; note\n",
       {"-- leading; note\nCREATE TABLE a (x)", "/* block; comment */ SELECT 1"}},
      {"nothing at all", "  \n ; ;", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole list checks the number and the order of the pieces along with their
    // text.
    EXPECT_EQ(split_sql_statements(c.sql), c.expected);
  }
}

TEST(Splitter, SplitPiecesExecuteAsTheyRead) {
  // The trigger body's three statements run as one trigger, and the
  // statement after it runs on its own.
  TempDir dir;
  auto db = open_test_db(dir / "t.db");
  // The last statement fires the trigger within the same migration. If the trigger were cut at the
  // first semicolon in its body, the piece would be incomplete and the migration would fail.
  std::vector<Migration> list = {
      {1, "trigger",
       "CREATE TABLE a (x); CREATE TABLE b (y);\n"
       "CREATE TRIGGER t AFTER INSERT ON a BEGIN INSERT INTO b VALUES (NEW.x); INSERT INTO b VALUES (NEW.x * 10);"
       " INSERT INTO b VALUES (CASE WHEN NEW.x > 1 THEN 100 ELSE 0 END); END;\n"
       "INSERT INTO a VALUES (2);"}};
  auto r = run_migrations(db.get(), list);
  ASSERT_TRUE(r) << r.error().message;
  // Inserting 2 gives 2, then 2 * 10 = 20, then 100 because 2 > 1, so each body statement ran
  // once. The order is numeric; sorted as text, 100 would come first.
  EXPECT_EQ(rows_of(db.get(), "SELECT y FROM b ORDER BY y"), (std::vector<std::string>{"2", "20", "100"}));
}

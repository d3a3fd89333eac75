// The engine host and its SQL host functions, with small test bundles for
// what no business operation does, on a real store database inside the
// transaction an operation would run in.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "store_service/engine/domain_host.hpp"
#include "store_service/engine/domain_runtime.hpp"
#include "store_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

// Gives each test an open store transaction held through a shared handle, and ways to run a script
// body, a whole bundle or single statements in it. The handle is optional because it exists only
// between SetUp and take_back; a test that goes on after take_back must put a new one in its
// place.
struct Runtime : StoreFixture {
  std::optional<SharedTransactionHandle> shared;

  void SetUp() override {
    StoreFixture::SetUp();
    // The table is created before the transaction begins, so it is already committed: the second
    // connection in committed_rows can see it, and a rollback removes rows but not the table. The
    // UNIQUE column lets tests provoke a constraint failure.
    exec_ok(raw(), "CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT UNIQUE)");
    auto tx = StoreTransaction::begin(connection);
    ASSERT_TRUE(tx) << tx.error().message;
    shared = share_transaction(std::move(*tx));
  }

  // The body of an async dispatch(command, args); its value is the result.
  Result<std::string> run(const std::string& body, const DomainRunLimits& limits = {}) {
    // The body becomes the inside of an async function, so it may use await and return. The
    // newline after it keeps a closing line comment in the body from swallowing the braces.
    // JSON.stringify(undefined) gives no string, so serialize turns a missing result into null.
    std::string bundle =
        "var VorthaneStoreDomain = { serialize: (v) => JSON.stringify(v === undefined ? null : v), "
        "dispatch: async (command, args) => {\n" +
        body + "\n} };";
    return run_bundle(bundle, limits);
  }

  Result<std::string> run_bundle(const std::string& bundle, const DomainRunLimits& limits = {}) {
    json context = {{"employee", nullptr}, {"shiftId", nullptr}, {"permissions", json::array()}};
    // The host gets its own copy of the handle, and the test keeps the original for statements and
    // checks after the run.
    return run_domain_runtime(context, DomainHost{*shared, {}}, CommandRequest{new_record_id(), "test.run", {1, "two"}},
                              limits, bundle);
  }

  // Puts both outcomes into one string, with "!" in front of an error message, so a single
  // comparison also shows which of the two happened.
  static std::string text(const Result<std::string>& r) { return r ? *r : "!" + r.error().message; }

  // After a run only the test's own reference may be left.
  StoreTransaction take_back() {
    // Reclaiming turns the shared handle back into a plain transaction that can be committed or
    // rolled back. EXPECT is used because ASSERT returns without a value and cannot stand in a
    // function that returns one.
    auto tx = reclaim_transaction(std::move(*shared));
    EXPECT_TRUE(tx) << tx.error().message;
    shared.reset();
    return std::move(*tx);
  }

  int64_t committed_rows() {
    // A second connection sees only what was committed.
    auto other = open_test_db(path);
    return count(other.get(), "SELECT COUNT(*) FROM t");
  }
};

TEST_F(Runtime, AtobAcceptsExactlyWhatReEncodesToItself) {
  struct Case {
    const char* input;
    const char* expected;  // the char codes joined by ",", or "!" + the fault
  };
  // "YWI=" decodes to two bytes because the last two bits of "I" are zero; in "YWJ=" the "J"
  // leaves a one there, which encoding would never produce. "YW J" has four characters, so it
  // passes the length check and fails on the blank. "-_8=" uses the URL alphabet, which is
  // refused.
  const Case cases[] = {
      {"YWJj", "97,98,99"},
      {"YWI=", "97,98"},
      {"YQ==", "97"},
      {"", ""},
      {"/+7d", "255,238,221"},
      {"YWJj\n", "!Invalid Base64 length"},
      {"YWI", "!Invalid Base64 length"},
      {"YWJ=", "!Invalid Base64 trailing bits"},
      {"YR==", "!Invalid Base64 trailing bits"},
      {"YW J", "!Invalid Base64 symbol"},
      {"YW=j", "!Invalid Base64 symbol"},
      {"-_8=", "!Invalid Base64 symbol"},
  };
  for (const Case& c : cases) {
    // Dumping the input as JSON makes it a valid script literal, so the newline case arrives as an
    // escape. The result is compared as character codes, which keeps bytes above 127, such as 255,
    // out of any text encoding.
    auto r = run("try { return Array.from(atob(" + json(c.input).dump() +
                 ")).map((ch) => ch.charCodeAt(0)).join(','); } catch (e) { return '!' + e.message; }");
    ASSERT_TRUE(r) << r.error().message;
    // A leading "!" in the table stands for the host's full error prefix, and the "+ 1" skips that
    // mark. The empty expectation starts with the terminating zero and so takes the plain branch.
    std::string expected = c.expected[0] == '!' ? "!Error converting from js 'store command' into type 'result': " +
                                                      std::string(c.expected + 1)
                                                : c.expected;
    EXPECT_EQ(json::parse(*r), expected) << c.input;
  }
}

TEST_F(Runtime, HostFunctionsTakeOnlyTheTypesTheyName) {
  struct Case {
    const char* call;
    const char* message;
  };
  // Numbers are named by how the engine holds them: -(2 ** 31) still fits a signed 32-bit integer
  // and is an "int", while 2 ** 31 and -0 do not and are "float". A missing argument is reported
  // by count and not as an undefined value.
  const Case cases[] = {
      {"atob(5)", "Error converting from js 'int' into type 'string'"},
      {"atob(-0)", "Error converting from js 'float' into type 'string'"},
      {"atob(1.5)", "Error converting from js 'float' into type 'string'"},
      {"atob(2 ** 31)", "Error converting from js 'float' into type 'string'"},
      {"atob(-(2 ** 31))", "Error converting from js 'int' into type 'string'"},
      {"atob(undefined)", "Error converting from js 'undefined' into type 'string'"},
      {"atob(null)", "Error converting from js 'null' into type 'string'"},
      {"atob(true)", "Error converting from js 'bool' into type 'string'"},
      {"atob({})", "Error converting from js 'object' into type 'string'"},
      {"atob([])", "Error converting from js 'array' into type 'string'"},
      {"atob(() => 1)", "Error converting from js 'function' into type 'string'"},
      {"atob(Promise.resolve(1))", "Error converting from js 'promise' into type 'string'"},
      {"atob(Symbol('s'))", "Error converting from js 'symbol' into type 'string'"},
      {"atob(10n)", "Error converting from js 'big_int' into type 'string'"},
      {"atob()", "atob takes 1 argument, 0 given"},
      {"__storeSql('SELECT 1', '[]')", "__storeSql takes 3 arguments, 2 given"},
      {"__storeSql(1, '[]', true)", "Error converting from js 'int' into type 'string'"},
      {"__storeSql('SELECT 1', [], true)", "Error converting from js 'array' into type 'string'"},
      {"__storeSql('SELECT 1', '[]', 1)", "Error converting from js 'int' into type 'bool'"},
      {"__storeTransaction(1)", "Error converting from js 'int' into type 'string'"},
      {"__storeSale({})", "Error converting from js 'object' into type 'string'"},
  };
  for (const Case& c : cases) {
    // Argument failures throw at the call, before any promise exists.
    auto r = run(std::string("try { ") + c.call +
                 "; return 'no throw'; } catch (e) { return [e instanceof TypeError, e.message]; }");
    ASSERT_TRUE(r) << r.error().message;
    // Both parts matter: the script must see a real TypeError, and its message must name the type
    // that was given and the type that was wanted.
    EXPECT_EQ(json::parse(*r), json::array({true, c.message})) << c.call;
  }
  // Extra arguments are ignored.
  EXPECT_EQ(text(run("return atob('YQ==', 'extra');")), "\"a\"");
}

TEST_F(Runtime, DatabaseFailuresRejectWithATypeErrorHoldingSqlitesText) {
  // The await stands inside the try, so the catch receives the rejected promise as well as a throw
  // at the call itself.
  auto r = run(R"js(
    try { await __storeSql('SELECT nope FROM t', '[]', true); return 'no throw'; }
    catch (e) { return [e instanceof TypeError, e.message]; })js");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::parse(*r), json::array({true,
                                          "Error converting from js 'store command' into type 'result': "
                                          "Domain read: no such column: nope"}));
  // A failure nobody catches ends the run as the host's error text.
  r = run("await __storeSql('INSERT INTO nowhere VALUES (1)', '[]', false);");
  ASSERT_FALSE(r);
  // The text gains a leading "Error: " when it leaves the engine uncaught, and says "Domain write"
  // where the case above says "Domain read", following the last argument of __storeSql.
  EXPECT_EQ(r.error().message,
            "Error: Error converting from js 'store command' into type 'result': Domain write: no such table: nowhere");
}

TEST_F(Runtime, BindingsFollowJsonsNumberModel) {
  struct Case {
    const char* element;
    const char* type;   // SQLite's typeof() of the bound value
    const char* value;  // the value read back, as JSON
  };
  // Whole numbers bind as integers up to the limits of 64 signed bits; one step beyond either end
  // they become reals. "1e2" is a real although its value is whole. Arrays and objects bind as
  // compact JSON text with sorted keys, so "b" before "a" in the input is stored as "a" before
  // "b".
  const Case cases[] = {
      {"7", "integer", "7"},
      {"-9223372036854775808", "integer", "-9223372036854775808"},
      {"9223372036854775807", "integer", "9223372036854775807"},
      {"9223372036854775808", "real", "9.223372036854776e+18"},
      {"18446744073709551615", "real", "1.8446744073709552e+19"},
      {"-9223372036854775809", "real", "-9.223372036854776e+18"},
      {"1.5", "real", "1.5"},
      {"1e2", "real", "100.0"},
      {"true", "integer", "1"},
      {"false", "integer", "0"},
      {"null", "null", "null"},
      {"\"x\"", "text", "\"x\""},
      {"[1,[2]]", "text", "\"[1,[2]]\""},
      {"{\"b\":1,\"a\":{\"d\":2,\"c\":3}}", "text", "\"{\\\"a\\\":{\\\"c\\\":3,\\\"d\\\":2},\\\"b\\\":1}\""},
  };
  for (const Case& c : cases) {
    std::string params = std::string("[") + c.element + "]";
    // Calls the host function directly, without an engine. Both uses of $1 share the one bound
    // element, so the type and the value describe the same binding.
    auto r = store_domain_sql(**shared, "SELECT typeof($1) AS t, $1 AS v", params, true);
    ASSERT_TRUE(r) << c.element << ": " << r.error().message;
    json row = json::parse(*r).at(0);
    EXPECT_EQ(row["t"], c.type) << c.element;
    // Compares the printed form, because as JSON numbers 100 and 100.0 would be equal and the
    // difference between integer and real would be lost.
    EXPECT_EQ(row["v"].dump(), c.value) << c.element;
  }
  // Elements bind to $1, $2, ... by number, wherever they stand.
  auto r = store_domain_sql(**shared, "SELECT $2 AS second, $1 AS first", "[\"a\",\"b\"]", true);
  EXPECT_EQ(text(r), R"([{"first":"a","second":"b"}])");
}

TEST_F(Runtime, ParameterListsMustBeOneJsonArray) {
  // Builds arrays nested exactly to the limit, which must still parse; the last entry of the bad
  // list goes one level deeper and must be refused.
  std::string deepest(kMaxDomainBindingDepth, '[');
  deepest += std::string(kMaxDomainBindingDepth, ']');
  EXPECT_TRUE(parse_domain_sql_bindings(deepest));
  // Besides broken JSON, the list holds valid JSON of the wrong shape: an object, and a string
  // that merely contains "[]". The byte ff cannot occur in UTF-8.
  std::vector<std::string> bad_lists = {
      "{}",
      "",
      "nope",
      "[1] x",
      "[1,]",
      "\"[]\"",
      "[1] [2]",
      "[\"\xff\"]",
      std::string(kMaxDomainBindingDepth + 1, '[') + std::string(kMaxDomainBindingDepth + 1, ']')};
  for (const std::string& bad : bad_lists) {
    // The statement would add a row if it ran, so the count of 0 after the loop shows that a bad
    // list stops the call before the insert.
    auto r = store_domain_sql(**shared, "INSERT INTO t (k) VALUES ('never')", bad, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, kInvalidDomainBindings) << bad;
  }
  EXPECT_EQ(text(store_domain_sql(**shared, "SELECT COUNT(*) AS n FROM t", "[]", true)), R"([{"n":0}])");
}

TEST_F(Runtime, ReadsAndWritesAnswerInTheirOwnShapes) {
  EXPECT_EQ(text(store_domain_sql(**shared, "SELECT 1 AS one", "[]", true)), R"([{"one":1}])");
  // Columns come back with their names in alphabetical order, not in the order of the SELECT, and
  // a NULL column is kept as null.
  EXPECT_EQ(text(store_domain_sql(**shared, "SELECT 1 AS b, 2 AS a, NULL AS c, 'x' AS d", "[]", true)),
            R"([{"a":2,"b":1,"c":null,"d":"x"}])");
  EXPECT_EQ(text(store_domain_sql(**shared, "SELECT k FROM t", "[]", true)), "[]");
  EXPECT_EQ(text(store_domain_sql(**shared, "INSERT INTO t (id, k) VALUES (41, 'a'), (42, 'b')", "[]", false)),
            R"({"lastInsertId":42,"rowsAffected":2})");
  // The update matches no row, so rowsAffected is 0, while lastInsertId still holds 42 from the
  // insert before it.
  EXPECT_EQ(text(store_domain_sql(**shared, "UPDATE t SET k = 'z' WHERE id = 0", "[]", false)),
            R"({"lastInsertId":42,"rowsAffected":0})");
  // A write flag on a query runs it and reports no change.
  EXPECT_EQ(text(store_domain_sql(**shared, "SELECT * FROM t", "[]", false)),
            R"({"lastInsertId":42,"rowsAffected":0})");
}

// What the executor learns of the run to decide whether to commit: any
// statement that can change the database counts, whether it changed a row,
// was flagged as a read or failed; queries and savepoints alone do not.
TEST_F(Runtime, TheTransactionNotesWhatTheDomainMayHaveWritten) {
  // Goes through the current handle at each call, because the loop below replaces it with a new
  // transaction.
  auto wrote = [&] { return (*shared)->transaction().domain_may_have_written(); };
  EXPECT_TRUE(store_domain_sql(**shared, "SELECT k FROM t", "[]", true));
  EXPECT_TRUE(store_domain_sql(**shared, "SELECT k FROM t", "[]", false));
  EXPECT_TRUE(store_domain_transaction(**shared, "begin"));
  EXPECT_TRUE(store_domain_transaction(**shared, "rollback"));
  EXPECT_FALSE(wrote());
  struct Case {
    const char* sql;
    bool read;
  };
  // The cases are an update that matches no row, an insert flagged as a read because it returns
  // rows, an insert that fails on a text row id, and a schema change.
  for (const Case& c : {Case{"UPDATE t SET k = 'z' WHERE id = 0", false},
                        Case{"INSERT INTO t (id, k) VALUES (1, 'a') RETURNING id", true},
                        Case{"INSERT INTO t (id) VALUES ('not a row id')", false}, Case{"CREATE TABLE u (x)", false}}) {
    // The mark belongs to the transaction, so each case needs a new one that starts unmarked;
    // otherwise the first write would make the later cases pass by itself.
    EXPECT_TRUE(take_back().rollback());
    auto begun = StoreTransaction::begin(connection);
    ASSERT_TRUE(begun) << begun.error().message;
    EXPECT_FALSE(begun->domain_may_have_written());
    shared = share_transaction(std::move(*begun));
    (void)store_domain_sql(**shared, c.sql, "[]", c.read);
    EXPECT_TRUE(wrote()) << c.sql;
  }
}

TEST_F(Runtime, RepositorySavepointsNestInsideTheOperation) {
  auto run_action = [&](const char* action) {
    auto r = store_domain_transaction(**shared, action);
    EXPECT_TRUE(r) << action << ": " << r.error().message;
  };
  auto insert = [&](const char* k) {
    EXPECT_TRUE(store_domain_sql(**shared, "INSERT INTO t (k) VALUES ($1)", json::array({k}).dump(), false));
  };
  // Both begins open a savepoint of the same name, and SQLite resolves the name to the newest one.
  // The rollback therefore drops "inner" and closes the second savepoint, and the commit then
  // releases the first with "outer" in it. If the rollback left its savepoint open, the unmatched
  // commit below would find it and succeed.
  run_action("begin");
  insert("outer");
  run_action("begin");
  insert("inner");
  run_action("rollback");
  run_action("commit");
  EXPECT_EQ(text(store_domain_sql(**shared, "SELECT k FROM t", "[]", true)), R"([{"k":"outer"}])");

  // An action outside the known words is refused by its own message and does not reach SQLite as a
  // statement.
  auto bad = store_domain_transaction(**shared, "rollbackRejected");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid domain transaction action");
  // Every savepoint is closed by now, so this commit has nothing to release. It must fail and not
  // fall through to the operation's own transaction.
  auto unmatched = store_domain_transaction(**shared, "commit");
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().message, "Domain write: no such savepoint: store_domain");
  // The operation's own transaction is still open.
  EXPECT_EQ(sqlite3_get_autocommit(raw()), 0);
}

TEST_F(Runtime, AConstraintViolationLeavesTheTransactionUsable) {
  // SQLite undoes only the failing statement on a plain constraint violation, so the first row
  // stays and the insert of 'b' afterwards still reports one affected row.
  auto r = run(R"js(
    await __storeSql("INSERT INTO t (k) VALUES ('a')", '[]', false);
    let failure = '';
    try { await __storeSql("INSERT INTO t (k) VALUES ('a')", '[]', false); } catch (e) { failure = e.message; }
    const after = JSON.parse(await __storeSql("INSERT INTO t (k) VALUES ('b')", '[]', false));
    return [failure, after.rowsAffected];)js");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::parse(*r), json::array({"Error converting from js 'store command' into type 'result': "
                                          "Domain write: UNIQUE constraint failed: t.k",
                                          1}));
}

TEST_F(Runtime, ScriptSqlCannotEndOrLeaveTheOperationsTransaction) {
  // Put in without going through the script functions, so there is an uncommitted row that would
  // show up in committed_rows if one of the statements below ended the transaction with a commit.
  exec_ok(raw(), "INSERT INTO t (k) VALUES ('inside')");
  // Covers ending the transaction, starting another, attaching or detaching a database, and
  // savepoints under a name other than the host's. "ROLLBACK TO other" is listed apart from
  // "ROLLBACK" because it acts on a savepoint and not on the transaction.
  const char* refused[] = {"COMMIT",
                           "END",
                           "ROLLBACK",
                           "BEGIN",
                           "BEGIN IMMEDIATE",
                           "COMMIT TRANSACTION",
                           "ATTACH ':memory:' AS other",
                           "DETACH main",
                           "SAVEPOINT other",
                           "RELEASE other",
                           "ROLLBACK TO other"};
  for (const char* sql : refused) {
    auto r = store_domain_sql(**shared, sql, "[]", false);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().message, "Domain write: not authorized") << sql;
  }
  struct Shape {
    const char* sql;
    const char* message;
  };
  // A call takes exactly one statement, so a COMMIT cannot ride behind an allowed insert. Text
  // holding only a comment has no statement to run and gets its own message.
  for (Shape s :
       {Shape{"INSERT INTO t (k) VALUES ('x'); COMMIT", "Domain write: only one SQL statement is allowed per call"},
        Shape{"SELECT 1; SELECT 2", "Domain write: only one SQL statement is allowed per call"},
        Shape{"  -- nothing", "Domain write: the query holds no SQL statement"}}) {
    auto r = store_domain_sql(**shared, s.sql, "[]", false);
    ASSERT_FALSE(r) << s.sql;
    EXPECT_EQ(r.error().message, s.message);
  }
  // The host's own savepoint name, in any letter case, is the script's to use.
  EXPECT_TRUE(store_domain_sql(**shared, "SAVEPOINT STORE_DOMAIN", "[]", false));
  // Closes the savepoint taken above; SQLite compares savepoint names without regard to letter
  // case, so the two spellings match.
  EXPECT_TRUE(store_domain_sql(**shared, "RELEASE store_domain", "[]", false));
  // Trailing blanks and comments after the one statement are fine.
  EXPECT_TRUE(store_domain_sql(**shared, "SELECT 1; -- done\n /* really */ ", "[]", true));

  // An autocommit value of 0 means a transaction is still open, so none of the statements above
  // ended it.
  EXPECT_EQ(sqlite3_get_autocommit(raw()), 0);
  EXPECT_EQ(committed_rows(), 0);
  StoreTransaction tx = take_back();
  EXPECT_TRUE(tx.rollback());
  EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM t"), 0);
  // Outside a script the connection is free again.
  exec_ok(raw(), "BEGIN; COMMIT;");
}

TEST_F(Runtime, ScriptSqlLeavesTheConnectionsKeptStatementsPrepared) {
  // The connection's first script statement puts the confinement in place.
  ASSERT_TRUE(store_domain_sql(**shared, "SELECT 1", "[]", true));
  // This statement is prepared after the confinement is in place and kept across the script calls
  // below, so it would show whether later calls disturb it.
  auto kept = connection.get("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(kept) << kept.error().message;
  // Runs the kept statement once and resets it, so that it can be stepped again and does not stay
  // active while the transaction ends.
  auto counted = [&]() {
    auto row = (*kept)->step();
    EXPECT_TRUE(row && *row);
    int64_t n = (*kept)->int64(0);
    (*kept)->reset();
    return n;
  };
  EXPECT_EQ(counted(), 0);
  // Mixes allowed and refused statements, since either kind could touch the connection's state.
  // The results are ignored; the savepoint left open here ends with the rollback below.
  for (const char* sql : {"INSERT INTO t (k) VALUES ('a')", "SELECT k FROM t", "COMMIT", "SAVEPOINT store_domain"})
    store_domain_sql(**shared, sql, "[]", false);
  EXPECT_EQ(counted(), 1);
  // The confinement did not make SQLite prepare the connection's statements anew.
  EXPECT_EQ(sqlite3_stmt_status((*kept)->raw(), SQLITE_STMTSTATUS_REPREPARE, 0), 0);
  // Keeping statements prepared must not come from lifting the confinement, so a COMMIT from a
  // script still has to fail.
  EXPECT_FALSE(store_domain_sql(**shared, "COMMIT", "[]", false));
  StoreTransaction tx = take_back();
  EXPECT_TRUE(tx.rollback());
}

TEST_F(Runtime, AnEngineTornDownElsewhereHoldsNothingOfTheRun) {
  std::vector<std::function<void()>> handed;
  // The third member receives the work of destroying the engine. The test only stores it, which
  // keeps the spent engine alive past the end of the run.
  DomainHost host{*shared, {}, [&](std::function<void()> teardown) { handed.push_back(std::move(teardown)); }};
  json context = {{"employee", nullptr}, {"shiftId", nullptr}, {"permissions", json::array()}};
  // The script puts the host functions on the global object, so the waiting engine still refers to
  // them. If those functions held the transaction, taking it back below would fail.
  std::string bundle =
      "var VorthaneStoreDomain = { serialize: (v) => JSON.stringify(v), dispatch: async () => {"
      " globalThis.keep = [__storeSql, __storeTransaction, __storeSale];"
      " await __storeSql(\"INSERT INTO t (k) VALUES ('kept')\", '[]', false); return 'ran'; } };";
  auto r = run_domain_runtime(context, std::move(host), CommandRequest{new_record_id(), "test.run", json::array()}, {},
                              bundle);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "\"ran\"");
  ASSERT_EQ(handed.size(), 1u);
  // The spent engine is not destroyed yet, and the transaction is the
  // caller's alone all the same.
  StoreTransaction tx = take_back();
  // The teardown runs on another thread after the transaction has been taken back, so it must not
  // need the transaction or the connection. The join makes sure it has finished before the commit.
  std::thread([&] { handed[0](); }).join();
  ASSERT_TRUE(tx.commit());
  // The row written by the script is committed, so the transaction stayed fully usable while the
  // engine waited and was destroyed.
  EXPECT_EQ(committed_rows(), 1);
}

TEST_F(Runtime, ATransactionSqliteEndedTakesNoFurtherStatement) {
  // INSERT OR ROLLBACK makes SQLite roll back the whole transaction on the conflict, not just the
  // statement. The connection is then in autocommit mode, where the insert of 'b' would commit by
  // itself, so later statements and savepoints must be refused before they run.
  auto r = run(R"js(
    await __storeSql("INSERT INTO t (k) VALUES ('a')", '[]', false);
    const failures = [];
    for (const sql of ["INSERT OR ROLLBACK INTO t (k) VALUES ('a')", "SAVEPOINT store_domain",
                       "INSERT INTO t (k) VALUES ('b')"]) {
      try { await __storeSql(sql, '[]', false); failures.push('ran'); } catch (e) { failures.push(e.message); }
    }
    try { await __storeTransaction('begin'); } catch (e) { failures.push(e.message); }
    return failures;)js");
  ASSERT_TRUE(r) << r.error().message;
  const std::string prefix = "Error converting from js 'store command' into type 'result': Domain write: ";
  EXPECT_EQ(json::parse(*r), json::array({prefix + "UNIQUE constraint failed: t.k",
                                          prefix + "the store transaction was ended by the database",
                                          prefix + "the store transaction was ended by the database",
                                          prefix + "the store transaction was ended by the database"}));
  // The first 'a' went with SQLite's rollback, and 'b' was never inserted.
  EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM t"), 0);
  StoreTransaction tx = take_back();
  EXPECT_TRUE(tx.ended_by_database());
  // A commit must report failure here, since the operation's writes are already gone and a success
  // would claim they were stored.
  EXPECT_FALSE(tx.commit());
  EXPECT_EQ(committed_rows(), 0);
}

TEST_F(Runtime, FailuresOfARunReadAsTheHostWritesThem) {
  // The error's own message, without the engine's stack: the text is what
  // a refused register is sent.
  EXPECT_EQ(text(run("throw new Error('Unsupported store command');")), "!Error: Unsupported store command");
  // The class of the error is lost: a RangeError reads "Error: deep", just as a TypeError thrown
  // while the bundle loads reads "Error: at load" below.
  EXPECT_EQ(text(run("function inner() { throw new RangeError('deep'); } inner();")), "!Error: deep");

  // Thrown values that are not errors are printed as JSON after a fixed text, with a newline at
  // the end: the string keeps its quotes and the number has none.
  EXPECT_EQ(text(run("throw 'boom';")), "!Exception generated by quickjs: \"boom\"\n");
  EXPECT_EQ(text(run("throw 42;")), "!Exception generated by quickjs: 42\n");
  // This object has a stack but no message, so nothing follows "Error:", and the stack text is
  // left out here too.
  EXPECT_EQ(text(run("throw { stack: 'at nowhere' };")), "!Error:");
  EXPECT_EQ(text(run_bundle("throw new TypeError('at load');")), "!Error: at load");
  // What serialize returns must already be a string. A number is not converted, and undefined is
  // refused in the next case.
  EXPECT_EQ(text(run_bundle("var VorthaneStoreDomain = { serialize: () => 5, dispatch: async () => 1 };")),
            "!Error converting from js 'int' into type 'string'");
  EXPECT_EQ(text(run_bundle("var VorthaneStoreDomain = { serialize: () => undefined, dispatch: async () => 1 };")),
            "!Error converting from js 'undefined' into type 'string'");
  // The promise has nothing left that could resolve it, so the run ends with its own message,
  // distinct from the "interrupted" of a script that runs past its deadline.
  EXPECT_EQ(text(run("await new Promise(() => {});")), "!Error: Store operation did not settle");
  // The request reaches dispatch as command and positional arguments.
  EXPECT_EQ(text(run("return [command, args];")), R"(["test.run",[1,"two"]])");
  // Checks through the reclaim that none of the failed runs above kept a reference to the
  // transaction.
  take_back();
}

TEST_F(Runtime, LimitsEndTheScriptWhateverItCatches) {
  DomainRunLimits quick;
  // Short enough to keep the endless loops from slowing the test, yet long enough for the third
  // case to finish its insert before its loop starts.
  quick.deadline = std::chrono::milliseconds(300);
  struct Case {
    const char* body;
    const char* text;
  };
  // The scripts try to turn the limit into a normal result through catch, finally or code after
  // the loop, and none of these may take effect. The last two fill memory in different ways, with
  // ordinary arrays and with typed buffers of 1 << 20 bytes, and both must hit the memory limit.
  const Case cases[] = {
      {"try { for (;;) {} } catch (e) { return 'caught'; }", "Error: interrupted"},
      {"try { for (;;) {} } finally { return 'finally'; }", "Error: interrupted"},
      {"await __storeSql(\"INSERT INTO t (k) VALUES ('before')\", '[]', false); await 0; "
       "try { for (;;) {} } catch (e) {} return 'after';",
       "Error: interrupted"},
      {"const keep = []; try { for (;;) keep.push(new Array(4096).fill(1.5)); } catch (e) { return 'caught'; }",
       "Error: out of memory"},
      {"const keep = []; for (;;) keep.push(new Uint8Array(1 << 20).fill(7));", "Error: out of memory"},
  };
  for (const Case& c : cases) {
    // Only the endless loops get the short deadline. The memory cases run under the default
    // limits, so that 300 milliseconds cannot end them with "interrupted" before memory runs out.
    // The string_view makes the comparison one of text and not of pointers.
    auto r = run(c.body, std::string_view(c.text) == "Error: interrupted" ? quick : DomainRunLimits{});
    EXPECT_EQ(text(r), std::string("!") + c.text) << c.body;
  }
  // The engine is gone with its references; nothing the script wrote is committed.
  StoreTransaction tx = take_back();
  EXPECT_TRUE(tx.rollback());
  // The 'before' row had been written when its script was interrupted, and it goes with the
  // rollback.
  EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM t"), 0);
}

TEST_F(Runtime, NothingSurvivesFromOneRunToTheNext) {
  // Leaves one mark on the global object and one on the bundle's own object; the next run must see
  // neither, which requires a new engine and a newly evaluated bundle.
  EXPECT_EQ(text(run("globalThis.leftOver = 1; VorthaneStoreDomain.extra = 2; return typeof leftOver;")), "\"number\"");
  EXPECT_EQ(text(run("return [typeof leftOver, typeof VorthaneStoreDomain.extra];")), R"(["undefined","undefined"])");
  // The context is parsed afresh for every run, as __storeContext.
  EXPECT_EQ(text(run("return [typeof __contextJson, __storeContext.permissions];")), R"(["string",[]])");
}

TEST_F(Runtime, IdentifiersAreNewTimeOrderedUuids) {
  auto r = run("return [__storeUid(), __storeUid(), __storeUid()];");
  ASSERT_TRUE(r) << r.error().message;
  json ids = json::parse(*r);
  // The 7 is the version digit, and the [89ab] position holds the variant bits of a standard UUID.
  // regex_match needs the whole string to fit, so extra characters fail.
  std::regex v7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id.get<std::string>(), v7)) << id;
  // Lowercase hex of fixed width sorts as text in the order of its value. The three calls can fall
  // within one millisecond, so the ids must also ascend when their timestamps are equal.
  EXPECT_LT(ids[0].get<std::string>(), ids[1].get<std::string>());
  EXPECT_LT(ids[1].get<std::string>(), ids[2].get<std::string>());
}

TEST_F(Runtime, StatementsStartedTogetherRunOneAfterAnother) {
  // The map starts all three inserts before the first await. Row ids are given out in the order
  // the inserts run, so reading by id gives "a,b,c" only if they ran in the order they were
  // started.
  auto r = run(R"js(
    const writes = ['a', 'b', 'c'].map((k) => __storeSql('INSERT INTO t (k) VALUES ($1)', JSON.stringify([k]), false));
    await Promise.all(writes);
    return JSON.parse(await __storeSql('SELECT group_concat(k) AS ks FROM (SELECT k FROM t ORDER BY id)', '[]', true));)js");
  EXPECT_EQ(text(r), R"([{"ks":"a,b,c"}])");
}

}  // namespace

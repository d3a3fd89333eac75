// Terminal identity on a real migrated database: first start, restart,
// another PC, an unreadable machine id, the code rules, and a failing
// statement that leaves everything as it was.
#include <gtest/gtest.h>

#include <regex>

#include "common/settings_rows.hpp"
#include "common/sqlite.hpp"
#include "migrations/migrations.hpp"
#include "support/temp_dir.hpp"
#include "sync_client/terminal_identity.hpp"

using namespace vpos;

namespace {

// Calls ensure_terminal_identity on a migrated database and checks the three settings it keeps,
// terminal_id, terminal_hardware_uid and terminal_code, together with the origin of stored sync
// events. Db gives a test its own database file, and its helpers throw on failed setup and read
// single values back. The migrated database starts with the id legacy, an empty fingerprint and
// the code 0, which is the state a first start replaces. Tests then vary the machine id or the
// stored rows and call the function again.
struct Db {
  // Comes before db, so the connection is destroyed before its directory is removed.
  vpos::testing::TempDir dir;
  SqliteDb db;
  Db() {
    db = std::move(*sqlite_open(dir / "pos.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    if (auto m = run_migrations(db.get()); !m) throw std::runtime_error(m.error().message);
  }
  void exec(const std::string& sql) {
    if (auto r = sqlite_exec(db.get(), sql); !r) throw std::runtime_error(r.error().message);
  }
  std::string setting(const char* key) { return setting_text(db.get(), key).value().value_or("<none>"); }
  std::string one(const std::string& sql) { return sqlite_query_text(db.get(), sql)->value_or("<null>"); }
};

// The fixed 7 is the UUID version and [89ab] its variant. Upper-case digits do not match.
const std::regex kUuidV7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

}  // namespace

// Refuses reads of the settings table by queries, and nothing else: the
// writes of the identity still go through.
int refuse_settings_queries(void* selecting, int action, const char* a, const char*, const char*, const char*) {
  // SQLite calls the authorizer several times while it prepares one statement, so the kind of
  // statement has to be remembered between calls.
  bool& in_select = *static_cast<bool*>(selecting);
  if (action == SQLITE_SELECT) in_select = true;
  // An UPDATE or DELETE also reports the columns it reads. Clearing the flag lets those reads
  // pass.
  if (action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE) in_select = false;
  // The action is tested before the name because SQLITE_SELECT passes null for it, and a
  // string_view must not be built from null. For SQLITE_READ it is the table's name. SQLITE_DENY
  // makes preparing the statement fail.
  return in_select && action == SQLITE_READ && std::string_view(a) == "settings" ? SQLITE_DENY : SQLITE_OK;
}

// A register whose identity cannot be read keeps it: the failure is reported,
// never taken for a first start that draws a new id.
TEST(TerminalIdentity, UnreadableIdentityIsAFailureAndKeepsTheId) {
  Db d;
  ASSERT_TRUE(ensure_terminal_identity(d.db.get(), "machine-one"));
  const std::string id = d.setting("terminal_id");
  bool in_select = false;
  sqlite3_set_authorizer(d.db.get(), refuse_settings_queries, &in_select);
  auto r = ensure_terminal_identity(d.db.get(), "machine-one");
  // Must come off before the id is checked, as d.setting itself selects from settings and would be
  // refused too.
  sqlite3_set_authorizer(d.db.get(), nullptr, nullptr);
  ASSERT_FALSE(r);
  // rfind from position 0 matches at the start alone, so this is a prefix test.
  EXPECT_EQ(r.error().message.rfind("Read terminal identity: ", 0), 0u) << r.error().message;
  EXPECT_EQ(d.setting("terminal_id"), id);
}

TEST(TerminalIdentity, FirstStartRestartAndAnotherPc) {
  Db d;
  d.exec(
      "INSERT INTO lan_sync_events(event_id, origin_terminal_id, entity, record_id, op, payload, created_at) "
      "VALUES ('e1', 'legacy', 'sale', 'r', 'upsert', '{}', 't')");
  ASSERT_TRUE(ensure_terminal_identity(d.db.get(), "machine-one"));
  std::string id = d.setting("terminal_id");
  EXPECT_TRUE(std::regex_match(id, kUuidV7)) << id;
  // The stored value is the fingerprint of the machine id and not the id itself.
  EXPECT_EQ(d.setting("terminal_hardware_uid"), machine_fingerprint("machine-one"));
  EXPECT_EQ(machine_fingerprint("machine-one").size(), 64u);
  EXPECT_EQ(d.setting("terminal_code"), "1");
  // Events recorded under legacy before the first start are taken over by the new id.
  EXPECT_EQ(d.one("SELECT origin_terminal_id FROM lan_sync_events WHERE event_id = 'e1'"), id);

  // Restart on the same PC: nothing changes.
  d.exec("UPDATE settings SET value = '12' WHERE key = 'terminal_code'");
  ASSERT_TRUE(ensure_terminal_identity(d.db.get(), "machine-one"));
  EXPECT_EQ(d.setting("terminal_id"), id);
  EXPECT_EQ(d.setting("terminal_code"), "12");

  // Another PC: a new id, old rows keep theirs, the code stays.
  ASSERT_TRUE(ensure_terminal_identity(d.db.get(), "machine-two"));
  std::string moved = d.setting("terminal_id");
  EXPECT_NE(moved, id);
  // The event now carries a real id and not legacy, so it stays with the terminal that made it.
  EXPECT_EQ(d.one("SELECT origin_terminal_id FROM lan_sync_events WHERE event_id = 'e1'"), id);
  EXPECT_EQ(d.setting("terminal_code"), "12");

  // No machine id: the fingerprint becomes empty and the id is kept from now on.
  ASSERT_TRUE(ensure_terminal_identity(d.db.get(), ""));
  EXPECT_EQ(d.setting("terminal_id"), moved);
  EXPECT_EQ(d.setting("terminal_hardware_uid"), "");
  // Both the stored fingerprint and the machine id are empty now. A first start also finds an
  // empty fingerprint, but there the id is still legacy; here the id must survive.
  ASSERT_TRUE(ensure_terminal_identity(d.db.get(), ""));
  EXPECT_EQ(d.setting("terminal_id"), moved);
}

TEST(TerminalIdentity, IdsThatAreReplacedWithoutRetagging) {
  struct Case {
    const char* name;
    const char* setup;
  };
  for (Case c : {Case{"empty id", "UPDATE settings SET value = '' WHERE key = 'terminal_id'"},
                 Case{"no hardware row", "DELETE FROM settings WHERE key = 'terminal_hardware_uid'"}}) {
    Db d;
    // Replaces legacy by a real id first, so neither case looks like a first start.
    d.exec("UPDATE settings SET value = '0190aaaa-0000-7000-8000-000000000001' WHERE key = 'terminal_id'");
    d.exec(c.setup);
    d.exec(
        "INSERT INTO lan_sync_events(event_id, origin_terminal_id, entity, record_id, op, payload, created_at) "
        "VALUES ('e1', 'legacy', 'sale', 'r', 'upsert', '{}', 't')");
    ASSERT_TRUE(ensure_terminal_identity(d.db.get(), "m"));
    EXPECT_NE(d.setting("terminal_id"), "0190aaaa-0000-7000-8000-000000000001") << c.name;
    // Re-tagging happens when the id being replaced is legacy itself. Here it was empty or a real
    // id, so the event keeps its origin.
    EXPECT_EQ(d.one("SELECT origin_terminal_id FROM lan_sync_events"), "legacy") << c.name;
  }
}

TEST(TerminalIdentity, TerminalCodeRule) {
  struct Case {
    const char* stored;  // nullptr: no row
    const char* after;
  };
  // A positive whole number that fits 64 signed bits is kept exactly as written, so +5 keeps its
  // sign. Zero, negatives, spaces, trailing letters and an empty value become 1, and so does
  // 9223372036854775808, one above the largest value. A missing row is created with 1.
  for (Case c : {Case{"12", "12"}, Case{"+5", "+5"}, Case{"0", "1"}, Case{"-3", "1"}, Case{" 7", "1"}, Case{"7a", "1"},
                 Case{"", "1"}, Case{"9223372036854775807", "9223372036854775807"}, Case{"9223372036854775808", "1"},
                 Case{nullptr, "1"}}) {
    Db d;
    if (c.stored) d.exec(std::string("UPDATE settings SET value = '") + c.stored + "' WHERE key = 'terminal_code'");
    else d.exec("DELETE FROM settings WHERE key = 'terminal_code'");
    ASSERT_TRUE(ensure_terminal_identity(d.db.get(), "m"));
    EXPECT_EQ(d.setting("terminal_code"), c.after) << (c.stored ? c.stored : "<none>");
  }
}

TEST(TerminalIdentity, AFailingStatementLeavesEverythingAsItWas) {
  Db d;
  d.exec(
      "INSERT INTO lan_sync_events(event_id, origin_terminal_id, entity, record_id, op, payload, created_at) "
      "VALUES ('e1', 'legacy', 'sale', 'r', 'upsert', '{}', 't')");
  // The last re-tagging statement fails.
  d.exec("CREATE TRIGGER refuse BEFORE UPDATE ON lan_sync_events BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = ensure_terminal_identity(d.db.get(), "m");
  ASSERT_FALSE(r);
  // The text after the colon is SQLite's own message, here the one raised by the trigger.
  EXPECT_EQ(r.error().message, "Assign legacy sync events to terminal: refused");
  // These reads use the same connection, which would see its own uncommitted changes, so the old
  // values prove a rollback.
  EXPECT_EQ(d.setting("terminal_id"), "legacy");
  EXPECT_EQ(d.setting("terminal_hardware_uid"), "");
  EXPECT_EQ(d.setting("terminal_code"), "0");
  EXPECT_EQ(d.one("SELECT origin_terminal_id FROM lan_sync_events"), "legacy");
  // Nonzero means no transaction is open, so the failed call did not leave one behind for the next
  // statement.
  EXPECT_TRUE(sqlite3_get_autocommit(d.db.get()));
}

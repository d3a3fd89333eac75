// The native command table against the documented list of commands, and the
// dispatcher's decoding and answers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "db_crypto/role_files.hpp"
#include "lib/desktop.hpp"
#include "admin_api/remote_config.hpp"
#include "lib/lan_sync_runtime.hpp"
#include "common/ids.hpp"
#include "sales/writer_fixture.hpp"
#include "support/https_server.hpp"
#include "lib/ipc_dispatch.hpp"
#include "db_crypto/startup_warning.hpp"
#include "diagnostics/spool.hpp"
#include "frontend_transaction/frontend_transaction.hpp"
#include "shell/restart.hpp"
#include "store_client/register_client.hpp"
#include "lib/setup_states.hpp"
#include "shell/runtime.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vpos {
namespace {

// Sends commands through ipc_dispatch as the page would and checks the command table, argument
// decoding, the thread that answers and the effects on files, locks and LAN sync. The helper
// dispatch wraps one call in an Invocation whose responder fulfils a promise, then waits for the
// answer. The fixtures build on one another: Dispatch registers the states, StoreStatus adds role
// files and SaleDispatch a seeded database with a signed-in employee. A global environment moves
// the home, working directory and service address before the tests run. Because that home is
// shared by the whole run, fixtures and tests remove the files that would disturb them.
struct ExpectedCommand {
  const char* name;
  CommandKind kind;
  std::vector<ArgSpec> args;
};

// Names, kinds and argument keys exactly as the UI relies on them.
const std::vector<ExpectedCommand> kExpected = {
    {"get_db_path", CommandKind::Inline, {}},
    {"begin_transaction", CommandKind::Async, {{"sessionToken", ArgShape::OptionalText}}},
    {"transaction_execute", CommandKind::Async, {{"request", ArgShape::Object}}},
    {"transaction_select", CommandKind::Async, {{"request", ArgShape::Object}}},
    {"commit_transaction", CommandKind::Async, {{"token", ArgShape::Text}}},
    {"rollback_transaction", CommandKind::Async, {{"token", ArgShape::Text}}},
    {"get_startup_warning", CommandKind::Inline, {}},
    {"reencrypt_db", CommandKind::Async, {}},
    {"export_sales_xlsx", CommandKind::Inline, {{"path", ArgShape::Text}, {"rows", ArgShape::Array}}},
    {"export_purchases_xlsx", CommandKind::Inline, {{"path", ArgShape::Text}, {"rows", ArgShape::Array}}},
    {"commit_sale", CommandKind::WritePath, {{"input", ArgShape::Object}, {"sessionToken", ArgShape::Text}}},
    {"get_receipt_print_plan", CommandKind::Inline, {{"dataJson", ArgShape::Text}}},
    // Asynchronous here, unlike the other printer command: a printer that
    // does not answer must not freeze the window.
    {"print_receipt",
     CommandKind::Async,
     {{"target", ArgShape::Text}, {"dataJson", ArgShape::Text}, {"kickDrawer", ArgShape::OptionalBoolean}}},
    {"kick_cash_drawer", CommandKind::Async, {{"target", ArgShape::Text}}},
    {"import_products_csv", CommandKind::Async, {{"path", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"export_products_csv", CommandKind::Async, {{"path", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"preview_products_csv", CommandKind::Async, {{"path", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"preview_invoice_file", CommandKind::Async, {{"path", ArgShape::Text}}},
    {"import_products_csv_with_undo", CommandKind::Async, {{"path", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"undo_products_csv_import",
     CommandKind::Async,
     {{"snapshotId", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"revoke_data_access", CommandKind::Async, {}},
    {"hash_pin", CommandKind::Async, {{"pin", ArgShape::Text}, {"forEmployee", ArgShape::OptionalText}}},
    {"authenticate_pin", CommandKind::Async, {{"pin", ArgShape::Text}}},
    {"pos_forgot_pin", CommandKind::Async, {{"email", ArgShape::Text}}},
    {"pos_verify_pin_reset", CommandKind::Async, {{"email", ArgShape::Text}, {"otp", ArgShape::Text}}},
    {"pos_reset_admin_pin", CommandKind::Async, {{"resetToken", ArgShape::Text}, {"newPin", ArgShape::Text}}},
    {"store_setup_status", CommandKind::Inline, {}},
    {"store_setup_main", CommandKind::Async, {{"password", ArgShape::Text}, {"sessionToken", ArgShape::OptionalText}}},
    {"store_setup_restart", CommandKind::Inline, {}},
    {"store_setup_retry", CommandKind::Async, {}},
    {"store_snapshot_status", CommandKind::Async, {}},
    {"store_setup_join", CommandKind::Async, {{"endpoint", ArgShape::Text}, {"name", ArgShape::Text}}},
    {"store_setup_join_status", CommandKind::Async, {}},
    {"store_setup_cancel_join", CommandKind::Async, {}},
    {"store_setup_discover", CommandKind::Async, {}},
    {"store_pair_admin", CommandKind::Async, {{"action", ArgShape::Text}, {"args", ArgShape::Object}}},
    {"store_register_status", CommandKind::Async, {}},
    {"store_register_boot", CommandKind::Async, {}},
    {"store_register_login", CommandKind::Async, {{"pin", ArgShape::Text}}},
    {"store_register_logout", CommandKind::Async, {}},
    {"store_register_public", CommandKind::Async, {{"action", ArgShape::Text}, {"args", ArgShape::Object}}},
    {"store_register_command",
     CommandKind::Async,
     {{"command", ArgShape::Text}, {"args", ArgShape::Array}, {"durable", ArgShape::Boolean}}},
    {"store_register_enroll",
     CommandKind::Async,
     {{"name", ArgShape::Text}, {"endpoint", ArgShape::Text}, {"destination", ArgShape::Text}}},
    {"sync_now", CommandKind::Async, {}},
    {"get_sync_status", CommandKind::Async, {}},
    {"create_invite", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"pair_peer",
     CommandKind::Async,
     {{"endpoint", ArgShape::Text}, {"pairingCode", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"sync_lan_now", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"get_status", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"get_discovered_peers", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"open_pairing_window", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"request_pairing", CommandKind::Async, {{"peerTerminalId", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"get_pairing_status", CommandKind::Async, {{"requestId", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"get_active_pairing_request", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"get_pairing_progress", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"get_pending_pairings", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"approve_pairing", CommandKind::Async, {{"requestId", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"deny_pairing", CommandKind::Async, {{"requestId", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"restore_database",
     CommandKind::Async,
     {{"source", ArgShape::Text},
      {"passphrase", ArgShape::OptionalText},
      {"locale", ArgShape::OptionalText},
      {"sessionToken", ArgShape::OptionalText}}},
    {"inspect_database_backup", CommandKind::Async, {{"source", ArgShape::Text}}},
    {"backup_database",
     CommandKind::Async,
     {{"destination", ArgShape::Text},
      {"passphrase", ArgShape::OptionalText},
      {"recoveryMode", ArgShape::OptionalText},
      {"sessionToken", ArgShape::Text}}},
    {"get_auto_backup_status", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"connect_auto_backup_account", CommandKind::Async, {{"locale", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"configure_auto_backup",
     CommandKind::Async,
     {{"destination", ArgShape::Text},
      {"intervalHours", ArgShape::Integer},
      {"passphrase", ArgShape::OptionalText},
      {"sessionToken", ArgShape::Text}}},
    {"disable_auto_backup", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"run_auto_backup_now", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"cloud_backup_now", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"list_cloud_backups", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"restore_cloud_backup",
     CommandKind::Async,
     {{"backupId", ArgShape::Text}, {"locale", ArgShape::OptionalText}, {"sessionToken", ArgShape::Text}}},
    {"fetch_feature_flags_cmd", CommandKind::Async, {{"product", ArgShape::Text}}},
    {"fetch_announcements_cmd", CommandKind::Async, {{"product", ArgShape::Text}}},
    {"check_kill_switch_cmd", CommandKind::Async, {{"product", ArgShape::Text}, {"version", ArgShape::Text}}},
    {"send_heartbeat_cmd",
     CommandKind::Async,
     {{"product", ArgShape::Text},
      {"version", ArgShape::Text},
      {"os", ArgShape::Text},
      {"osVersion", ArgShape::OptionalText},
      {"deviceHash", ArgShape::Text}}},
    {"report_crash_cmd", CommandKind::Async, {{"errorType", ArgShape::Text}, {"errorMessage", ArgShape::Text}}},
    {"get_monitoring_consent", CommandKind::Inline, {}},
    {"set_monitoring_consent", CommandKind::Async, {{"enabled", ArgShape::Boolean}, {"sessionToken", ArgShape::Text}}},
};

// Commands run for real here: keep them off the user's data directory and
// off the network.
class PrivateEnvironment : public ::testing::Environment {
 public:
  // gtest calls this once, ahead of the first test. The settings belong to the whole process, so a
  // test that changes one has to put it back for those that follow.
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    // Printer targets that are not tcp:// are file paths: keep them here.
    std::filesystem::current_path(home_.path());
    // Loopback addresses keep the requests of commands under test on this machine; the heartbeat
    // test swaps the second one for its own server and sets it back.
    setenv("VORTHANE_API_URL", "https://127.0.0.1:1", 1);
    setenv("VORTHANE_TEST_API_URL", "https://127.0.0.1:1", 1);
  }

 private:
  // Created with the environment object and kept as long as that object, so the paths handed out
  // in SetUp stay valid throughout the tests.
  testing::TempDir home_;
};
// The initialiser runs before main, which matters because gtest needs its environments registered
// before RUN_ALL_TESTS. gtest owns the object, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateEnvironment);

// The field answered separates a timeout from a refusal: both leave ok false, but a timed-out
// Answer keeps answered false as well. Tests that expect a failure therefore check answered too
// where a missing reply could pass for one.
struct Answer {
  bool ok = false;
  std::string payload;
  bool answered = false;
};

// Runs one invocation through ipc_dispatch and waits for its answer.
std::pair<bool, Answer> dispatch(StateRegistry& states, const std::string& command, json args) {
  // Shared with the responder's callback, so an answer that arrives after the wait below has given
  // up still finds a live promise. A promise local to this call would be gone by then.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  shell::Invocation inv;
  inv.command = command;
  inv.args = std::move(args);
  inv.responder = std::make_shared<shell::Responder>([promise](bool ok, std::string payload) {
    promise->set_value(Answer{ok, std::move(payload), true});
  });
  bool known = ipc_dispatch(states, inv);
  // Drops this function's hold on the responder; from here it lives as long as the dispatcher
  // keeps it.
  inv.responder.reset();
  // A name outside the table gets no reply, so waiting for one would just use up the full time
  // limit.
  if (!known) return {false, {}};
  // The limit turns a command that hangs into a failed check instead of a stalled run: the caller
  // receives known as true with an Answer that was not answered.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {true, {}};
  return {true, future.get()};
}

// Gives a value of the right shape but of no particular meaning, so a command gets past decoding
// and may still fail on its own terms. The optional shapes use null, which has to count as no
// value.
json good_value(ArgShape s) {
  switch (s) {
    case ArgShape::Text: return "x";
    case ArgShape::OptionalText: return nullptr;
    case ArgShape::Boolean: return true;
    case ArgShape::OptionalBoolean: return nullptr;
    case ArgShape::Integer: return 24;
    case ArgShape::Array: return json::array();
    case ArgShape::Object: return json::object();
  }
  return nullptr;
}

// Gives a value that decoding has to reject. The choices are near misses: 1.5 is a number but not
// an integer, "true" is text and not a boolean, and array and object stand in for each other. An
// optional shape shares the wrong value of its required form, because optional permits absence,
// not another type.
json bad_value(ArgShape s) {
  switch (s) {
    case ArgShape::Text:
    case ArgShape::OptionalText: return 5;
    case ArgShape::Boolean:
    case ArgShape::OptionalBoolean: return "true";
    case ArgShape::Integer: return 1.5;
    case ArgShape::Array: return json::object();
    case ArgShape::Object: return json::array();
  }
  return nullptr;
}

// Builds a complete argument object for one command. The additional key belongs to no command, so
// each test that uses this also shows that unknown keys do no harm.
json full_args(const ExpectedCommand& c) {
  json a = json::object();
  for (const ArgSpec& s : c.args) a[s.key] = good_value(s.shape);
  a["unrelatedExtraKey"] = "ignored";
  return a;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first so that the states added below join a registry that already has its initial set.
    // Registering a type a second time would keep the earlier object.
    register_initial_states(states, "secret");
    // The diagnostics state start-up adds, in the private home.
    states.manage(build_desktop_diagnostics_runtime(std::filesystem::path(std::getenv("HOME")) / "data"));
    // The register client start-up adds; empty on a PC that is not a register.
    states.emplace<RegisterClient>();
    // The setup lock start-up adds.
    states.emplace<PairingLock>();
  }
  // gtest builds a new fixture object for each test, so a warning, session or failure set in one
  // test does not carry over to the next through the registry. Files on disk do carry over.
  StateRegistry states;
};

// Compares the two lists position by position, so a command that moves within the table fails here
// even if its definition is unchanged. A new command needs its row in kExpected at the same index.
TEST_F(Dispatch, TableMatchesTheDocumentedCommands) {
  const auto& table = command_table();
  // An assert rather than an expectation, since the loop uses the table's index on kExpected and
  // would run past its end if the sizes differed.
  ASSERT_EQ(table.size(), kExpected.size());
  std::set<std::string> names;
  int inline_count = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CommandSpec& got = table[i];
    const ExpectedCommand& want = kExpected[i];
    // Compares the characters; plain equality on two const char pointers would compare addresses.
    EXPECT_STREQ(got.name, want.name);
    EXPECT_EQ(got.kind, want.kind) << want.name;
    // Stops the test before the inner loop indexes got.args with the expected count.
    ASSERT_EQ(got.args.size(), want.args.size()) << want.name;
    for (std::size_t k = 0; k < want.args.size(); ++k) {
      EXPECT_STREQ(got.args[k].key, want.args[k].key) << want.name;
      EXPECT_EQ(got.args[k].shape, want.args[k].shape) << want.name << "." << want.args[k].key;
    }
    names.insert(got.name);
    if (got.kind == CommandKind::Inline) ++inline_count;
  }
  // A set drops repeated names, so a table with one name entered twice would give a size one below
  // the number of rows.
  EXPECT_EQ(names.size(), kExpected.size()) << "every name once";
  // Eight answer on the window thread; inspecting a backup reads a file that
  // may lie on a slow stick, and hashing a PIN first compares it with the
  // other employees' PINs under DbLock, so both run on the worker pool.
  EXPECT_EQ(inline_count, 8);
}

// PIN recovery reads and writes the local database under DbLock, and the
// reset ends the session and wakes LAN sync.
TEST_F(Dispatch, PinRecoveryRowsTakeTheStatesTheyUse) {
  // Collects the parameter names of the states a command declares. Being a set, the result ignores
  // their order, and an undeclared or surplus state shows up as a difference. The name has to be
  // in the table, because the result of find_command is used without a check.
  auto params = [](const char* name) {
    std::set<std::string> out;
    for (const StateSpec& s : find_command(name)->states) out.insert(s.param);
    return out;
  };
  using Set = std::set<std::string>;
  EXPECT_EQ(params("pos_forgot_pin"), (Set{"client", "dbLock"}));
  EXPECT_EQ(params("pos_verify_pin_reset"), (Set{"client", "dbLock"}));
  EXPECT_EQ(params("pos_reset_admin_pin"), (Set{"client", "dataAccess", "dbLock", "lanRuntime"}));
}

TEST_F(Dispatch, EveryNameResolvesAndAnswersWithExtraKeysIgnored) {
  for (const ExpectedCommand& c : kExpected) {
    // Real handlers run here with placeholder arguments, so either outcome is accepted as long as
    // an answer arrives. Success or failure is judged for table rows without a handler.
    auto [known, answer] = dispatch(states, c.name, full_args(c));
    ASSERT_TRUE(known) << c.name;
    ASSERT_TRUE(answer.answered) << c.name;
    const CommandSpec* spec = find_command(c.name);
    // A row may exist with no handler behind it. Such a command is still known to the dispatcher
    // and has to answer with this fixed text rather than stay silent.
    if (!spec->handler) {
      EXPECT_FALSE(answer.ok) << c.name;
      EXPECT_EQ(answer.payload, std::string(c.name) + " is not available in this build");
    }
  }
}

TEST_F(Dispatch, UnknownNamesAndOtherCaseAreNotInTheTable) {
  // Lookup is by exact name: an empty name, other letter case, a trailing space and the camel-case
  // spelling all have to miss. Being unknown is reported through the return value of ipc_dispatch,
  // not through a reply.
  for (const char* name : {"", "GET_STARTUP_WARNING", "Hash_pin", "hash_pin ", "hashPin", "no_such_command"}) {
    auto [known, answer] = dispatch(states, name, json::object());
    EXPECT_FALSE(known) << name;
  }
}

// Takes each argument of each command in turn, first leaving it out and then giving it the wrong
// type. The other arguments stay valid, so the error can be about nothing but the one under test.
TEST_F(Dispatch, MissingAndMistypedArgumentsAreRefusedBeforeTheCommandRuns) {
  for (const ExpectedCommand& c : kExpected) {
    for (const ArgSpec& a : c.args) {
      json args = full_args(c);
      args.erase(a.key);
      auto [known, missing] = dispatch(states, c.name, args);
      // A missing optional key is no decoding error, so the command goes on to its handler and its
      // outcome is left open. The reply has a known text just for rows without a handler.
      if (a.shape == ArgShape::OptionalText || a.shape == ArgShape::OptionalBoolean) {
        // Absent means none.
        if (find_command(c.name)->handler == nullptr) {
          EXPECT_EQ(missing.payload, std::string(c.name) + " is not available in this build");
        }
      } else {
        EXPECT_FALSE(missing.ok);
        EXPECT_EQ(missing.payload, std::string("Invalid argument ") + a.key + " for command " + c.name +
                                       ": the command needs the key " + a.key);
      }
      // Starts again from the full set, because the key was erased for the first half of the
      // check.
      args = full_args(c);
      args[a.key] = bad_value(a.shape);
      auto [known2, wrong] = dispatch(states, c.name, args);
      EXPECT_FALSE(wrong.ok);
      // Checks the fixed beginning; what follows "expected" varies with the shape and with the
      // type that was found. Complete messages are compared in the next test.
      EXPECT_TRUE(wrong.payload.starts_with(std::string("Invalid argument ") + a.key + " for command " + c.name +
                                            ": expected "))
          << wrong.payload;
    }
  }
}

TEST_F(Dispatch, DecodesInDeclarationOrderAndStopsAtTheFirstFailure) {
  // Both keys wrong: the first declared one is reported.
  auto [known, a] = dispatch(states, "pair_peer", json{{"endpoint", 1}, {"pairingCode", 2}});
  EXPECT_EQ(a.payload, "Invalid argument endpoint for command pair_peer: expected text, found an integer");
  // The destination is valid, so decoding moves on to the second declared key. The text "24" is
  // refused there: digits in a string are not converted to an integer.
  auto [k2, b] = dispatch(states, "configure_auto_backup",
                          json{{"destination", "/media/usb"}, {"intervalHours", "24"}, {"sessionToken", "t"}});
  EXPECT_EQ(b.payload,
            "Invalid argument intervalHours for command configure_auto_backup: expected an integer, found text");
  // A non-object argument value has none of the keys.
  auto [k3, c] = dispatch(states, "rollback_transaction", json::array({"t"}));
  EXPECT_EQ(c.payload, "Invalid argument token for command rollback_transaction: the command needs the key token");
}

TEST_F(Dispatch, StartupWarningRoundTrip) {
  auto [known, none] = dispatch(states, "get_startup_warning", json::object());
  EXPECT_TRUE(none.ok);
  // The reply is JSON text, so having no warning is the word null and not an empty payload.
  EXPECT_EQ(none.payload, "null");
  // Changes the registered object itself. The second call must read the state afresh, and its
  // reply is the same text in JSON quotes.
  states.try_get<StartupWarning>()->set("Recovery required");
  auto [k2, text] = dispatch(states, "get_startup_warning", json::object());
  EXPECT_TRUE(text.ok);
  EXPECT_EQ(text.payload, "\"Recovery required\"");
}

TEST(DispatchState, MissingStateIsRefusedWithItsParameterAndCommand) {
  // The command is in the table, so it counts as known; the refusal concerns the state it needs.
  // The message names the parameter and not the C++ type.
  StateRegistry empty;
  auto [known, a] = dispatch(empty, "get_startup_warning", json::object());
  EXPECT_TRUE(known);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload,
            "Command get_startup_warning cannot run: the state for its parameter startupWarning is not registered");
}

// Tells the two kinds apart by the thread that runs the responder. An inline command answers on
// the calling thread before ipc_dispatch returns, while an asynchronous one must answer on a
// different thread.
TEST(DispatchKinds, InlineAnswersBeforeReturningAsyncAnswersOnTheWorkerPool) {
  StateRegistry states;
  register_initial_states(states, "");
  std::thread::id answered_on;
  bool answered_before_return = false;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // The callback captures the locals by reference, so the test has to see each answer before it
  // ends. It writes them under the mutex because the second answer comes from another thread.
  auto make = [&](const char* name) {
    shell::Invocation inv;
    inv.command = name;
    inv.args = json::object();
    inv.responder = std::make_shared<shell::Responder>([&](bool, std::string) {
      std::lock_guard lock(m);
      answered_on = std::this_thread::get_id();
      done = true;
      cv.notify_all();
    });
    return inv;
  };
  auto inl = make("get_startup_warning");
  ipc_dispatch(states, inl);
  // Read straight after the call with no waiting, which is the point of the check: an answer that
  // came later would leave done false here.
  answered_before_return = done;
  EXPECT_TRUE(answered_before_return);
  EXPECT_TRUE(answered_on == std::this_thread::get_id());

  // Cleared before the second call, otherwise the flag left by the inline answer would end the
  // wait at once and the old thread id would be compared.
  done = false;
  auto async = make("sync_now");
  ipc_dispatch(states, async);
  async.responder.reset();
  std::unique_lock lock(m);
  // The predicate covers an answer that arrives before the wait begins; a bare wait would miss
  // that notification. The lock is still held when answered_on is read below.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
  EXPECT_FALSE(answered_on == std::this_thread::get_id());
}

// Reads the whole file in binary mode so that printer and workbook bytes compare exactly. A file
// that cannot be opened yields an empty string, so callers that need content have to check for it.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(Dispatch, PrintReceiptLetsTheCallerDecideTheDrawer) {
  // The length is given because the sequence contains a NUL byte; built from the pointer alone,
  // the string would end there and match far more output.
  const std::string kPulse("\x1b\x70\x00\x19\xfa", 5);
  // Builds the same receipt for each case apart from the payment method's text, so a difference in
  // the drawer pulse comes from that text or from kickDrawer.
  auto receipt = [](const char* method) {
    return json{{"store_name", "Shop"},
                {"receipt_no", 5},
                {"cashier", "Mona"},
                {"items", json::array({{{"title", "Tea"}, {"qty_text", "1"}, {"line_total_minor", 1500}}})},
                {"subtotal_minor", 1500},
                {"discount_minor", 0},
                {"tax_minor", 0},
                {"total_minor", 1500},
                {"payments", json::array({{{"method_text", method}, {"amount_minor", 1500}}})}}
        .dump();
  };
  struct Case {
    const char* name;
    const char* method;
    std::optional<json> kick;  // absent when none
    bool pulse;
  };
  // Without an instruction, the payment method decides: Cash pulses and Card does not. A null
  // counts as no instruction. An explicit true or false overrides the method, so a cash reprint
  // with false stays quiet and a card sale with true opens the drawer.
  const Case cases[] = {
      {"cash, not said", "Cash", std::nullopt, true}, {"cash, null", "Cash", json(nullptr), true},
      {"cash, reprint", "Cash", json(false), false},  {"card, not said", "Card", std::nullopt, false},
      {"card, asked", "Card", json(true), true},
  };
  for (const Case& c : cases) {
    const auto target = std::filesystem::current_path() / "printer-out.bin";
    // Removes the previous case's output, so that the bytes checked below can have come from this
    // print alone.
    std::filesystem::remove(target);
    json args{{"target", target.string()}, {"dataJson", receipt(c.method)}};
    // Leaves the key out altogether when kick is empty; json(nullptr) is a value, so that case
    // sends the key with null.
    if (c.kick) args["kickDrawer"] = *c.kick;
    auto [known, answer] = dispatch(states, "print_receipt", args);
    ASSERT_TRUE(answer.ok) << c.name << ": " << answer.payload;
    EXPECT_EQ(answer.payload, "null");
    const std::string bytes = file_text(target);
    // Without this, a case that expects no pulse would pass on an empty or missing file.
    ASSERT_FALSE(bytes.empty()) << c.name;
    EXPECT_EQ(bytes.find(kPulse) != std::string::npos, c.pulse) << c.name;
  }
}

// The printer commands hand the data directory to the transport: no target
// the page gives can reach the database, and the answer says so.
TEST_F(Dispatch, PrinterTargetsNeverReachTheDatabase) {
  auto dir = application_data_dir();
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir);
  // A recognisable block of 2048 equal bytes stands in for the database. It need not be valid,
  // because the check at the end compares the content byte for byte.
  const std::string database(2048, 'D');
  std::ofstream(*dir / "pos.db", std::ios::binary) << database;
  const auto link = std::filesystem::path(std::getenv("HOME")) / "printer";
  std::filesystem::create_symlink(*dir / "pos.db", link);
  // The explicit length keeps the NUL and the "x" after it. A C file call would stop at the NUL
  // and open pos.db, although the full string names something else.
  const std::string nul_target = (*dir / "pos.db").string() + std::string("\0x", 2);
  const std::string receipt =
      json{{"store_name", "Shop"},
           {"receipt_no", 5},
           {"cashier", "Mona"},
           {"items", json::array({{{"title", "Tea"}, {"qty_text", "1"}, {"line_total_minor", 1500}}})},
           {"subtotal_minor", 1500},
           {"discount_minor", 0},
           {"tax_minor", 0},
           {"total_minor", 1500},
           {"payments", json::array({{{"method_text", "Cash"}, {"amount_minor", 1500}}})}}
          .dump();
  // Four ways to name the database: relative, absolute, through a symbolic link and with an
  // embedded NUL. Both printer commands get the same arguments; kick_cash_drawer has no dataJson
  // and ignores it.
  for (const std::string& target : {std::string("pos.db"), (*dir / "pos.db").string(), link.string(), nul_target}) {
    for (const char* command : {"kick_cash_drawer", "print_receipt"}) {
      auto [known, answer] = dispatch(states, command, {{"target", target}, {"dataJson", receipt}});
      ASSERT_TRUE(answer.answered) << command << " " << target;
      EXPECT_FALSE(answer.ok) << command << " " << target;
      // Compares the common beginning, since the reason after it depends on which of the targets
      // was refused.
      EXPECT_TRUE(answer.payload.starts_with("Printer write: The file path ")) << answer.payload;
    }
  }
  EXPECT_EQ(file_text(*dir / "pos.db"), database);
}

// Exports and imports take their file from the page as well. At run time the
// working directory is the data directory, so a relative name, like a link
// or a NUL, could have let an export replace the database: each is refused
// before anything is written or read, and a link at an export's own name is
// replaced by the file, not written through.
TEST_F(Dispatch, ExportAndImportPathsNeverReachTheDatabase) {
  namespace fs = std::filesystem;
  auto dir = application_data_dir();
  ASSERT_TRUE(dir);
  fs::create_directories(*dir);
  const std::string database(2048, 'D');
  std::ofstream(*dir / "pos.db", std::ios::binary) << database;
  const fs::path home = std::getenv("HOME");
  fs::create_directory_symlink(*dir, home / "exports");       // a folder that leads into the data
  fs::create_symlink(*dir / "pos.db", home / "report.xlsx");  // a link at an export's name
  const std::string inside = "The file path lies inside the application's data directory";
  // Pairs each path with the reason expected for it. The last path also begins inside the data
  // directory, yet the NUL is what must be reported, so that check has to come ahead of the
  // location check. Its ending after the NUL looks like an ordinary CSV name.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"pos.db", "The file path must be absolute"},
      {(*dir / "pos.db").string(), inside},
      {(home / "exports" / "pos.db").string(), inside},
      {(*dir / "pos.db").string() + std::string("\0.csv", 5), "The file path contains a NUL byte"},
  };
  // The text before the reason tells which operation was refused. Combined with the four paths
  // above, the six commands make 24 refusals.
  const struct {
    const char* name;
    const char* step;
  } commands[] = {
      {"export_sales_xlsx", "Excel export failed: "}, {"export_purchases_xlsx", "Excel export failed: "},
      {"export_products_csv", "Create CSV: "},        {"preview_products_csv", "Open CSV: "},
      {"import_products_csv", "Open CSV: "},          {"import_products_csv_with_undo", "Open CSV: "},
  };
  const auto cwd = fs::current_path();
  // Makes the relative name "pos.db" point at the real database, as it would at run time. The
  // previous directory is restored after the loop, because other tests place their printer output
  // relative to it.
  fs::current_path(*dir);
  for (const auto& c : cases) {
    for (const auto& command : commands) {
      auto [known, answer] =
          dispatch(states, command.name, {{"path", c.path}, {"rows", json::array()}, {"sessionToken", "none"}});
      ASSERT_TRUE(answer.answered) << command.name << " " << c.path;
      EXPECT_FALSE(answer.ok) << command.name << " " << c.path;
      // The token "none" belongs to no session, and still the path error is the answer: for the
      // commands that take a token, the path is checked before the session.
      EXPECT_EQ(answer.payload, command.step + c.error) << command.name << " " << c.path;
    }
  }
  fs::current_path(cwd);
  EXPECT_EQ(file_text(*dir / "pos.db"), database);

  // The link at report.xlsx leads to the database. Afterwards the name must hold a regular file
  // that starts with "PK", the ZIP signature of an xlsx workbook, while the database keeps its
  // bytes.
  auto [known, answer] =
      dispatch(states, "export_sales_xlsx", {{"path", (home / "report.xlsx").string()}, {"rows", json::array()}});
  ASSERT_TRUE(answer.ok) << answer.payload;
  EXPECT_FALSE(fs::is_symlink(home / "report.xlsx"));
  EXPECT_TRUE(file_text(home / "report.xlsx").starts_with("PK"));
  EXPECT_EQ(file_text(*dir / "pos.db"), database);
}

// A workbook export without a path is told so, not that "" is not absolute.
TEST_F(Dispatch, AWorkbookExportToABlankPathIsRefusedAsRequired) {
  for (const char* command : {"export_sales_xlsx", "export_purchases_xlsx"}) {
    // Spaces, tabs and line breaks count as blank, so these paths have to get the same answer as
    // an empty one and not the message about absolute paths.
    for (const std::string path : {"", "   ", " \t\n"}) {
      auto [known, answer] = dispatch(states, command, {{"path", path}, {"rows", json::array()}});
      ASSERT_TRUE(answer.answered) << command << " [" << path << "]";
      EXPECT_FALSE(answer.ok) << command << " [" << path << "]";
      EXPECT_EQ(answer.payload, "Export path is required") << command << " [" << path << "]";
    }
  }
}

TEST(DispatchReply, OrderedRepliesKeepTheirMemberOrderOthersAreSerialisedAsBefore) {
  StateRegistry states;
  // Calls run_command with a hand-made CommandSpec, so the name lookup is left out and a reply can
  // be tested without a real command. The responder's prefix "ok " or "fail " puts the outcome and
  // the payload into one string.
  auto run = [&](CommandHandlerFn handler) {
    CommandSpec spec{"ordered_probe", CommandKind::Inline, {}, {}, std::move(handler)};
    std::string got;
    shell::Responder responder([&](bool ok, std::string payload) { got = (ok ? "ok " : "fail ") + payload; });
    run_command(spec, states, json::object(), responder);
    return got;
  };
  // The members are added in an order that is not alphabetical. A plain json object would sort
  // them as changeGiven, receiptNo, saleId, so the expected text holds only if the ordered type is
  // kept up to the final serialisation.
  EXPECT_EQ(run([](Call&) -> Result<CommandReply> {
              nlohmann::ordered_json v = nlohmann::ordered_json::object();
              v["saleId"] = "s";
              v["receiptNo"] = 7;
              v["changeGiven"] = 0;
              return v;
            }),
            R"(ok {"saleId":"s","receiptNo":7,"changeGiven":0})");
  // Plain json sorts its keys, so "a" comes before "b" despite being given second. The byte 0xFF
  // is not valid UTF-8 and has to come out as the replacement character, EF BF BD; the library's
  // default dump would throw on it.
  EXPECT_EQ(run([](Call&) -> Result<json> {
              return json{{"b", 1}, {"a", "\xff"}};
            }),
            "ok {\"a\":\"\xEF\xBF\xBD\",\"b\":1}");
  EXPECT_EQ(run([](Call&) -> Result<json> { return fail("No"); }), "fail No");
}

TEST(DispatchLan, CommittedTransactionsWakeTheLanSyncLoopOnce) {
  StateRegistry states;
  register_initial_states(states, "");
  auto* lan = states.try_get<LanSyncRuntime>();
  ASSERT_NE(lan, nullptr);
  // Taken once beforehand to show that registration leaves no wake-up pending, so the true result
  // below must come from the hook.
  EXPECT_FALSE(take_lan_sync_wakeup(*lan));
  // Registering the initial states has to connect this hook to the LAN state in the same registry;
  // an empty one would mean that commits could not wake the loop.
  auto& hook = states.try_get<FrontendTransactionState>()->notify_lan_sync;
  ASSERT_TRUE(hook);
  hook();
  hook();  // two changes before the loop looks collapse into one round
  EXPECT_TRUE(take_lan_sync_wakeup(*lan));
  // Taking a wake-up also clears it, so two calls of the hook give one true and then false.
  EXPECT_FALSE(take_lan_sync_wakeup(*lan));
}

// The role files of the private data directory, put in place for one case.
class StoreStatus : public Dispatch {
 protected:
  // The base set-up has to run first, since it fills the registry that the store states are added
  // to. The role files are cleared as well, because the home is shared and an earlier test may
  // have left a pos.db there.
  void SetUp() override {
    Dispatch::SetUp();
    states.emplace<StoreSetupRuntime>();
    states.emplace<RegisterClient>();
    dir = *application_data_dir();
    std::filesystem::create_directories(dir);
    clear();
  }
  void TearDown() override { clear(); }
  // Called before and after each test and between table rows. Removing a file that does not exist
  // is no error here, so it does not matter which of the names are present.
  void clear() {
    for (const char* f : {"store-main.json", "store-register.enc", "store-join.enc", "pos.db"})
      std::filesystem::remove(dir / f);
  }
  // Writes a single "x", enough for a test that looks at presence. It is not a valid encrypted
  // file, so a command that tries to open the contents has to fail.
  void touch(const char* f) { std::ofstream(dir / f) << "x"; }
  std::filesystem::path dir;
};

TEST_F(StoreStatus, SetupStatusFollowsTheRoleFiles) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    std::optional<std::string> failure;
    const char* reply;
  };
  // The same failure text has different effects: on a standalone PC it is reported while required
  // stays false, but on a main PC it makes required true. A pos.db does not count as finished
  // setup once store-main.json exists. In the last row the register file takes precedence, so the
  // join file is not opened and its unreadable content causes no error.
  const Case cases[] = {
      {"fresh PC", {}, std::nullopt, R"({"required":true,"main":false,"pendingJoin":null,"error":null})"},
      {"standalone PC", {"pos.db"}, std::nullopt, R"({"required":false,"main":false,"pendingJoin":null,"error":null})"},
      {"standalone PC, stray failure",
       {"pos.db"},
       "setup_x",
       R"({"required":false,"main":false,"pendingJoin":null,"error":"setup_x"})"},
      {"main PC not joined",
       {"store-main.json", "pos.db"},
       std::nullopt,
       R"({"required":true,"main":true,"pendingJoin":null,"error":null})"},
      {"main PC set up",
       {"store-main.json", "store-register.enc"},
       std::nullopt,
       R"({"required":false,"main":true,"pendingJoin":null,"error":null})"},
      {"main PC whose service failed",
       {"store-main.json", "store-register.enc"},
       "setup_server_start_failed",
       R"({"required":true,"main":true,"pendingJoin":null,"error":"setup_server_start_failed"})"},
      {"register with a stale join file",
       {"store-register.enc", "store-join.enc"},
       std::nullopt,
       R"({"required":false,"main":false,"pendingJoin":null,"error":null})"},
  };
  for (const Case& c : cases) {
    clear();
    for (const char* f : c.files) touch(f);
    // Assigned for each row, including the empty value, so a failure from one row does not reach
    // the next.
    states.try_get<StoreSetupRuntime>()->failure = c.failure;
    auto [known, answer] = dispatch(states, "store_setup_status", json::object());
    EXPECT_TRUE(answer.ok) << c.name << ": " << answer.payload;
    EXPECT_EQ(answer.payload, c.reply) << c.name;
  }
  // A join file that cannot be opened fails the status with its text rather
  // than being shown as no join.
  clear();
  states.try_get<StoreSetupRuntime>()->failure.reset();
  // The same file that was harmless beside store-register.enc is now the only role file, so its
  // content has to be read.
  touch("store-join.enc");
  auto [known, pending] = dispatch(states, "store_setup_status", json::object());
  EXPECT_FALSE(pending.ok);
  EXPECT_EQ(pending.payload, "Invalid encrypted file");
}

// A main PC's backups are its store's snapshot sets: the Data tab shows their
// folder and the time of the newest complete set (a set without its manifest,
// or a stray file, does not count).
TEST_F(StoreStatus, SnapshotStatusNamesTheFolderAndTheNewestCompleteSet) {
  auto status = [&] { return dispatch(states, "store_snapshot_status", json::object()).second; };
  EXPECT_EQ(status().payload, "null") << "not a main PC";
  touch("store-main.json");
  const std::filesystem::path folder = dir / "backups";
  // Taken from the JSON library, quotes included, so that characters in the path that need
  // escaping match the reply.
  const std::string quoted = json(folder.string()).dump();
  EXPECT_EQ(status().payload, R"({"folder":)" + quoted + R"(,"sets":0,"lastAt":null})") << "no folder yet";

  std::filesystem::create_directories(folder);
  const std::string uuid = "0190f3a2-1111-7abc-8def-0123456789ab";
  auto put = [&](const std::string& name) { std::ofstream(folder / name) << "x"; };
  // A complete set is a .db.enc file and a .db.snapshot.json manifest with the same stem. The stem
  // carries the time: 20260302-101500 has to come back as 2026-03-02T10:15:00.000Z.
  put("vorthane-store-20260301-090000-" + uuid + ".db.enc");
  put("vorthane-store-20260301-090000-" + uuid + ".db.snapshot.json");
  put("vorthane-store-20260302-101500-" + uuid + ".db.enc");
  put("vorthane-store-20260302-101500-" + uuid + ".db.snapshot.json");
  put("vorthane-store-20260303-120000-" + uuid + ".db.enc");  // unfinished: no manifest
  put("notes.txt");
  auto answer = status();
  EXPECT_TRUE(answer.ok);
  // Three .db.enc files are present but two sets are counted. The third has the latest time in its
  // name, so lastAt would show 3 March if unfinished sets were taken into account.
  EXPECT_EQ(answer.payload, R"({"folder":)" + quoted + R"(,"sets":2,"lastAt":"2026-03-02T10:15:00.000Z"})");
  // The fixture's clear handles single role files and not this folder, which would otherwise stay
  // in the shared home.
  std::filesystem::remove_all(folder);
}

TEST_F(StoreStatus, RegisterStatusComesFromTheConnectionLoadedAtStart) {
  // A register file written after start-up does not make this run a register.
  touch("store-register.enc");
  auto [known, standalone] = dispatch(states, "store_register_status", json::object());
  EXPECT_TRUE(standalone.ok);
  EXPECT_EQ(standalone.payload, R"({"mode":"standalone"})");
  // Set directly on the state, as the loaded connection would be. The values are positional; the
  // first two come back as storeId and registerId, and the run of 64 "e" characters is easy to
  // search for in a reply.
  states.try_get<RegisterClient>()->connection =
      RegisterConnection{"store-1", "reg-7", "dev-7", std::string(64, 'e'), "pem", "127.0.0.1:43200"};
  auto [k2, reg] = dispatch(states, "store_register_status", json::object());
  EXPECT_TRUE(reg.ok);
  EXPECT_EQ(reg.payload, R"({"mode":"register","storeId":"store-1","registerId":"reg-7","main":false})");
  // The mode follows the connection held in memory, whereas main follows the role file at the time
  // of the call: adding the file changes the next reply without a new start.
  touch("store-main.json");
  auto [k3, main] = dispatch(states, "store_register_status", json::object());
  EXPECT_EQ(main.payload, R"({"mode":"register","storeId":"store-1","registerId":"reg-7","main":true})");
  // The credential is the register's secret: no reply carries it.
  EXPECT_EQ(main.payload.find(std::string(64, 'e')), std::string::npos);
}

TEST_F(StoreStatus, RestartOnlyOnceARoleIsChosen) {
  auto [known, early] = dispatch(states, "store_setup_restart", json::object());
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.payload, "Setup is not complete");
  // The request is read through a free function and not from the registry, so the fixture does not
  // reset it. This check relies on no earlier test in the same process having asked for a restart.
  EXPECT_FALSE(shell::app_restart_requested());
  touch("store-main.json");
  auto [k2, done] = dispatch(states, "store_setup_restart", json::object());
  EXPECT_TRUE(done.ok) << done.payload;
  EXPECT_EQ(done.payload, "null");
  EXPECT_TRUE(shell::app_restart_requested());
}

// Gives the secret both as the registered state and as the page's deviceHash, so passing on either
// one unchanged would put it in the request body.
TEST(DispatchHeartbeat, SendsADigestOfTheDataProtectionSecretNeverTheSecret) {
  const std::string secret = "4cb7d04abad56ca6aa223a462e6f9b1d";
  testing::HttpsServer server;
  server.on("POST", "/api/telemetry/heartbeat", testing::HttpReply::json(200, "{}"));
  // Sends the command to the local server and lets the client accept that server's certificate.
  // Both settings are put back right after the call, ahead of the checks, so a failed assert
  // cannot leave them behind for other tests.
  setenv("VORTHANE_TEST_API_URL", server.base_url().c_str(), 1);
  setenv("VORTHANE_TEST_CA_FILE", server.ca_file().c_str(), 1);
  StateRegistry states;
  register_initial_states(states, secret);
  auto [known, answer] = dispatch(states, "send_heartbeat_cmd",
                                  json{{"product", "vorthanepos"},
                                       {"version", "1.6.0"},
                                       {"os", "linux"},
                                       {"osVersion", nullptr},
                                       {"deviceHash", secret}});
  setenv("VORTHANE_TEST_API_URL", "https://127.0.0.1:1", 1);
  unsetenv("VORTHANE_TEST_CA_FILE");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, "null");
  auto seen = server.requests();
  // Exactly one request is expected, and the assert also protects the access to seen[0] below.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0].body).at("device_hash"), heartbeat_device_hash(secret));
  // Two different inputs must give different digests, which rules out a match against a constant.
  EXPECT_NE(heartbeat_device_hash(secret), heartbeat_device_hash(""));
  // Searches the whole body and not just device_hash, so the secret cannot slip out in another
  // field.
  EXPECT_EQ(seen[0].body.find(secret), std::string::npos);
}

// A real sale through the dispatcher, on a standalone PC's own pos.db.
// More calls wait for DbLock than the worker pool has threads, all behind the
// page's open transaction: its statement and its commit still run, and once
// it has ended every waiting call is answered.
TEST_F(Dispatch, TheOpenTransactionEndsWhileMoreCallsThanThreadsWaitForItsLock) {
  const auto dir = *application_data_dir();
  std::filesystem::create_directories(dir);
  // SQLite keeps its write-ahead log and shared memory in files beside the database. All three go
  // together, so that no log from an earlier test remains next to the new pos.db.
  for (const char* f : {"pos.db", "pos.db-wal", "pos.db-shm"}) std::filesystem::remove(dir / f);
  // The temporary database object lives to the end of this statement, long enough for seeding, and
  // is gone before the transaction begins.
  testing::seed_shop(testing::open_test_db(dir / "pos.db").get());

  auto [known, begun] = dispatch(states, "begin_transaction", {{"sessionToken", nullptr}});
  ASSERT_TRUE(begun.ok) << begun.payload;
  // The payload is a JSON string; parsing it removes the quotes, which would otherwise become part
  // of the token.
  const std::string token = json::parse(begun.payload).get<std::string>();
  auto& lock = *states.try_get<DbLock>();
  auto& tx = *states.try_get<FrontendTransactionState>();

  // Eight calls more than there are pool threads, so some are still without a thread when all the
  // threads are taken.
  const int queued = shell::kBlockingPoolThreads + 8;
  std::atomic<int> answered{0};
  for (int i = 0; i < queued; ++i) {
    shell::Invocation inv;
    inv.command = "get_sync_status";
    inv.args = json::object();
    inv.responder = std::make_shared<shell::Responder>([&answered](bool, std::string) { ++answered; });
    ASSERT_TRUE(ipc_dispatch(states, inv));
  }
  // The count is the number of threads and not of calls, because the eight calls left over have no
  // thread to wait on the lock with. Without this step the statement below could run while a
  // thread was still free and would prove nothing.
  ASSERT_TRUE(testing::eventually([&] { return lock.waiting() == std::size_t(shell::kBlockingPoolThreads); }));

  // This command and the commit are asynchronous too, yet they must be answered while the pool's
  // threads are blocked. If they had to queue behind the waiting calls, neither side could go on.
  auto [k1, inserted] = dispatch(states, "transaction_execute",
                                 {{"request",
                                   {{"token", token},
                                    {"query", "INSERT INTO settings (key, value) VALUES ('queued', 'x')"},
                                    {"values", json::array()}}}});
  auto [k2, committed] = dispatch(states, "commit_transaction", {{"token", token}});
  // Whatever happened, the lock is free again before the waiting calls are
  // counted, so a failure here ends the test instead of hanging it.
  if (!committed.ok) (void)rollback_transaction(tx, token);
  EXPECT_TRUE(inserted.answered && inserted.ok) << inserted.payload;
  EXPECT_TRUE(committed.answered && committed.ok) << committed.payload;
  // Also keeps the test alive until the callbacks have run, as they count into a local variable by
  // reference.
  EXPECT_TRUE(testing::eventually([&] { return answered.load() == queued; }));
  SqliteDb db = testing::open_test_db(dir / "pos.db");
  // Opens the file separately to see what was really stored: one row after a successful commit,
  // none after a rollback.
  EXPECT_EQ(sqlite_query_int(db.get(), "SELECT COUNT(*) FROM settings WHERE key = 'queued'")->value_or(0),
            committed.ok ? 1 : 0);
}

// The page's input for a cash sale of two teas (product p1), paid with 2000.
json two_teas(const std::string& sale_id) {
  // The amounts have to agree with each other: 2000 thousandths at a unit price of 500 make a line
  // total of 1000, which is also the subtotal, total and payment amount. With 2000 tendered, the
  // change is 1000, the figure the sale tests expect.
  return {{"saleId", sale_id},
          {"shiftId", "shift-1"},
          {"employeeId", "emp-1"},
          {"lines", json::array({{{"productId", "p1"},
                                  {"titleSnapshot", "Tea"},
                                  {"qtyMilli", 2000},
                                  {"unitPrice", 500},
                                  {"unitCost", 250},
                                  {"lineDiscount", 0},
                                  {"taxRateBp", 0},
                                  {"taxAmount", 0},
                                  {"lineTotal", 1000},
                                  {"isWeightLine", false}}})},
          {"totals", {{"subtotal", 1000}, {"discountTotal", 0}, {"taxTotal", 0}, {"total", 1000}}},
          {"payments", json::array({{{"method", "cash"}, {"amount", 1000}, {"tendered", 2000}}})}};
}

// A standalone PC's pos.db with the shop, product p1 and emp-1 signed in.
class SaleDispatch : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    dir = *application_data_dir();
    std::filesystem::create_directories(dir);
    remove_db();
    {
      // The inner block ends the set-up's database object before the test starts, leaving the
      // commands to open the file themselves.
      SqliteDb db = testing::open_test_db(dir / "pos.db");
      testing::seed_shop(db.get());
      testing::add_product(db.get(), "p1", 10000);
    }
    // The third value is the token a sale has to send as sessionToken, and the first matches the
    // employeeId in two_teas. Setting the session directly avoids a sign-in by PIN.
    states.try_get<DataAccessGrant>()->session = SessionIdentity{"emp-1", "admin", "token-emp-1"};
  }
  void TearDown() override {
    states.try_get<DataAccessGrant>()->session.reset();
    remove_db();
  }
  void remove_db() {
    for (const char* f : {"pos.db", "pos.db-wal", "pos.db-shm"}) std::filesystem::remove(dir / f);
  }
  std::filesystem::path dir;
};

TEST_F(SaleDispatch, CommitSaleRepliesInTheWritersOrderAndWakesLanSync) {
  auto* lan = states.try_get<LanSyncRuntime>();
  const std::string sale_id = new_record_id();
  const json input = two_teas(sale_id);

  // Sends the very sale that succeeds below, with just the token changed, so the refusal can be
  // put down to the session.
  auto [k1, refused] = dispatch(states, "commit_sale", json{{"input", input}, {"sessionToken", "someone-else"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(take_lan_sync_wakeup(*lan)) << "nothing committed, nothing to sync";

  auto [k2, sold] = dispatch(states, "commit_sale", json{{"input", input}, {"sessionToken", "token-emp-1"}});
  ASSERT_TRUE(sold.ok) << sold.payload;
  // The receipt number is 1, so the refused attempt has not used one up. The change is 2000
  // tendered less 1000 due.
  EXPECT_EQ(sold.payload, R"({"saleId":")" + sale_id + R"(","receiptNo":1,"changeGiven":1000})");
  EXPECT_TRUE(take_lan_sync_wakeup(*lan));
}

// Sales sent while an earlier one waits for DbLock queue on the write path's
// one thread and are written in the order the page sent them; exit's wait
// for the write path returns only once every queued sale has been answered.
TEST_F(SaleDispatch, SalesRunInTurnOnOneThreadAndExitWaitsForTheQueuedOnes) {
  // Hides the outer Answer within this test and adds the thread that ran the responder, which the
  // order and thread checks need.
  struct Answer {
    bool ok;
    std::string payload;
    std::thread::id thread;
  };
  std::mutex m;
  std::vector<std::pair<int, Answer>> answers;
  auto& lock = *states.try_get<DbLock>();
  // Held in an optional so that the lock can be released at a chosen point by reset and not at the
  // end of the test.
  std::optional<DbLock::Guard> held(lock.write());
  constexpr int kSales = 4;
  std::vector<std::string> ids;
  for (int i = 0; i < kSales; ++i) {
    ids.push_back(new_record_id());
    shell::Invocation inv;
    inv.command = "commit_sale";
    inv.args = json{{"input", two_teas(ids.back())}, {"sessionToken", "token-emp-1"}};
    // The index is captured by value, because the loop variable has moved on by the time an answer
    // comes. The mutex guards answers against the exit thread and the test's own reads.
    inv.responder = std::make_shared<shell::Responder>([&m, &answers, i](bool ok, std::string payload) {
      std::lock_guard l(m);
      answers.push_back({i, Answer{ok, std::move(payload), std::this_thread::get_id()}});
    });
    ASSERT_TRUE(ipc_dispatch(states, inv));
  }
  // Waits for at least one, not for all four: the sales share one thread, so while the first waits
  // for the lock the others are still in the queue and do not show in the count.
  ASSERT_TRUE(testing::eventually([&] { return lock.waiting() >= 1; }));

  std::atomic<bool> exit_waited{false};
  std::size_t answered_when_exit_went_on = 0;
  std::thread exit_path([&] {
    shell::wait_write_path_idle();
    std::lock_guard l(m);
    // Records how many sales had been answered at the moment the wait returned; a count below four
    // would mean that exit overtook a queued sale.
    answered_when_exit_went_on = answers.size();
    exit_waited = true;
  });
  EXPECT_FALSE(exit_waited.load()) << "exit went on while a sale was still queued";
  held.reset();
  // Joining comes before the plain variable answered_when_exit_went_on is read, which makes that
  // read safe without the mutex.
  exit_path.join();

  EXPECT_EQ(answered_when_exit_went_on, std::size_t(kSales));
  ASSERT_EQ(answers.size(), std::size_t(kSales));
  for (int i = 0; i < kSales; ++i) {
    const auto& [sent, a] = answers[i];
    EXPECT_EQ(sent, i) << "answered out of the order sent";
    ASSERT_TRUE(a.ok) << a.payload;
    // Receipt numbers follow the order of sending: the sale at index 2 must have number 3.
    // Together with the saleId this shows that the sales were written in turn and not merely
    // answered in turn.
    EXPECT_EQ(a.payload, R"({"saleId":")" + ids[sent] + R"(","receiptNo":)" + std::to_string(sent + 1) +
                             R"(,"changeGiven":1000})");
    EXPECT_EQ(a.thread, answers[0].second.thread) << "every sale on the write path's one thread";
    EXPECT_NE(a.thread, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace vpos

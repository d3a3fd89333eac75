// The native command table against the documented list of commands, and the
// dispatcher's decoding and answers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "lib/desktop.hpp"
#include "lib/ipc_dispatch.hpp"
#include "db_crypto/startup_warning.hpp"
#include "diagnostics/spool.hpp"
#include "db_transaction/frontend_transaction.hpp"
#include "lib/pending_states.hpp"
#include "shell/runtime.hpp"
#include "support/temp_dir.hpp"

namespace vpos {
namespace {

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
    {"commit_sale", CommandKind::Async, {{"input", ArgShape::Object}, {"sessionToken", ArgShape::Text}}},
    {"get_receipt_print_plan", CommandKind::Inline, {{"dataJson", ArgShape::Text}}},
    {"print_receipt", CommandKind::Inline, {{"target", ArgShape::Text}, {"dataJson", ArgShape::Text}}},
    {"kick_cash_drawer", CommandKind::Inline, {{"target", ArgShape::Text}}},
    {"import_products_csv", CommandKind::Async, {{"path", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"export_products_csv", CommandKind::Async, {{"path", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"preview_products_csv", CommandKind::Async, {{"path", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"preview_invoice_file", CommandKind::Async, {{"path", ArgShape::Text}}},
    {"import_products_csv_with_undo", CommandKind::Async, {{"path", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"undo_products_csv_import", CommandKind::Async, {{"snapshotId", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"revoke_data_access", CommandKind::Async, {}},
    {"hash_pin", CommandKind::Inline, {{"pin", ArgShape::Text}}},
    {"authenticate_pin", CommandKind::Async, {{"pin", ArgShape::Text}}},
    {"pos_forgot_pin", CommandKind::Async, {{"email", ArgShape::Text}}},
    {"pos_verify_pin_reset", CommandKind::Async, {{"email", ArgShape::Text}, {"otp", ArgShape::Text}}},
    {"pos_reset_admin_pin", CommandKind::Async, {{"resetToken", ArgShape::Text}, {"newPin", ArgShape::Text}}},
    {"store_setup_status", CommandKind::Inline, {}},
    {"store_setup_main", CommandKind::Async, {{"password", ArgShape::Text}, {"sessionToken", ArgShape::OptionalText}}},
    {"store_setup_restart", CommandKind::Inline, {}},
    {"store_setup_retry", CommandKind::Async, {}},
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
    {"store_register_command", CommandKind::Async, {{"command", ArgShape::Text}, {"args", ArgShape::Array}, {"durable", ArgShape::Boolean}}},
    {"store_register_enroll", CommandKind::Async, {{"name", ArgShape::Text}, {"endpoint", ArgShape::Text}, {"destination", ArgShape::Text}}},
    {"sync_now", CommandKind::Async, {}},
    {"get_sync_status", CommandKind::Async, {}},
    {"create_invite", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"pair_peer", CommandKind::Async, {{"endpoint", ArgShape::Text}, {"pairingCode", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"sync_lan_now", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"get_status", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"get_discovered_peers", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"open_pairing_window", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"request_pairing", CommandKind::Async, {{"peerTerminalId", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"get_pairing_status", CommandKind::Async, {{"requestId", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"get_active_pairing_request", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"get_pending_pairings", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"approve_pairing", CommandKind::Async, {{"requestId", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"deny_pairing", CommandKind::Async, {{"requestId", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"restore_database", CommandKind::Async, {{"source", ArgShape::Text}, {"passphrase", ArgShape::OptionalText}, {"locale", ArgShape::Text}, {"sessionToken", ArgShape::OptionalText}}},
    {"inspect_database_backup", CommandKind::Inline, {{"source", ArgShape::Text}}},
    {"backup_database", CommandKind::Async, {{"destination", ArgShape::Text}, {"passphrase", ArgShape::OptionalText}, {"recoveryMode", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"get_auto_backup_status", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"connect_auto_backup_account", CommandKind::Async, {{"locale", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"configure_auto_backup", CommandKind::Async, {{"destination", ArgShape::Text}, {"intervalHours", ArgShape::Integer}, {"passphrase", ArgShape::OptionalText}, {"sessionToken", ArgShape::Text}}},
    {"disable_auto_backup", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"run_auto_backup_now", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"cloud_backup_now", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"list_cloud_backups", CommandKind::Async, {{"sessionToken", ArgShape::Text}}},
    {"restore_cloud_backup", CommandKind::Async, {{"backupId", ArgShape::Text}, {"locale", ArgShape::Text}, {"sessionToken", ArgShape::Text}}},
    {"fetch_feature_flags_cmd", CommandKind::Async, {{"product", ArgShape::Text}}},
    {"fetch_announcements_cmd", CommandKind::Async, {{"product", ArgShape::Text}}},
    {"check_kill_switch_cmd", CommandKind::Async, {{"product", ArgShape::Text}, {"version", ArgShape::Text}}},
    {"send_heartbeat_cmd", CommandKind::Async, {{"product", ArgShape::Text}, {"version", ArgShape::Text}, {"os", ArgShape::Text}, {"osVersion", ArgShape::OptionalText}, {"deviceHash", ArgShape::Text}}},
    {"report_crash_cmd", CommandKind::Async, {{"errorType", ArgShape::Text}, {"errorMessage", ArgShape::Text}}},
    {"get_monitoring_consent", CommandKind::Inline, {}},
    {"set_monitoring_consent", CommandKind::Async, {{"enabled", ArgShape::Boolean}, {"sessionToken", ArgShape::Text}}},
};

// Commands run for real here: keep them off the user's data directory and
// off the network.
class PrivateEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    // Printer targets that are not tcp:// are file paths: keep them here.
    std::filesystem::current_path(home_.path());
    setenv("VORTHANE_API_URL", "https://127.0.0.1:1", 1);
    setenv("VORTHANE_TEST_API_URL", "https://127.0.0.1:1", 1);
  }

 private:
  testing::TempDir home_;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateEnvironment);

struct Answer {
  bool ok = false;
  std::string payload;
  bool answered = false;
};

// Runs one invocation through ipc_dispatch and waits for its answer.
std::pair<bool, Answer> dispatch(StateRegistry& states, const std::string& command, json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  shell::Invocation inv;
  inv.command = command;
  inv.args = std::move(args);
  inv.responder = std::make_shared<shell::Responder>([promise](bool ok, std::string payload) {
    promise->set_value(Answer{ok, std::move(payload), true});
  });
  bool known = ipc_dispatch(states, inv);
  inv.responder.reset();
  if (!known) return {false, {}};
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {true, {}};
  return {true, future.get()};
}

json good_value(ArgShape s) {
  switch (s) {
    case ArgShape::Text: return "x";
    case ArgShape::OptionalText: return nullptr;
    case ArgShape::Boolean: return true;
    case ArgShape::Integer: return 24;
    case ArgShape::Array: return json::array();
    case ArgShape::Object: return json::object();
  }
  return nullptr;
}

json bad_value(ArgShape s) {
  switch (s) {
    case ArgShape::Text:
    case ArgShape::OptionalText: return 5;
    case ArgShape::Boolean: return "true";
    case ArgShape::Integer: return 1.5;
    case ArgShape::Array: return json::object();
    case ArgShape::Object: return json::array();
  }
  return nullptr;
}

json full_args(const ExpectedCommand& c) {
  json a = json::object();
  for (const ArgSpec& s : c.args) a[s.key] = good_value(s.shape);
  a["unrelatedExtraKey"] = "ignored";
  return a;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    register_initial_states(states, "secret");
    // The diagnostics state start-up adds, in the private home.
    states.manage(build_desktop_diagnostics_runtime(std::filesystem::path(std::getenv("HOME")) / "data"));
  }
  StateRegistry states;
};

TEST_F(Dispatch, TableMatchesTheDocumentedCommands) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), kExpected.size());
  std::set<std::string> names;
  int inline_count = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CommandSpec& got = table[i];
    const ExpectedCommand& want = kExpected[i];
    EXPECT_STREQ(got.name, want.name);
    EXPECT_EQ(got.kind, want.kind) << want.name;
    ASSERT_EQ(got.args.size(), want.args.size()) << want.name;
    for (std::size_t k = 0; k < want.args.size(); ++k) {
      EXPECT_STREQ(got.args[k].key, want.args[k].key) << want.name;
      EXPECT_EQ(got.args[k].shape, want.args[k].shape) << want.name << "." << want.args[k].key;
    }
    names.insert(got.name);
    if (got.kind == CommandKind::Inline) ++inline_count;
  }
  EXPECT_EQ(names.size(), 74u);
  EXPECT_EQ(inline_count, 12);
}

TEST_F(Dispatch, EveryNameResolvesAndAnswersWithExtraKeysIgnored) {
  for (const ExpectedCommand& c : kExpected) {
    auto [known, answer] = dispatch(states, c.name, full_args(c));
    ASSERT_TRUE(known) << c.name;
    ASSERT_TRUE(answer.answered) << c.name;
    const CommandSpec* spec = find_command(c.name);
    if (!spec->handler) {
      EXPECT_FALSE(answer.ok) << c.name;
      EXPECT_EQ(answer.payload, std::string(c.name) + " is not available in this build");
    }
  }
}

TEST_F(Dispatch, UnknownNamesAndOtherCaseAreNotInTheTable) {
  for (const char* name : {"", "GET_STARTUP_WARNING", "Hash_pin", "hash_pin ", "hashPin", "no_such_command"}) {
    auto [known, answer] = dispatch(states, name, json::object());
    EXPECT_FALSE(known) << name;
  }
}

TEST_F(Dispatch, MissingAndMistypedArgumentsAreRefusedBeforeTheCommandRuns) {
  for (const ExpectedCommand& c : kExpected) {
    for (const ArgSpec& a : c.args) {
      json args = full_args(c);
      args.erase(a.key);
      auto [known, missing] = dispatch(states, c.name, args);
      if (a.shape == ArgShape::OptionalText) {
        // Absent means none.
        if (find_command(c.name)->handler == nullptr)
          EXPECT_EQ(missing.payload, std::string(c.name) + " is not available in this build");
      } else {
        EXPECT_FALSE(missing.ok);
        EXPECT_EQ(missing.payload, std::string("Invalid argument ") + a.key + " for command " + c.name +
                                       ": the command needs the key " + a.key);
      }
      args = full_args(c);
      args[a.key] = bad_value(a.shape);
      auto [known2, wrong] = dispatch(states, c.name, args);
      EXPECT_FALSE(wrong.ok);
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
  EXPECT_EQ(none.payload, "null");
  states.try_get<StartupWarning>()->set("Recovery required");
  auto [k2, text] = dispatch(states, "get_startup_warning", json::object());
  EXPECT_TRUE(text.ok);
  EXPECT_EQ(text.payload, "\"Recovery required\"");
}

TEST(DispatchState, MissingStateIsRefusedWithItsParameterAndCommand) {
  StateRegistry empty;
  auto [known, a] = dispatch(empty, "get_startup_warning", json::object());
  EXPECT_TRUE(known);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload,
            "Command get_startup_warning cannot run: the state for its parameter startupWarning is not registered");
}

TEST(DispatchKinds, InlineAnswersBeforeReturningAsyncAnswersOnTheWorkerPool) {
  StateRegistry states;
  register_initial_states(states, "");
  std::thread::id answered_on;
  bool answered_before_return = false;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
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
  answered_before_return = done;
  EXPECT_TRUE(answered_before_return);
  EXPECT_TRUE(answered_on == std::this_thread::get_id());

  done = false;
  auto async = make("sync_now");
  ipc_dispatch(states, async);
  async.responder.reset();
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; }));
  EXPECT_FALSE(answered_on == std::this_thread::get_id());
}

}  // namespace
}  // namespace vpos

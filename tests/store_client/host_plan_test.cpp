// The main PC's host plan with stand-ins for loginctl, systemctl and pkexec
// and for the local store's /health, over a real installed component.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "db_crypto/crypto.hpp"
#include "package_fixture.hpp"
#include "store_client/host_plan.hpp"
#include "store_service/server/tls.hpp"

namespace vpos {
namespace {

namespace fs = std::filesystem;
using testing::PackageMaker;
using testing::slurp;
using testing::spit;

using Args = std::vector<std::string>;
// Runs plan_main_pc_host against scripted system commands and store replies, and checks which
// commands it gives, in which order, and which files it leaves. HostPlanTest installs a real
// component, then points env.run at commands and env.store_client at health; both answer from a
// queue whose last reply repeats, and both record what they were asked. A test sets script and
// health first, calls the plan, then compares commands.calls, paths and the saved files. Two
// separate tests cover the quoting of unit file values and the running of real commands.
struct Call {
  std::string program;
  Args args;
  bool operator==(const Call&) const = default;
};

// Answers each command from a script (program + first argument -> replies,
// the last one repeated), records every call.
struct Commands {
  std::vector<Call> calls;
  // Keys are the program and its first argument, with a leading --user skipped: systemctl --user
  // daemon-reload is looked up as "systemctl daemon-reload", and the pkexec call as "pkexec
  // /usr/bin/loginctl".
  std::map<std::string, std::deque<Result<std::string>>> script;
  Result<std::string> operator()(const std::string& program, const Args& args) {
    calls.push_back({program, args});
    // The lookup adds an empty queue for an unknown key, so a command without a script succeeds
    // with empty output. --user must be followed by another argument.
    auto& replies = script[program + " " + (args.empty() ? "" : args[0] == "--user" ? args[1] : args[0])];
    if (replies.empty()) return std::string();
    auto r = replies.front();
    // The last reply is never taken out, so one scripted answer serves for any number of calls.
    if (replies.size() > 1) replies.pop_front();
    return r;
  }
};

const std::string kSecret = "host plan test secret";
// The saved connection must build a client, so it carries a real store
// certificate.
const RegisterConnection kMain{
    "store-1", "register-main", "device-1", "c0ffee", generate_store_certificate()->certificate_pem, "127.0.0.1:43200"};

class HostPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir);
    maker.make_valid(work_ / "resources", "store program bytes");
    auto installed = unpack_store_component(work_ / "resources", dir, build_target(), maker.public_key);
    ASSERT_TRUE(installed) << installed.error().message;
    executable = *installed;
    spit(dir / "store-main.json", R"({"version":1,"adopt":false})");
    commands.script["loginctl show-user"] = {std::string("yes\n")};
    env.run = [this](const std::string& p, const Args& a) { return commands(p, a); };
    env.public_key = maker.public_key;
    env.secret = kSecret;
    env.pause = std::chrono::milliseconds(1);
    // Called for each attempt at reaching the store, as the eight clients for eight requests below
    // show. An empty health queue acts as a store that does not answer.
    env.store_client = [this](const RegisterConnection& c) -> Result<StoreGet> {
      clients.push_back(c);
      return StoreGet([this](std::string_view path) -> Result<std::string> {
        paths.emplace_back(path);
        if (health.empty()) return fail("Store connection lost");
        auto r = health.front();
        if (health.size() > 1) health.pop_front();
        return r;
      });
    };
  }

  // Writes the file in the place of the store, sealed with kSecret and not with env.secret;
  // changing env.secret afterwards makes it unreadable to the plan.
  void write_local_register(const RegisterConnection& c = kMain) {
    std::string text = encode_register_connection(c);
    auto sealed = encrypt_with_secret(kSecret, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    spit(dir / "local-register.enc", std::string(sealed->begin(), sealed->end()));
  }

  // Gives nullopt for a missing file, one that does not decrypt and one that does not decode, so a
  // comparison with kMain covers all three.
  std::optional<RegisterConnection> saved_register() {
    if (!fs::exists(dir / "store-register.enc")) return std::nullopt;
    std::string bytes = slurp(dir / "store-register.enc");
    auto plain = decrypt_with_secret(kSecret, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (!plain) return std::nullopt;
    auto c = decode_register_connection(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!c) return std::nullopt;
    return *c;
  }

  // The order matters: link makes the unit known, daemon-reload has systemd read its current text,
  // and enable --now starts it and registers it for later starts.
  std::vector<Call> systemctl_calls() const {
    const std::string unit = (dir / "vorthanepos-store.service").string();
    return {{"systemctl", {"--user", "link", unit}},
            {"systemctl", {"--user", "daemon-reload"}},
            {"systemctl", {"--user", "enable", "--now", "vorthanepos-store.service"}}};
  }
  std::string uid() const { return std::to_string(::getuid()); }
  // Whether a systemd user manager answers; it decides between the unit and
  // the program's own supervisor.
  Call manager_probe() const { return {"systemctl", {"--user", "show", "--property=Version", "--value"}}; }
  Call linger_query() const { return {"loginctl", {"show-user", uid(), "--property=Linger", "--value"}}; }

  testing::TempDir work_;
  // The blank in the name makes the ordinary tests pass through paths that need quoting. dir is
  // declared after work_, because members are initialised in that order.
  fs::path dir = work_.path() / "data dir";
  PackageMaker maker;
  fs::path executable;
  Commands commands;
  HostPlanEnv env;
  std::deque<Result<std::string>> health;
  std::vector<RegisterConnection> clients;
  std::vector<std::string> paths;
};

const std::string kReady = R"({"storeId":"store-1","protocolVersion":1,"ready":true})";

TEST_F(HostPlanTest, FirstStartWritesTheUnitEnablesItAndJoinsTheMainRegister) {
  write_local_register();
  // The store answers only once it is ready for this store.
  health = {fail("Store connection lost"),
            std::string("not json"),
            std::string(R"({"storeId":"store-1","protocolVersion":1,"ready":false})"),
            std::string(R"({"storeId":"store-2","protocolVersion":1,"ready":true})"),
            std::string(R"({"storeId":"store-1","protocolVersion":2,"ready":true})"),
            std::string(R"({"storeId":"store-1","protocolVersion":"1","ready":true})"),
            std::string(R"({"storeId":"store-1","protocolVersion":1,"ready":"true"})"),
            std::string(kReady)};
  auto r = plan_main_pc_host(dir, env);
  ASSERT_TRUE(r) << r.error().message;

  std::vector<Call> expected = {manager_probe(), linger_query()};
  for (auto& c : systemctl_calls()) expected.push_back(c);
  EXPECT_EQ(commands.calls, expected) << "lingering already on: not asked for";
  // The first seven replies each fall short in one point: no answer, no JSON, not ready, another
  // store id, protocol 2, protocol as text, ready as text. The eighth fits, so there are eight
  // requests.
  EXPECT_EQ(paths, std::vector<std::string>(8, "/health"));
  ASSERT_EQ(clients.size(), 8u);
  EXPECT_EQ(clients[0], kMain);
  EXPECT_EQ(saved_register(), kMain);

  EXPECT_EQ(slurp(dir / "vorthanepos-store.service"),
            "[Unit]\nDescription=VorthanePOS Store\nStartLimitIntervalSec=0\n[Service]\nType=simple\n"
            "ExecStart=\"" +
                executable.string() + "\" \"--store-server\" \"--store-data-dir=" + dir.string() +
                "\" \"--store-listen=0.0.0.0:43200\"\n"
                "Restart=always\nRestartSec=5\nTimeoutStopSec=40\nUMask=0077\n[Install]\nWantedBy=default.target\n");

  // A later start: the unit is rewritten, no wait, and the running store
  // goes on as it is.
  const std::string unit = slurp(dir / "vorthanepos-store.service");
  commands.calls.clear();
  // With no reply left, a request would fail as a lost connection, so success shows that the plan
  // did not wait.
  health.clear();
  ASSERT_TRUE(plan_main_pc_host(dir, env));
  EXPECT_EQ(paths.size(), 8u) << "store-register.enc present: no request to the store";
  EXPECT_EQ(slurp(dir / "vorthanepos-store.service"), unit);
  EXPECT_EQ(commands.calls.size(), 5u);

  // After an update the unit names another executable: the store restarts on it.
  spit(dir / "vorthanepos-store.service", "[Service]\nExecStart=/elsewhere/vorthane-store\n");
  commands.calls.clear();
  ASSERT_TRUE(plan_main_pc_host(dir, env));
  EXPECT_EQ(slurp(dir / "vorthanepos-store.service"), unit);
  // The probe, the linger query and the three systemctl calls make 5, as in the start before; the
  // changed unit adds a restart at the end.
  ASSERT_EQ(commands.calls.size(), 6u);
  EXPECT_EQ(commands.calls.back(), (Call{"systemctl", {"--user", "restart", "vorthanepos-store.service"}}));
}

TEST_F(HostPlanTest, AdoptionAndSpecialCharactersInTheExecStartLine) {
  testing::TempDir odd;
  // The directory is named shop "1" 100% $HOME\x: a quote, a percent sign, a dollar sign and a
  // backslash, each with a meaning of its own in a unit file.
  fs::path strange = odd.path() / "shop \"1\" 100% $HOME\\x";
  fs::create_directories(strange);
  ASSERT_TRUE(unpack_store_component(work_ / "resources", strange, build_target(), maker.public_key));
  spit(strange / "store-main.json", R"({"version":1,"adopt":true})");
  spit(strange / "store-register.enc", "joined");
  ASSERT_TRUE(plan_main_pc_host(strange, env));
  std::string unit = slurp(strange / "vorthanepos-store.service");
  const std::string escaped_dir = odd.path().string() + "/shop \\\"1\\\" 100%% $$HOME\\\\x";
  EXPECT_NE(unit.find(" \"--store-data-dir=" + escaped_dir +
                      "\" \"--store-listen=0.0.0.0:43200\" "
                      "\"--store-adopt-local\"\nRestart=always\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("ExecStart=\"" + escaped_dir + "/store-server/"), std::string::npos) << unit;
  // systemctl gets the unit's path as plain text.
  EXPECT_EQ(commands.calls[2].args[2], (strange / "vorthanepos-store.service").string());
}

// The result is quoted even for an empty value. Backslash and quote gain a backslash, % and $ are
// doubled, and line ends become the two characters of their escape, which keeps a value on one
// line of the unit file.
TEST(EscapeSystemdValue, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain /path", "\"plain /path\""},
      {"a\\b", "\"a\\\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"100%", "\"100%%\""},
      {"$HOME ${X}", "\"$$HOME $${X}\""},
      {"line\nfeed\rreturn", "\"line\\nfeed\\rreturn\""},
      // Backslashes are doubled before any escape adds its own.
      {"\\\"", "\"\\\\\\\"\""},
      {"\\n", "\"\\\\n\""},
      {"\\%$", "\"\\\\%%$$\""},
  };
  // For a backslash followed by a quote, the first becomes two characters and the second becomes
  // two, four in all between the outer quotes. Escaping the quote first would get its new
  // backslash doubled too.
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_systemd_value(in), out) << in;
}

TEST_F(HostPlanTest, LingeringIsAskedForDirectlyThenThroughPkexec) {
  // Stands for a joined register, so the plan does not wait for the store and the calls are about
  // lingering and the unit alone.
  spit(dir / "store-register.enc", "joined");
  const Call enable{"loginctl", {"enable-linger", uid()}};
  const Call elevated{"pkexec", {"/usr/bin/loginctl", "enable-linger", uid()}};
  // The three queues script the linger query, the direct request and the pkexec request. An empty
  // failure means that the plan is to succeed.
  struct Case {
    const char* what;
    std::deque<Result<std::string>> queries, enables, pkexec;
    std::vector<Call> calls;
    std::optional<std::string> failure;
  };
  const auto no = fail("setup_startup_unavailable");
  // In the pkexec row the query says no, the direct request fails, pkexec succeeds and the second
  // query says yes. A request that succeeds is not proof enough: the rows with a second no or a
  // failed second query end in failure.
  const std::vector<Case> cases = {
      {"granted directly",
       {std::string("no\n"), std::string("yes")},
       {std::string()},
       {},
       {linger_query(), enable, linger_query()},
       {}},
      {"the query failing counts as not granted",
       {no, std::string(" yes \n")},
       {std::string()},
       {},
       {linger_query(), enable, linger_query()},
       {}},
      {"granted through pkexec",
       {std::string("no"), std::string("yes\n")},
       {no},
       {std::string()},
       {linger_query(), enable, elevated, linger_query()},
       {}},
      {"pkexec refused",
       {std::string("no")},
       {no},
       {no},
       {linger_query(), enable, elevated},
       "setup_startup_unavailable"},
      {"still not granted",
       {std::string("no"), std::string("no")},
       {std::string()},
       {},
       {linger_query(), enable, linger_query()},
       "setup_startup_unavailable"},
      {"the second query failing",
       {std::string("no"), no},
       {std::string()},
       {},
       {linger_query(), enable, linger_query()},
       "setup_startup_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    commands = {};
    commands.script["loginctl show-user"] = c.queries;
    commands.script["loginctl enable-linger"] = c.enables;
    // An empty queue would answer with success, so a pkexec call where none belongs shows up only
    // in the recorded calls.
    commands.script["pkexec /usr/bin/loginctl"] = c.pkexec;
    auto r = plan_main_pc_host(dir, env);
    std::vector<Call> expected = c.calls;
    expected.insert(expected.begin(), manager_probe());
    if (!c.failure) {
      ASSERT_TRUE(r) << r.error().message;
      for (auto& s : systemctl_calls()) expected.push_back(s);
    } else {
      // A refusal of lingering ends the plan before the unit is linked or enabled, so the failing
      // rows expect no systemctl call beyond the probe.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, *c.failure);
    }
    EXPECT_EQ(commands.calls, expected);
  }
}

TEST_F(HostPlanTest, WithoutAUserServiceManagerTheStoreRunsUnderTheProgramsSupervisor) {
  // The failed probe alone sends the plan to env.supervise; loginctl is not asked.
  commands.script["systemctl show"] = {fail("setup_startup_unavailable")};
  std::vector<std::pair<fs::path, std::vector<std::string>>> supervised;
  Result<void> supervise_result;
  env.supervise = [&](const fs::path& d, const fs::path& exe, const std::vector<std::string>& args) -> Result<void> {
    EXPECT_EQ(d, dir);
    supervised.emplace_back(exe, args);
    return supervise_result;
  };
  write_local_register();
  health = {fail("Store connection lost"), std::string(kReady)};
  auto r = plan_main_pc_host(dir, env);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(commands.calls, std::vector<Call>{manager_probe()}) << "no lingering, no systemctl unit calls";
  ASSERT_EQ(supervised.size(), 1u);
  EXPECT_EQ(supervised[0].first, executable);
  EXPECT_EQ(supervised[0].second, store_arguments(dir, false));
  EXPECT_EQ(saved_register(), kMain);
  EXPECT_TRUE(fs::exists(dir / "vorthanepos-store.service")) << "the unit is still written for a later systemd";

  // A later start: supervised again (it finds its supervisor), no wait.
  health.clear();
  ASSERT_TRUE(plan_main_pc_host(dir, env));
  EXPECT_EQ(supervised.size(), 2u);
  // Still the 2 requests of the first plan, since store-register.enc is there by now.
  EXPECT_EQ(paths.size(), 2u);

  // A supervisor that cannot be started ends the plan with its text.
  fs::remove(dir / "store-register.enc");
  supervise_result = fail("setup_startup_unavailable");
  auto failed = plan_main_pc_host(dir, env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "setup_startup_unavailable");
}

TEST_F(HostPlanTest, FailuresEndThePlanWithTheirTexts) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string failure;
  };
  // The two version rows get different texts: 2 is a well-formed version the plan does not
  // support, while 256, one past the largest 8-bit value, counts as invalid like a wrong set of
  // keys.
  const std::vector<Case> cases = {
      {"version 2", [&] { spit(dir / "store-main.json", R"({"version":2,"adopt":false})"); },
       "Unsupported main PC configuration"},
      {"version 256", [&] { spit(dir / "store-main.json", R"({"version":256,"adopt":false})"); },
       "Invalid main PC configuration; preserve store files"},
      {"an extra key", [&] { spit(dir / "store-main.json", R"({"version":1,"adopt":false,"x":1})"); },
       "Invalid main PC configuration; preserve store files"},
      {"a missing key", [&] { spit(dir / "store-main.json", R"({"version":1})"); },
       "Invalid main PC configuration; preserve store files"},
      {"a repeated key", [&] { spit(dir / "store-main.json", R"({"version":1,"adopt":false,"adopt":true})"); },
       "Invalid main PC configuration; preserve store files"},
      {"invalid JSON", [&] { spit(dir / "store-main.json", "{"); },
       "Invalid main PC configuration; preserve store files"},
      {"the component changed", [&] { spit(executable, "changed"); }, "setup_server_not_installed"},
      {"the component of another key", [&] { env.public_key = PackageMaker().public_key; },
       "setup_server_not_installed"},
      {"systemctl failing", [&] { commands.script["systemctl daemon-reload"] = {fail("setup_startup_unavailable")}; },
       "setup_startup_unavailable"},
      {"the store never writing its main register", [] {}, "setup_server_start_failed"},
      {"the client of the main register cannot be built",
       [&] {
         write_local_register();
         env.store_client = [](const RegisterConnection&) -> Result<StoreGet> {
           return fail("Store endpoint must be an IP address and port");
         };
       },
       "Store endpoint must be an IP address and port"},
      {"a main register file of another machine",
       [&] {
         write_local_register();
         // The file was sealed with kSecret, so the plan cannot open it and ends as if the store
         // had not come up.
         env.secret = "another machine";
       },
       "setup_server_start_failed"},
      {"store-register.enc written meanwhile",
       [&] {
         write_local_register();
         health = {std::string(kReady)};
         env.save_connection = [](const fs::path&, const RegisterConnection&) -> Result<void> {
           return fail("Register already configured; preserve its identity");
         };
       },
       "Register already configured; preserve its identity"},
  };
  // Some rows replace the key, the secret or a function; this copy restores them. Its functions
  // still point to this fixture, so they go on recording.
  const HostPlanEnv base = env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env = base;
    commands = {};
    commands.script["loginctl show-user"] = {std::string("yes")};
    clients.clear();
    // One row alters the executable, so the component is installed again where needed; a new
    // install has another directory, and the next line reads the path in force.
    ASSERT_TRUE(unpack_store_component(work_ / "resources", dir, build_target(), maker.public_key));
    executable = *verify_installed_component(dir, build_target(), maker.public_key);
    spit(dir / "store-main.json", R"({"version":1,"adopt":false})");
    // Left over from an earlier row, it would give the plan a register to join where the row
    // expects none.
    fs::remove(dir / "local-register.enc");
    c.arrange();
    auto r = plan_main_pc_host(dir, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.failure);
    EXPECT_FALSE(fs::exists(dir / "store-register.enc"));
    if (c.failure == "Store endpoint must be an IP address and port") {
      EXPECT_EQ(clients.size(), 0u);
    }
  }
  // Without store-main.json: nothing at all.
  testing::TempDir fresh;
  commands = {};
  ASSERT_TRUE(plan_main_pc_host(fresh.path(), env));
  EXPECT_TRUE(commands.calls.empty());
  EXPECT_TRUE(fs::is_empty(fresh.path()));
}

TEST(RunSetupCommand, OutputStatusAndInput) {
  EXPECT_EQ(run_setup_command("sh", {"-c", "echo out; echo err >&2"}).value(), "out\n") << "standard error dropped";
  EXPECT_EQ(run_setup_command("cat", {}).value(), "") << "standard input is empty, not the test's";
  EXPECT_EQ(run_setup_command("printf", {"%s", "say \"$x\" ;"}).value(), "say \"$x\" ;") << "no shell between";
  // Each of these loses its output and gives one and the same error: a nonzero exit status after
  // partial output, death by a signal, the byte 0xFF, which is never valid UTF-8, and a program
  // that does not exist.
  for (const auto& [program, args] : std::vector<std::pair<std::string, Args>>{
           {"sh", {"-c", "echo partial; exit 3"}},
           {"sh", {"-c", "kill -9 $$"}},
           {"sh", {"-c", "printf '\\377'"}},
           {"vorthane-no-such-program", {}},
       }) {
    auto r = run_setup_command(program, args);
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().message, "setup_startup_unavailable");
  }
}

}  // namespace
}  // namespace vpos

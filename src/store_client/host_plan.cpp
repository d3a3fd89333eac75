#include "store_client/host_plan.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/app_configuration.hpp"
#include "common/canonical_json.hpp"
#include "common/durable_write.hpp"
#include "common/utf8.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/host_plan.hpp"
#include "db_crypto/role_files.hpp"
#include "store_client/component_package.hpp"
#include "store_client/connection_file.hpp"
#include "store_client/https_client.hpp"
#include "store_client/store_supervisor.hpp"
#include "store_service/protocol/names.hpp"
#include "store_service/protocol/socket_address.hpp"

extern char** environ;

namespace vpos {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartupUnavailable = "setup_startup_unavailable";

std::unexpected<Error> unavailable() { return fail(std::string(kStartupUnavailable)); }

// Path text for the unit file: bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    if (auto seq = utf8_sequence_at(bytes, i)) {
      out.append(bytes.substr(i, seq->length));
      i += seq->length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// GET through the register's own pinned client: it trusts only the
// connection's certificate and reaches the store's fixed host name at the
// connection's address.
Result<StoreGet> pinned_store_client(const RegisterConnection& c) {
  auto client = StoreHttpsClient::build(c);
  if (!client) return std::unexpected(client.error());
  return StoreGet([client = *client](std::string_view path) -> Result<std::string> {
    VPOS_TRY_ASSIGN(auto reply, client->perform("GET", std::string(path), {}, std::nullopt));
    return std::move(reply.body);
  });
}

// One attempt of the wait: the main register's connection once the store
// answers for it, or why not yet. A client that cannot be built is final.
struct Attempt {
  std::optional<RegisterConnection> ready;
  std::optional<Error> final_failure;
};

Attempt try_main_register(const fs::path& dir, const HostPlanEnv& env, const std::string& secret) {
  auto bytes = read_whole_file(dir / "local-register.enc");
  if (!bytes) return {};
  auto plain = decrypt_with_secret(secret, *bytes);
  if (!plain) return {};
  auto connection =
      decode_register_connection(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  wipe_secret(plain->data(), plain->size());
  if (!connection) return {};
  auto client = env.store_client(*connection);
  if (!client) return {std::nullopt, client.error()};
  auto body = (*client)("/health");
  if (!body) return {};
  auto reply = parse_json_strict(*body);
  if (!reply || !reply->is_object()) return {};
  auto store_id = reply->find("storeId");
  auto protocol = reply->find("protocolVersion");
  auto ready = reply->find("ready");
  if (store_id == reply->end() || !store_id->is_string() || store_id->get<std::string>() != connection->store_id)
    return {};
  if (protocol == reply->end() || !protocol->is_number_integer() || protocol->get<std::int64_t>() != 1) return {};
  if (ready == reply->end() || !ready->is_boolean() || !ready->get<bool>()) return {};
  return {std::move(*connection), std::nullopt};
}

}  // namespace

std::string escape_systemd_value(std::string_view text) {
  std::string out = "\"";
  // One pass with per-character replacements is the ordered replacement: no
  // replacement's output is looked at again.
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::vector<std::string> store_arguments(const fs::path& data_dir, bool adopt) {
  std::vector<std::string> args = {"--store-server", "--store-data-dir=" + lossy_utf8(data_dir.native()),
                                   "--store-listen=0.0.0.0:" + std::to_string(kStorePort)};
  if (adopt) args.push_back("--store-adopt-local");
  return args;
}

std::string store_unit_text(const fs::path& executable, const fs::path& data_dir, bool adopt) {
  const std::vector<std::string> args = store_arguments(data_dir, adopt);
  std::string exec = "ExecStart=" + escape_systemd_value(lossy_utf8(executable.native()));
  for (const auto& a : args) exec += " " + escape_systemd_value(a);
  return "[Unit]\n"
         "Description=VorthanePOS Store\n"
         "StartLimitIntervalSec=0\n"
         "[Service]\n"
         "Type=simple\n" +
         exec +
         "\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "TimeoutStopSec=40\n"
         "UMask=0077\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

Result<std::string> run_setup_command(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return unavailable();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return unavailable();
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unavailable();
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !valid_utf8(output)) return unavailable();
  return output;
}

Result<void> supervise_with_this_program(const fs::path& dir, const fs::path& executable,
                                         const std::vector<std::string>& args) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return unavailable();
  VPOS_TRY(ensure_store_supervised(self, dir, executable, args));
  return {};
}

HostPlanEnv default_host_plan_env() {
  HostPlanEnv env;
  env.store_client = pinned_store_client;
  return env;
}

Result<void> load_main_register(const fs::path& dir, const HostPlanEnv& env) {
  const std::string& secret = env.secret.empty() ? machine_uid() : env.secret;
  for (int i = 0; i < env.attempts; ++i) {
    Attempt a = try_main_register(dir, env, secret);
    if (a.final_failure) return std::unexpected(*a.final_failure);
    if (a.ready) {
      if (env.save_connection) return env.save_connection(dir, *a.ready);
      return save_register_connection(dir, *a.ready, secret);
    }
    std::this_thread::sleep_for(env.pause);
  }
  return fail("setup_server_start_failed");
}

Result<void> plan_main_pc_host(const fs::path& dir, const HostPlanEnv& env) {
  // 1-2. The plan of store-main.json.
  if (!store_main_exists(dir)) return {};
  VPOS_TRY_ASSIGN(auto text, read_text_file(dir / kStoreMainFile));
  auto plan = decode_host_plan(text);
  if (!plan) {
    if (plan.error().message.starts_with("unsupported host plan version"))
      return fail("Unsupported main PC configuration");
    return fail("Invalid main PC configuration; preserve store files");
  }

  // 3. The installed component.
  const std::string target = env.target.empty() ? build_target() : env.target;
  std::optional<std::string> key = env.public_key ? env.public_key : updater_public_key();
  if (!key) return fail(std::string(kPackageInvalid));
  auto executable = verify_installed_component(dir, target, *key);
  if (!executable) return fail("setup_server_not_installed");

  // 4. This process's user.
  struct stat self {};
  if (::stat("/proc/self", &self) != 0) return unavailable();
  const std::string uid = std::to_string(self.st_uid);

  // 5-6. The unit file, rewritten on every run. A unit that changed (an
  // update installed a new store component) restarts the running store, so
  // the registers reconnect to the new one.
  const std::string unit = store_unit_text(*executable, dir, plan->adopt);
  const fs::path unit_path = dir / kStoreUnitName;
  std::error_code exists_ec;
  const bool unit_changed = fs::exists(unit_path, exists_ec) && read_text_file(unit_path).value_or(unit) != unit;
  if (auto w = write_file_durably(unit_path, std::span(reinterpret_cast<const uint8_t*>(unit.data()), unit.size())); !w)
    return std::unexpected(w.error());

  // Without a systemd user manager (no user session bus) the store runs
  // under the program's own supervisor instead, from the same command line.
  if (!env.run("systemctl", {"--user", "show", "--property=Version", "--value"})) {
    VPOS_TRY(env.supervise(dir, *executable, store_arguments(dir, plan->adopt)));
    if (store_register_exists(dir)) return {};
    return load_main_register(dir, env);
  }

  // 7. Lingering: the service must run while nobody is signed in.
  const std::vector<std::string> query = {"show-user", uid, "--property=Linger", "--value"};
  auto linger = env.run("loginctl", query);
  if (trimmed(linger ? *linger : "") != "yes") {
    if (!env.run("loginctl", {"enable-linger", uid})) {
      // The system may ask for an administrator's password here.
      if (auto elevated = env.run("pkexec", {"/usr/bin/loginctl", "enable-linger", uid}); !elevated)
        return std::unexpected(elevated.error());
    }
    VPOS_TRY_ASSIGN(auto again, env.run("loginctl", query));
    if (trimmed(again) != "yes") return unavailable();
  }

  // 8. The unit, linked from where it lies, and started.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--user", "link", unit_path.string()},
                                             {"--user", "daemon-reload"},
                                             {"--user", "enable", "--now", kStoreUnitName}}) {
    VPOS_TRY(env.run("systemctl", args));
  }
  if (unit_changed) {
    if (auto r = env.run("systemctl", {"--user", "restart", kStoreUnitName}); !r) return std::unexpected(r.error());
  }

  // 9-10. Joined already, or wait for the store's main register.
  if (store_register_exists(dir)) return {};
  return load_main_register(dir, env);
}

}  // namespace vpos

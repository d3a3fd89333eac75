/*
 * Turns each register command into calls to store_request and hands back JSON or the first
 * failure. Login and logout share client.cashier: both begin with restart_cashier, which gives the
 * mutex back before the network call, so a slow store does not hold up other users of the record.
 * Pairing and enrolment start from the session token a login left there and fail without one.
 * Enrolment also works on disk: create_destination reserves the file, the store is asked, then
 * fill_destination writes the reply into it.
 */
#include "store_client/register_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/durable_write.hpp"
#include "common/page_path.hpp"
#include "common/unique_fd.hpp"
#include "store_client/store_request.hpp"
#include "store_service/protocol/register_connection.hpp"

namespace vpos {
namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Advances the generation and clears the session; returns the new generation.
uint64_t restart_cashier(RegisterClient& client) {
  // Held until the return, so the number handed back is the one this call made, even when two
  // logins start together.
  std::lock_guard lock(client.cashier_mutex);
  client.cashier.generation += 1;
  client.cashier.session_token.reset();
  client.cashier.employee_id.reset();
  return client.cashier.generation;
}

// Empty for a value that is not an object, a missing name or a member of another type; the type
// test matters because get<std::string> throws on a non-string.
std::optional<std::string> string_member(const json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The destination, made before the store is asked: an empty private file
// that only this call has opened.
Result<std::pair<UniqueFd, std::filesystem::path>> create_destination(const std::string& destination,
                                                                      const std::filesystem::path& protected_dir) {
  const std::string create = "Create store configuration: ";
  auto target = page_replacement_target(destination, protected_dir);
  if (!target) return fail(create + target.error().message);
  // O_EXCL makes an existing name, symlink included, an error, so an older file is neither
  // truncated nor replaced.
  UniqueFd fd(::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(create + errno_text(errno));
  // The mode is exact whatever the process umask.
  if (::fchmod(fd.get(), 0600) != 0) {
    // unlink may overwrite errno, so the cause of the fchmod failure is kept first.
    int e = errno;
    ::unlink(target->c_str());
    return fail(create + errno_text(e));
  }
  return std::pair{std::move(fd), std::move(*target)};
}

// Takes over the descriptor but leaves the file in place on failure; removing it is the caller's
// part.
Result<> fill_destination(UniqueFd fd, const std::filesystem::path& path, const std::string& text) {
  size_t done = 0;
  // write may take fewer bytes than offered: of 1000 bytes a first call may take 600, and the next
  // starts at offset 600 with 400 left. After EINTR nothing was taken, so the same range is
  // offered again.
  while (done < text.size()) {
    ssize_t w = ::write(fd.get(), text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail("Write store configuration: " + errno_text(errno));
    done += size_t(w);
  }
  if (::fsync(fd.get()) != 0) return fail("Write store configuration: " + errno_text(errno));
  // Ownership is given up before the close, so that its result can be checked and the destructor
  // does not close the same number again.
  int fd_number = fd.release();
  if (::close(fd_number) != 0) return fail("Write store configuration: " + errno_text(errno));
  // fsync covered the file's content; the new name lives in the parent directory, which has to be
  // synced as well to survive a crash.
  if (auto s = sync_directory(path.parent_path()); !s) return fail("Write store configuration: " + s.error().message);
  return {};
}

}  // namespace

Result<json> store_register_boot(RegisterClient& client) {
  VPOS_TRY_ASSIGN(auto health, store_request(client, "GET", "/health", std::nullopt, std::nullopt));
  // Presence is tested first because operator[] on a non-const object would insert a missing key
  // as null.
  const json* store_id = health.is_object() && health.contains("storeId") ? &(health)["storeId"] : nullptr;
  const json* protocol =
      health.is_object() && health.contains("protocolVersion") ? &(health)["protocolVersion"] : nullptr;
  // Dereferencing client.connection is sound here: store_request has already failed if none was
  // loaded. Each type is tested before its get, and a protocolVersion of 1.0 or "1" is refused
  // because neither is a JSON integer.
  if (!store_id || !store_id->is_string() || store_id->get<std::string>() != client.connection->store_id || !protocol ||
      !protocol->is_number_integer() || protocol->get<int64_t>() != 1)
    return fail("Store identity or protocol does not match this register");
  if (auto s = store_request(client, "POST", "/v1/startup", std::nullopt, json::object()); !s)
    return std::unexpected(s.error());
  VPOS_TRY_ASSIGN(auto permissions, store_request(client, "GET", "/v1/permissions", std::nullopt, std::nullopt));
  VPOS_TRY_ASSIGN(auto onboarding, store_request(client, "GET", "/v1/onboarding", std::nullopt, std::nullopt));
  return json{{"permissions", std::move(permissions)}, {"onboarding", std::move(onboarding)}};
}

Result<json> store_register_login(RegisterClient& client, const std::string& pin) {
  // The previous session is dropped before the store answers, so a refused PIN leaves no cashier
  // signed in.
  const uint64_t generation = restart_cashier(client);
  auto reply = store_request(client, "POST", "/v1/login", std::nullopt, json{{"pin", pin}});
  if (!reply) return std::unexpected(reply.error());
  std::lock_guard lock(client.cashier_mutex);
  // A later login or logout began while this one waited: its reply counts,
  // and this session is left to expire at the store.
  if (client.cashier.generation != generation) return fail("Cashier authentication changed");
  // A reply without a string session_token leaves the member empty, and require_cashier_session
  // goes on refusing.
  client.cashier.session_token = string_member(*reply, "session_token");
  client.cashier.employee_id = string_member(*reply, "id");
  return reply;
}

Result<json> store_register_logout(RegisterClient& client) {
  // The new generation is not needed here, but advancing it makes a login still waiting for its
  // reply give up its session.
  restart_cashier(client);
  VPOS_TRY(store_request(client, "POST", "/v1/logout", std::nullopt, std::nullopt));
  return json(nullptr);
}

Result<json> store_register_public(RegisterClient& client, const std::string& action, const json& args) {
  if (action == "onboard") return store_request(client, "POST", "/v1/onboarding", std::nullopt, args);
  if (action == "settings") return store_request(client, "GET", "/v1/settings", std::nullopt, args);
  if (action == "catalog") return store_request(client, "GET", "/v1/catalog", std::nullopt, args);
  return fail("Unsupported register action");
}

Result<json> store_pair_admin(RegisterClient& client, const std::string& action, const json& args) {
  // Read before the action is looked up, so without a cashier even an unknown action reports the
  // missing authentication. The token is a copy, which a logout during the request does not
  // change.
  VPOS_TRY_ASSIGN(auto session, require_cashier_session(client));
  struct Route {
    const char *action, *method, *path;
  };
  static constexpr Route routes[] = {
      {"devices", "GET", "/v1/registers"},         {"open", "POST", "/v1/pairing/open"},
      {"requests", "GET", "/v1/pairing/requests"}, {"approve", "POST", "/v1/pairing/approve"},
      {"deny", "POST", "/v1/pairing/deny"},
  };
  for (const Route& r : routes)
    if (action == r.action) return store_request(client, r.method, r.path, session, args);
  return fail("Unsupported device setup action");
}

Result<json> store_register_enroll(RegisterClient& client, const std::string& name, const std::string& endpoint,
                                   const std::string& destination, const std::filesystem::path& protected_dir) {
  VPOS_TRY_ASSIGN(auto session, require_cashier_session(client));
  VPOS_TRY_ASSIGN(auto file, create_destination(destination, protected_dir));
  auto& [fd, path] = file;
  auto reply = store_request(client, "POST", "/v1/registers", session, json{{"name", name}, {"endpoint", endpoint}});
  // Holds either the request's error or the outcome of parsing the reply, so that one branch below
  // cleans up after both.
  Result<RegisterConnection> connection =
      reply ? register_connection_from_json(*reply) : Result<RegisterConnection>(std::unexpected(reply.error()));
  if (!connection) {
    // Nothing was enrolled, or nothing usable came back: no file is left
    // that an import could mistake for a register.
    fd.reset();
    ::unlink(path.c_str());
    if (!reply) return std::unexpected(reply.error());
    return fail("Invalid register connection from the store: " + connection.error().message);
  }
  // Only the file is undone on failure, so that no half-written connection stays behind.
  if (auto w = fill_destination(std::move(fd), path, encode_register_connection(*connection)); !w) {
    ::unlink(path.c_str());
    return std::unexpected(w.error());
  }
  return json(nullptr);
}

}  // namespace vpos

/*
 * Finds the table row for a command the page names, checks its states and arguments, runs its
 * handler and sends the result back. The dispatcher picks the thread: a row either runs at once on
 * the calling thread or becomes a task for one of the runtime's workers. Both ways end in the same
 * run step, which decodes first and then answers through the responder with a reply or a refusal
 * text. Queued tasks refer to the row and the state registry without copying them, so both have to
 * outlive every task.
 */
#include "lib/ipc_dispatch.hpp"

#include <filesystem>
#include <limits>
#include <span>

#include "lib/commands/wiring.hpp"

namespace vpos {

namespace {

const char* shape_name(ArgShape s) {
  switch (s) {
    case ArgShape::Text: return "text";
    case ArgShape::OptionalText: return "text or null";
    case ArgShape::Boolean: return "a boolean";
    case ArgShape::OptionalBoolean: return "a boolean or null";
    case ArgShape::Integer: return "an integer";
    case ArgShape::Array: return "an array";
    case ArgShape::Object: return "an object";
  }
  return "a value";
}

const char* json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "text";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a fractional number";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

// Null passes for the two optional shapes alone. A number parsed from 2.0 is held as a float, so
// it is refused as an integer although its value is whole.
bool fits_shape(const json& v, ArgShape s) {
  switch (s) {
    case ArgShape::Text: return v.is_string();
    case ArgShape::OptionalText: return v.is_null() || v.is_string();
    case ArgShape::Boolean: return v.is_boolean();
    case ArgShape::OptionalBoolean: return v.is_null() || v.is_boolean();
    case ArgShape::Integer:
      if (v.is_number_integer()) return true;
      return v.is_number_unsigned() &&
             v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    case ArgShape::Array: return v.is_array();
    case ArgShape::Object: return v.is_object();
  }
  return false;
}

// With a number such as 5 for endpoint, pair_peer is refused with "Invalid argument endpoint for
// command pair_peer: expected text, found an integer".
std::string invalid_text(std::string_view command, std::string_view key, std::string_view reason) {
  std::string m = "Invalid argument ";
  m += key;
  m += " for command ";
  m += command;
  m += ": ";
  m += reason;
  return m;
}

// The rows of every group, the groups in their fixed order.
std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> table;
  for (auto group : {database_commands, xlsx_export_commands, sales_commands, catalog_commands, access_commands,
                     store_client_commands, sync_commands, backup_commands, diagnostics_commands})
    for (CommandSpec& spec : group()) table.push_back(std::move(spec));
  return table;
}

}  // namespace

// Shares its wording with the shape check, so a record refused inside a handler reads like one
// refused before it ran.
Error Call::invalid(const char* key, const std::string& reason) const {
  return Error{invalid_text(command_, key, reason)};
}

std::string not_available_text(std::string_view command) {
  return std::string(command) + " is not available in this build";
}

const std::vector<CommandSpec>& command_table() {
  // Built on the first call and constant afterwards, so the row pointers that lookups hand out
  // stay valid for queued tasks.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : command_table())
    if (name == spec.name) return &spec;
  return nullptr;
}

Result<void> decode_call(const CommandSpec& spec, const StateRegistry& states, const json& args) {
  // A row without a handler needs no state; its arguments are still checked
  // so a caller's mistake shows the same way before and after it is built.
  if (spec.handler) {
    for (const StateSpec& s : spec.states)
      if (!s.present(states))
        return fail("Command " + std::string(spec.name) + " cannot run: the state for its parameter " + s.param +
                    " is not registered");
  }
  for (const ArgSpec& a : spec.args) {
    const json* v = nullptr;
    // Arguments that are not an object count as having no keys: a row with a required key is
    // refused, while one without can still run.
    if (args.is_object()) {
      auto it = args.find(a.key);
      if (it != args.end()) v = &*it;
    }
    if (!v) {
      // Only an absent key is skipped here; a null that is present goes on to the shape check.
      if (a.shape == ArgShape::OptionalText || a.shape == ArgShape::OptionalBoolean) continue;
      return fail(invalid_text(spec.name, a.key, std::string("the command needs the key ") + a.key));
    }
    if (!fits_shape(*v, a.shape))
      return fail(
          invalid_text(spec.name, a.key, std::string("expected ") + shape_name(a.shape) + ", found " + json_kind(*v)));
  }
  return {};
}

void run_command(const CommandSpec& spec, StateRegistry& states, const json& args, shell::Responder& responder) {
  // Static because the call keeps a reference to its arguments; handlers can then look up keys
  // even when the page sent no object.
  static const json kEmpty = json::object();
  const json& a = args.is_object() ? args : kEmpty;
  if (auto d = decode_call(spec, states, args); !d) {
    responder.reject(d.error().message);
    return;
  }
  if (!spec.handler) {
    responder.reject(not_available_text(spec.name));
    return;
  }
  // A named local, since the call stores a reference to the string and a temporary would dangle.
  std::string command(spec.name);
  Call call(states, a, command);
  Result<CommandReply> r = [&]() -> Result<CommandReply> {
    // Turns a standard exception from the handler into a rejection, so the page still gets an
    // answer.
    try {
      return spec.handler(call);
    } catch (const std::exception& e) {
      return fail(std::string(spec.name) + " failed: " + e.what());
    }
  }();
  if (r) responder.resolve_text(r->text());
  else responder.reject(r.error().message);
}

bool ipc_dispatch(StateRegistry& states, shell::Invocation& invocation) {
  const CommandSpec* spec = find_command(invocation.command);
  if (!spec) return false;
  if (spec->kind == CommandKind::Inline) {
    run_command(*spec, states, invocation.args, *invocation.responder);
    return true;
  }
  // The arguments are moved into the task because it may run after this function has returned; the
  // invocation's own copy must not be read afterwards.
  auto task = [spec, &states, args = std::move(invocation.args), responder = invocation.responder] {
    run_command(*spec, states, args, *responder);
  };
  // The transaction flag is tested before the write path, so a row with both goes to the
  // transaction's worker.
  if (spec->on_open_transaction) shell::spawn_transaction(std::move(task));
  else if (spec->kind == CommandKind::WritePath) shell::spawn_on_write_path(std::move(task));
  else shell::spawn_blocking(std::move(task));
  return true;
}

}  // namespace vpos

// The native command table and its dispatcher.
//
// Every command the UI may call is one row: its byte-exact name, whether it
// runs inline on the main thread, on the worker pool or in turn on the
// database's write path, the managed states it
// takes (by type) and its call arguments (camelCase JSON keys with a JSON
// shape), decoded in the order given. The dispatcher checks all of them
// before the command body runs; a rejected decode runs nothing. Extra keys in
// the argument object are ignored.
//
// A module makes its command available by giving its row a handler, in its
// subsystem's file of lib/commands/ (see wiring.hpp there): the handler reads the
// decoded arguments and states from the Call and returns
// Result<CommandReply> (a json converts to it). A row without a handler
// answers "<name> is not available in this build".
//
// A file path among the arguments (path, source, destination, a printer
// target) comes from the page: the module opens it only through
// common/page_path.hpp (absolute, no NUL byte, nothing inside the
// application data directory unless that is the command's very job).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <vector>

#include "common/error.hpp"
#include "lib/state.hpp"
#include "shell/ipc.hpp"

namespace vpos {

enum class CommandKind {
  Inline,  // on the main thread, answered before the dispatcher returns
  Async,   // on the blocking worker pool
  // A write on the local database's one write connection (the sale's): on
  // the write path's own kept-warm worker, one after another in the order
  // dispatched (shell/runtime.hpp).
  WritePath,
};

// JSON shapes of call arguments.
enum class ArgShape {
  Text,          // a string
  OptionalText,  // a string; absent or null means none
  Boolean,
  OptionalBoolean,  // a boolean; absent or null means none
  Integer,          // a whole number within 64-bit range
  Array,
  Object,  // any object (records are decoded further by their module)
};

struct ArgSpec {
  const char* key;
  ArgShape shape;
};

struct StateSpec {
  const char* param;  // the parameter's name, used in the refusal text
  std::type_index type;
  bool (*present)(const StateRegistry&);
};

template <class T>
StateSpec state_param(const char* param) {
  return {param, std::type_index(typeid(T)), [](const StateRegistry& r) { return r.has<T>(); }};
}

// One decoded call, handed to a command's handler.
class Call {
 public:
  Call(StateRegistry& states, const json& args, const std::string& command)
      : states_(states), args_(args), command_(command) {}
  const std::string& command() const { return command_; }
  const json& args() const { return args_; }
  // Decoded values; the dispatcher has checked the shapes already.
  std::string text(const char* key) const { return args_.at(key).get<std::string>(); }
  std::optional<std::string> optional_text(const char* key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  }
  bool boolean(const char* key) const { return args_.at(key).get<bool>(); }
  std::optional<bool> optional_boolean(const char* key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    return it->get<bool>();
  }
  std::int64_t integer(const char* key) const { return args_.at(key).get<std::int64_t>(); }
  const json& value(const char* key) const { return args_.at(key); }
  template <class T>
  T& state() const {
    return *states_.try_get<T>();  // checked present before the handler runs
  }
  // The invalid-arguments text for a record that a module's decoder refused.
  Error invalid(const char* key, const std::string& reason) const;

 private:
  StateRegistry& states_;
  const json& args_;
  const std::string& command_;
};

// A command's success value. Most commands answer a json value; a reply whose
// members must keep a fixed order is given as an ordered_json and sent in
// that order.
class CommandReply {
 public:
  CommandReply(json value) : value_(std::move(value)) {}
  CommandReply(const nlohmann::ordered_json& value) : text_(serialize(value)) {}
  // The JSON text the page receives.
  std::string text() const { return text_ ? *text_ : serialize(value_); }

 private:
  template <class J>
  static std::string serialize(const J& v) {
    return v.dump(-1, ' ', false, J::error_handler_t::replace);
  }
  json value_;
  std::optional<std::string> text_;
};

using CommandHandlerFn = std::function<Result<CommandReply>(Call&)>;

struct CommandSpec {
  const char* name;
  CommandKind kind;
  std::vector<StateSpec> states;
  std::vector<ArgSpec> args;
  CommandHandlerFn handler;  // empty: not available in this build
  // A call on the open frontend transaction (statement, commit, rollback):
  // asynchronous on the transaction's own worker, so that it never queues
  // behind the calls waiting for the DbLock it holds (shell/runtime.hpp).
  bool on_open_transaction = false;
};

// The whole table, in its fixed order.
const std::vector<CommandSpec>& command_table();

// The row with exactly this name (byte for byte), or nullptr.
const CommandSpec* find_command(std::string_view name);

// Decodes the call for a row: every state present, every argument of the
// right shape. Returns the refusal text on the first failure.
Result<void> decode_call(const CommandSpec& spec, const StateRegistry& states, const json& args);

// Runs one row's command to completion on the calling thread and answers.
void run_command(const CommandSpec& spec, StateRegistry& states, const json& args, shell::Responder& responder);

// The application's single command handler. Returns false when the name is
// not in the table (the shell then rejects it with its not-found text);
// otherwise the invocation is answered now (inline) or by a task on the
// worker pool (asynchronous; the open transaction's calls and the write
// path's commands each on their own worker).
bool ipc_dispatch(StateRegistry& states, shell::Invocation& invocation);

// The fixed refusal of a row without a handler.
std::string not_available_text(std::string_view command);

}  // namespace vpos

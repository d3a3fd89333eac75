// Page-to-native calls, independent of the webview.
//
// The page calls window.vorthane.invoke(command, args); the shell turns that
// into one Invocation and hands it to the application's command handler. The
// Responder settles the page's promise exactly once, from any thread: a value
// resolves it with the value's JSON, a failure rejects it with the text.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/canonical_json.hpp"

namespace vpos::shell {

class Responder {
 public:
  // sink(ok, payload): ok with the JSON text of the value, or not ok with
  // the failure text. Called at most once.
  using Sink = std::function<void(bool ok, std::string payload)>;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  // An invocation dropped without an answer still settles the promise, so
  // the page never waits forever.
  ~Responder() {
    if (!answered_.exchange(true)) sink_(false, "The command ended without an answer");
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(const json& value) {
    if (answered_.exchange(true)) return;
    sink_(true, value.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  // Resolves with a value already serialised to JSON text.
  void resolve_text(std::string json_text) {
    if (answered_.exchange(true)) return;
    sink_(true, std::move(json_text));
  }
  void reject(std::string message) {
    if (answered_.exchange(true)) return;
    sink_(false, std::move(message));
  }
  bool answered() const { return answered_.load(); }

 private:
  Sink sink_;
  std::atomic<bool> answered_{false};
};

using ResponderPtr = std::shared_ptr<Responder>;

struct Invocation {  // NOLINT(bugprone-exception-escape): json's members are noexcept
  std::string command;
  json args;  // the page's argument object (an empty object when none was given)
  ResponderPtr responder;
};

// Returns true when the name is one the handler serves (the invocation has
// been or will be answered), false when the name is unknown.
using CommandHandler = std::function<bool(Invocation&)>;

// The shell's rejection of a name no handler serves.
inline std::string command_not_found_text(const std::string& command) { return "Command " + command + " not found"; }

}  // namespace vpos::shell

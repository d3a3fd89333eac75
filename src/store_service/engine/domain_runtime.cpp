#include "store_service/engine/domain_runtime.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/base64.hpp"
#include "common/ids.hpp"
#include "store_service/engine/domain_host.hpp"
#include "store_service/engine/js_value.hpp"
#include "store_service/engine/jsc_private.hpp"

namespace vpos {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kScriptName = "eval_script";
constexpr const char* kContextScript = "globalThis.__storeContext = JSON.parse(__contextJson);";
constexpr const char* kDispatchScript =
    "(async () => { const r = JSON.parse(__requestJson); return "
    "VorthaneStoreDomain.serialize(await VorthaneStoreDomain.dispatch(r.command, r.args)); })()";

// ---------------------------------------------------------------- host functions

// A host function object: the class's call hook finds it in the object's
// private slot. The engine owns it (and whatever it holds: the database
// functions hold the transaction) and deletes it after the engine's heap is
// gone, so a function object the collector takes during the run leaves
// nothing dangling.
struct HostFunction {
  std::string name;
  size_t arity = 0;
  std::function<JSValueRef(JSContextRef, size_t, const JSValueRef*, JSValueRef*)> call;
};

JSValueRef call_host_function(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc, const JSValueRef argv[],
                              JSValueRef* exception) {
  auto* host = static_cast<HostFunction*>(JSObjectGetPrivate(function));
  if (!host || !host->call) return JSValueMakeUndefined(ctx);
  if (argc < host->arity) {
    *exception = js::type_error(ctx, host->name + " takes " + std::to_string(host->arity) + " argument" +
                                         (host->arity == 1 ? "" : "s") + ", " + std::to_string(argc) + " given");
    return JSValueMakeUndefined(ctx);
  }
  return host->call(ctx, argc, argv, exception);
}

JSClassRef make_host_function_class() {
  JSClassDefinition d = kJSClassDefinitionEmpty;
  d.className = "HostFunction";
  d.callAsFunction = call_host_function;
  return JSClassCreate(&d);
}

// A host failure as the script sees it: a TypeError whose message is the
// binding layer's text for a "store command" that gave no "result".
JSValueRef host_failure(JSContextRef ctx, std::string_view text) {
  return js::type_error(ctx, js::conversion_message("store command", "result", text));
}

JSValueRef settle_with(JSContextRef ctx, const Result<std::string>& r) {
  if (!r) return js::settled_promise(ctx, false, host_failure(ctx, r.error().message));
  return js::settled_promise(ctx, true, js::string_value(ctx, *r));
}

// A string parameter takes only a JavaScript string.
std::optional<std::string> string_argument(JSContextRef ctx, JSValueRef v, JSValueRef* exception) {
  if (auto s = js::string_of(ctx, v)) return s;
  *exception = js::type_error(ctx, js::conversion_message(js::type_name(ctx, v), "string"));
  return std::nullopt;
}

JSValueRef bytes_as_string(JSContextRef ctx, std::string_view bytes) {
  std::vector<JSChar> chars(bytes.begin(), bytes.end());
  for (size_t i = 0; i < bytes.size(); ++i) chars[i] = static_cast<unsigned char>(bytes[i]);
  js::String s = js::String::adopt(JSStringCreateWithCharacters(chars.data(), chars.size()));
  return JSValueMakeString(ctx, s.get());
}

HostFunction uid_function() {
  return {"__storeUid", 0, [](JSContextRef ctx, size_t, const JSValueRef*, JSValueRef*) {
            return js::string_value(ctx, new_record_id());
          }};
}

HostFunction atob_function() {
  return {"atob", 1, [](JSContextRef ctx, size_t, const JSValueRef* argv, JSValueRef* exception) -> JSValueRef {
            auto text = string_argument(ctx, argv[0], exception);
            if (!text) return JSValueMakeUndefined(ctx);
            auto bytes = store_domain_atob(*text);
            if (!bytes) {
              *exception = host_failure(ctx, bytes.error().message);
              return JSValueMakeUndefined(ctx);
            }
            return bytes_as_string(ctx, *bytes);
          }};
}

HostFunction sql_function(SharedTransactionHandle tx) {
  return {"__storeSql", 3, [tx](JSContextRef ctx, size_t, const JSValueRef* argv, JSValueRef* exception) -> JSValueRef {
            auto sql = string_argument(ctx, argv[0], exception);
            if (!sql) return JSValueMakeUndefined(ctx);
            auto params = string_argument(ctx, argv[1], exception);
            if (!params) return JSValueMakeUndefined(ctx);
            if (!JSValueIsBoolean(ctx, argv[2])) {
              *exception = js::type_error(ctx, js::conversion_message(js::type_name(ctx, argv[2]), "bool"));
              return JSValueMakeUndefined(ctx);
            }
            return settle_with(ctx, store_domain_sql(*tx, *sql, *params, JSValueToBoolean(ctx, argv[2])));
          }};
}

HostFunction transaction_function(SharedTransactionHandle tx) {
  return {"__storeTransaction", 1,
          [tx](JSContextRef ctx, size_t, const JSValueRef* argv, JSValueRef* exception) -> JSValueRef {
            auto action = string_argument(ctx, argv[0], exception);
            if (!action) return JSValueMakeUndefined(ctx);
            auto r = store_domain_transaction(*tx, *action);
            if (!r) return js::settled_promise(ctx, false, host_failure(ctx, r.error().message));
            return js::settled_promise(ctx, true, JSValueMakeUndefined(ctx));
          }};
}

HostFunction sale_function(SharedTransactionHandle tx, SaleSession session) {
  if (!session.signed_in_employee)
    session.signed_in_employee = []() -> Result<std::string> { return fail("Cashier authentication required"); };
  return {"__storeSale", 1,
          [tx, session](JSContextRef ctx, size_t, const JSValueRef* argv, JSValueRef* exception) -> JSValueRef {
            auto input = string_argument(ctx, argv[0], exception);
            if (!input) return JSValueMakeUndefined(ctx);
            return settle_with(ctx, store_domain_commit_sale(*tx, *input, session));
          }};
}

HostFunction pin_in_use_function(SharedTransactionHandle tx) {
  return {"__storePinInUse", 2,
          [tx](JSContextRef ctx, size_t, const JSValueRef* argv, JSValueRef* exception) -> JSValueRef {
            auto pin = string_argument(ctx, argv[0], exception);
            if (!pin) return JSValueMakeUndefined(ctx);
            auto except_id = string_argument(ctx, argv[1], exception);
            if (!except_id) return JSValueMakeUndefined(ctx);
            auto held = store_domain_pin_in_use(*tx, *pin, *except_id);
            std::fill(pin->begin(), pin->end(), '\0');
            if (!held) return js::settled_promise(ctx, false, host_failure(ctx, held.error().message));
            return js::settled_promise(ctx, true, JSValueMakeBoolean(ctx, *held));
          }};
}

// ---------------------------------------------------------------- limits

enum class StopCause { none, deadline, memory };

struct RunLimits {
  JSContextGroupRef group = nullptr;
  Clock::time_point deadline;
  double heap_capacity = 0;
  double slice_seconds = 0.05;
  StopCause cause = StopCause::none;
};

bool should_terminate(JSContextRef ctx, void* data) {
  auto* limits = static_cast<RunLimits*>(data);
  if (Clock::now() > limits->deadline) {
    limits->cause = StopCause::deadline;
    return true;
  }
  JSObjectRef stats = JSGetMemoryUsageStatistics(ctx);
  double capacity = stats ? JSValueToNumber(ctx, js::property(ctx, stats, "heapCapacity"), nullptr) : 0;
  if (capacity > limits->heap_capacity) {
    limits->cause = StopCause::memory;
    return true;
  }
  // The limit is spent by this call; without setting it again the engine
  // would never ask again.
  JSContextGroupSetExecutionTimeLimit(limits->group, limits->slice_seconds, should_terminate, limits);
  return false;
}

std::optional<std::string> stop_text(const RunLimits& limits) {
  switch (limits.cause) {
    case StopCause::deadline: return "Error: interrupted";
    case StopCause::memory: return "Error: out of memory";
    case StopCause::none: break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- results

std::string render_value(JSContextRef ctx, JSValueRef v) {
  switch (JSValueGetType(ctx, v)) {
    case kJSTypeString: {
      JSValueRef exception = nullptr;
      JSStringRef quoted = JSValueCreateJSONString(ctx, v, 0, &exception);
      if (!quoted) return "string";
      return js::to_utf8(js::String::adopt(quoted).get());
    }
    case kJSTypeSymbol: return "symbol";
    case kJSTypeBigInt: return js::to_string(ctx, v).value_or("") + "n";
    default: return js::to_string(ctx, v).value_or("value");
  }
}

// The text is the refusal a register is sent (status 400): the error's own
// message, never the engine's stack, which tells an outsider how the
// bundle's code runs and tells the register nothing.
std::string thrown_text(JSContextRef ctx, JSValueRef thrown) {
  if (!JSValueIsObject(ctx, thrown)) return "Exception generated by quickjs: " + render_value(ctx, thrown) + "\n";
  JSObjectRef error = JSValueToObject(ctx, thrown, nullptr);
  std::string out = "Error:";
  JSValueRef message = js::property(ctx, error, "message");
  if (!JSValueIsUndefined(ctx, message))
    if (auto text = js::to_string(ctx, message)) out += " " + *text;
  return out;
}

// The engine's text of a strict global script.
js::String strict_script(std::string_view source) {
  std::string text = "\"use strict\";";
  text += source;
  return js::String(text);
}

// The embedded bundle's engine text, made once for the process: copying and
// converting it is a share of every run's load, and the text never changes.
// An engine string is immutable and safe to share between threads; each
// evaluation still parses it afresh in its own new engine. The bundle is
// ASCII, which the engine keeps (and parses) as one byte a character when
// the string is made from UTF-8 text.
JSStringRef engine_text(std::string_view bundle) {
  static const js::String embedded = js::String::adopt(
      JSStringCreateWithUTF8CString(("\"use strict\";" + std::string(store_domain_bundle())).c_str()));
  if (bundle.data() == store_domain_bundle().data() && bundle.size() == store_domain_bundle().size())
    return embedded.get();
  return nullptr;
}

// A global script named "eval_script".
JSValueRef evaluate(JSContextRef ctx, JSStringRef script, JSValueRef* exception) {
  js::String name(kScriptName);
  return JSEvaluateScript(ctx, script, nullptr, name.get(), 1, exception);
}

enum class Settled { pending, fulfilled, rejected };

struct Settlement {
  Settled state = Settled::pending;
  JSValueRef value = nullptr;
};

// ---------------------------------------------------------------- the run

class Engine {
 public:
  explicit Engine(const DomainRunLimits& limits) {
    limits_.group = JSContextGroupCreate();
    limits_.deadline = Clock::now() + limits.deadline;
    limits_.heap_capacity = double(limits.heap_capacity_bytes);
    limits_.slice_seconds = std::chrono::duration<double>(limits.slice).count();
    if (!limits_.group) return;
    JSContextGroupSetExecutionTimeLimit(limits_.group, limits_.slice_seconds, should_terminate, &limits_);
    ctx_ = JSGlobalContextCreateInGroup(limits_.group, nullptr);
    functions_ = make_host_function_class();
  }
  // Releasing the context and its group destroys the engine; the host
  // functions go after it, with whatever they still hold.
  ~Engine() {
    if (ctx_) JSGlobalContextRelease(ctx_);
    if (limits_.group) JSContextGroupRelease(limits_.group);
    if (functions_) JSClassRelease(functions_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool ready() const { return ctx_ && functions_; }
  JSGlobalContextRef ctx() const { return ctx_; }
  const RunLimits& limits() const { return limits_; }

  void define(const char* name, JSValueRef value) { js::set_global(ctx_, name, value); }
  void define(HostFunction fn) {
    std::string name = fn.name;
    define(name.c_str(), function(std::move(fn)));
  }
  JSObjectRef function(HostFunction fn) {
    hosts_.push_back(std::make_unique<HostFunction>(std::move(fn)));
    return JSObjectMake(ctx_, functions_, hosts_.back().get());
  }

  // Once no more script runs: every host function lets go of what it holds
  // (the transaction above all) and answers nothing if called. The functions
  // themselves go with the engine.
  void detach_host_functions() {
    for (auto& host : hosts_) host->call = nullptr;
  }

 private:
  RunLimits limits_;
  JSGlobalContextRef ctx_ = nullptr;
  JSClassRef functions_ = nullptr;
  std::vector<std::unique_ptr<HostFunction>> hosts_;
};

Result<std::string> run_store_domain(Engine& engine, const std::string& context_json, const std::string& request_json,
                                     const DomainHost& host, std::string_view bundle) {
  JSContextRef ctx = engine.ctx();
  engine.define("__contextJson", js::string_value(ctx, context_json));
  engine.define("__requestJson", js::string_value(ctx, request_json));
  engine.define(uid_function());
  engine.define(atob_function());
  engine.define(sql_function(host.transaction));
  engine.define(transaction_function(host.transaction));
  engine.define(sale_function(host.transaction, host.sale_session));
  engine.define(pin_in_use_function(host.transaction));

  JSValueRef value = nullptr;
  for (std::string_view script : {std::string_view(kContextScript), bundle, std::string_view(kDispatchScript)}) {
    JSValueRef thrown = nullptr;
    if (JSStringRef text = engine_text(script)) {
      value = evaluate(ctx, text, &thrown);
    } else {
      js::String own = strict_script(script);
      value = evaluate(ctx, own.get(), &thrown);
    }
    if (auto stopped = stop_text(engine.limits())) return fail(*stopped);
    if (thrown) return fail(thrown_text(ctx, thrown));
  }
  if (!js::is_promise(ctx, value)) return fail(js::conversion_message(js::type_name(ctx, value), "promise"));

  // The promise has settled by now unless it waits for something that can
  // never come: every host function answered at once, and the engine ran
  // the reactions before the wrapper's evaluation returned. Reading it
  // through then() runs the last reactions.
  Settlement settled;
  auto settle = [&settled](Settled state) -> HostFunction {
    return {"settle", 0,
            [&settled, state](JSContextRef c, size_t argc, const JSValueRef* argv, JSValueRef*) -> JSValueRef {
              settled.state = state;
              settled.value = argc > 0 ? argv[0] : JSValueMakeUndefined(c);
              JSValueProtect(c, settled.value);
              return JSValueMakeUndefined(c);
            }};
  };
  JSObjectRef promise = JSValueToObject(ctx, value, nullptr);
  JSValueRef then = js::property(ctx, promise, "then");
  if (!JSValueIsObject(ctx, then)) return fail(js::conversion_message(js::type_name(ctx, value), "promise"));
  JSValueRef reactions[2] = {engine.function(settle(Settled::fulfilled)), engine.function(settle(Settled::rejected))};
  JSValueRef thrown = nullptr;
  JSObjectCallAsFunction(ctx, JSValueToObject(ctx, then, nullptr), promise, 2, reactions, &thrown);
  if (auto stopped = stop_text(engine.limits())) return fail(*stopped);
  if (thrown) return fail(thrown_text(ctx, thrown));

  Result<std::string> out = fail("Error: Store operation did not settle");
  if (settled.state == Settled::fulfilled) {
    if (auto text = js::string_of(ctx, settled.value)) out = std::move(*text);
    else out = fail(js::conversion_message(js::type_name(ctx, settled.value), "string"));
  } else if (settled.state == Settled::rejected) {
    out = fail(thrown_text(ctx, settled.value));
  }
  if (settled.value) JSValueUnprotect(ctx, settled.value);
  if (auto stopped = stop_text(engine.limits())) return fail(*stopped);
  return out;
}

}  // namespace

Result<std::string> store_domain_atob(std::string_view text) {
  VPOS_TRY_ASSIGN(auto bytes, decode_base64_strict(text));
  return std::string(bytes.begin(), bytes.end());
}

Result<std::string> run_domain_runtime(const json& context, DomainHost host, const CommandRequest& request,
                                       const DomainRunLimits& limits, std::string_view bundle) {
  const std::string context_json = canonical_json(context);
  const std::string request_json = canonical_command_request(request);
  Result<std::string> out = fail("Error: the JavaScript engine could not be created");
  auto engine = std::make_shared<Engine>(limits);
  if (engine->ready()) out = run_store_domain(*engine, context_json, request_json, host, bundle);
  engine->detach_host_functions();
  if (host.disposal) host.disposal([spent = std::move(engine)]() mutable { spent.reset(); });
  else engine.reset();
  return out;
}

}  // namespace vpos

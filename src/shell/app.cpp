#include "shell/app.hpp"

#include "shell/restart.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.hpp"
#include "shell/assets.hpp"
#include "shell/navigation.hpp"
#include "shell/runtime.hpp"

namespace vpos::shell {

namespace {

constexpr const char* kMessageChannel = "vorthane";

std::string reply_envelope(bool ok, const std::string& payload) {
  // The value is already JSON; a failure text is encoded as a JSON string.
  if (ok) return std::string("{\"ok\":true,\"value\":") + payload + "}";
  return std::string("{\"ok\":false,\"error\":") + json(payload).dump(-1, ' ', false, json::error_handler_t::replace) +
         "}";
}

// Holds the WebKit reply object until the answer, which must be given on the
// main thread.
//
// The answer goes back as the reply's message text, which needs no JavaScript
// context of ours (the bridge script reads the envelope from it). A value
// needs one, and the only one at hand is the context of the message's own
// value, which is WebKit's: it lets it go when idle and makes another. A
// call that waits (for DbLock behind an open transaction, say) kept it, and
// a JavaScript VM with it, alive for the whole wait, and when many such
// calls were answered at once, ending those contexts from here stopped the
// program inside WebKit's allocator.
struct PendingReply {
  WebKitScriptMessageReply* reply;
};

void finish_reply(PendingReply* p, const std::string& envelope) {
  webkit_script_message_reply_return_error_message(p->reply, envelope.c_str());
  webkit_script_message_reply_unref(p->reply);
  delete p;
}

ResponderPtr make_webkit_responder(WebKitScriptMessageReply* reply) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply)};
  return std::make_shared<Responder>([pending](bool ok, std::string payload) {
    std::string envelope = reply_envelope(ok, payload);
    if (is_main_thread()) {
      finish_reply(pending, envelope);
    } else {
      run_on_main([pending, envelope = std::move(envelope)] { finish_reply(pending, envelope); });
    }
  });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  App& app = *static_cast<App*>(data);
  auto responder = make_webkit_responder(reply);
  Invocation inv;
  inv.responder = responder;
  // The channel exists only in the main frame of app pages, and the main
  // frame cannot leave them; should it show anything else all the same,
  // nothing it sends runs.
  const char* shown = app.view ? webkit_web_view_get_uri(app.view) : nullptr;
  if (!shown || !is_app_uri(shown)) {
    logger("app_lib")->warn("Refused a native call from a page that is not the app's own");
    responder->reject("Native commands answer only the application's own page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    responder->reject("Invalid command message");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  // Strict: a repeated key must never silently replace an earlier one.
  auto parsed = parse_json_strict(text);
  g_free(text);
  if (!parsed) {
    responder->reject("Invalid command message: " + parsed.error().message);
    return TRUE;
  }
  json message = std::move(*parsed);
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
    responder->reject("Invalid command message");
    return TRUE;
  }
  inv.command = message["command"].get<std::string>();
  // Moved, not copied: a sale's arguments are most of its message.
  inv.args = message.contains("args") ? std::move(message["args"]) : json::object();
  if (!app.ready) {
    responder->reject("The application is still starting");
    return TRUE;
  }
  route_invocation(app, inv);
  return TRUE;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  App& app = *static_cast<App*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  std::optional<EmbeddedAsset> asset;
  std::string path;
  if (parsed) {
    const char* host = g_uri_get_host(parsed);
    if (host && kAppHost == host) {
      path = g_uri_get_path(parsed);
      asset = find_asset(path);
    }
    g_uri_unref(parsed);
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", app.config.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  GInputStream* stream;
  std::string type;
  if (asset) {
    stream =
        g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
    type = mime_type_for(asset->path);
  } else {
    static const char kNotFound[] = "Not found";
    stream = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
    type = "text/plain; charset=utf-8";
  }
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, asset ? static_cast<gint64>(asset->bytes.size()) : 9);
  webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, asset ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void log_refusal(bool new_window, const std::string& uri) {
  // The address itself may carry a customer's number or a token: only its
  // kind is logged.
  std::string scheme = uri.substr(0, std::min(uri.find(':'), std::size_t{16}));
  logger("app_lib")->warn("Refused {} to a {}: address", new_window ? "a new window" : "a navigation", scheme);
}

// Every navigation of every frame and every new window is decided here,
// before anything is fetched (see navigation.hpp).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: show what loaded
  App& app = *static_cast<App*>(data);
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string target = uri ? uri : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  switch (navigation_verdict(target, new_window, static_cast<bool>(app.open_external))) {
    case NavigationVerdict::Allow: webkit_policy_decision_use(decision); return TRUE;
    case NavigationVerdict::HandToOpener:
      webkit_policy_decision_ignore(decision);
      app.open_external(target);
      return TRUE;
    case NavigationVerdict::Refuse: break;
  }
  webkit_policy_decision_ignore(decision);
  log_refusal(new_window, target);
  return TRUE;
}

// The page never gets a second window, whatever asked for one (window.open
// comes here without a policy decision first).
GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  log_refusal(true, uri ? uri : "");
  return nullptr;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<App*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  App& app = *static_cast<App*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app.config.product_name.c_str());
  webkit_application_info_set_version(info, 1, 6, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

struct SetupState {
  App* app;
  std::function<Result<void>(App&)> setup;
};

}  // namespace

// The two halves talk through events on the document, which both worlds
// see: "vorthane:invoke" carries "<id>:<message>" to the channel, which
// cancels the event to say it took the call; "vorthane:reply" carries
// "<id>:<answer envelope>" back. Only text crosses between the worlds.
std::string page_bridge_script() {
  return R"JS((() => {
  'use strict';
  if (window.vorthane) return;
  const doc = document;
  const pending = new Map();
  let nextId = 0;
  doc.addEventListener('vorthane:reply', (event) => {
    const detail = event.detail;
    const cut = typeof detail === 'string' ? detail.indexOf(':') : -1;
    if (cut < 1) return;
    const id = Number(detail.slice(0, cut));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let r;
    try {
      r = JSON.parse(detail.slice(cut + 1));
    } catch (e) {
      call.reject('Invalid command reply');
      return;
    }
    if (r.ok) call.resolve(r.value);
    else call.reject(r.error);
  });
  const invoke = (command, args) => {
    let text;
    try {
      text = JSON.stringify({ command: String(command), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject('Invalid command arguments');
    }
    const id = ++nextId;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      const taken = !doc.dispatchEvent(new CustomEvent('vorthane:invoke', { detail: id + ':' + text, cancelable: true }));
      if (!taken) {
        pending.delete(id);
        reject('Native commands are unavailable');
      }
    });
  };
  const shell = (name) => (args) => invoke('shell:' + name, args);
  const fromBase64 = (b64) => {
    const s = atob(b64);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  };
  const api = {
    invoke,
    dialog: {
      message: (text, options) => invoke('shell:dialog.message', Object.assign({}, options, { text: String(text) })),
      open: shell('dialog.open'),
      save: shell('dialog.save'),
    },
    fs: {
      readFile: (path) => invoke('shell:fs.readFile', { path }).then(fromBase64),
      readTextFile: (path) => invoke('shell:fs.readTextFile', { path }),
      writeTextFile: (path, contents) => invoke('shell:fs.writeTextFile', { path, contents }),
    },
    window: {
      maximize: () => invoke('shell:window.maximize', {}),
      focus: () => invoke('shell:window.focus', {}),
      show: () => invoke('shell:window.show', {}),
      unminimize: () => invoke('shell:window.unminimize', {}),
    },
    updater: {
      check: () => invoke('shell:updater.check', {}),
      download: () => invoke('shell:updater.download', {}),
    },
  };
  for (const k of Object.keys(api)) if (typeof api[k] === 'object') Object.freeze(api[k]);
  Object.defineProperty(window, 'vorthane', { value: Object.freeze(api), writable: false, configurable: false });
})();)JS";
}

std::string bridge_channel_script() {
  return R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vorthane;
  if (!channel) return;
  const doc = document;
  const unavailable = JSON.stringify({ ok: false, error: 'Native commands are unavailable' });
  doc.addEventListener('vorthane:invoke', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const cut = detail.indexOf(':');
    if (cut < 1) return;
    const id = detail.slice(0, cut);
    event.preventDefault();
    const answer = (envelope) =>
      doc.dispatchEvent(new CustomEvent('vorthane:reply', { detail: id + ':' + String(envelope) }));
    // Every answer comes as the reply's message text (see app.cpp), which
    // the page sees as the rejection's message; anything else means the
    // call never reached the program.
    const envelopeOf = (e) => {
      const text = e && typeof e.message === 'string' ? e.message : '';
      return text.startsWith('{"ok":') ? text : unavailable;
    };
    channel.postMessage(detail.slice(cut + 1)).then(answer, (e) => answer(envelopeOf(e)));
  });
})();)JS";
}

void route_invocation(App& app, Invocation& inv) {
  constexpr std::string_view kShellPrefix = "shell:";
  if (inv.command.starts_with(kShellPrefix)) {
    for (Facility& f : app.facilities)
      if (f.handle(app, inv)) return;
    inv.responder->reject(command_not_found_text(inv.command));
    return;
  }
  if (app.command_handler && app.command_handler(inv)) return;
  inv.responder->reject(command_not_found_text(inv.command));
}

int run_app(Builder builder, int& argc, char**& argv) {
  mark_main_thread();
  // The pages are flat forms and lists, which the CPU paints as fast as any
  // GPU. GPU painting runs on worker threads of the web process, and through
  // a software GL driver (a PC without its graphics driver, a virtual
  // machine, a display server without a GPU) those threads crash the web
  // process now and then, which leaves the till with a blank window. The web
  // process inherits this before it starts; a value the user set stays.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("Failed to build the application: no display available\n", stderr);
    return kFatalExitStatus;
  }
  auto app = std::make_unique<App>();
  app->config = std::move(builder.config);
  app->facilities = std::move(builder.facilities);
  app->command_handler = std::move(builder.command_handler);
  app->open_external = std::move(builder.open_external);
  const WindowConfig& wc = app->config.window;

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", wc.dark_theme ? TRUE : FALSE, nullptr);
  g_set_prgname(app->config.identifier.c_str());
  g_set_application_name(app->config.product_name.c_str());

  app->context = webkit_web_context_new();
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(app->context, scheme.c_str(), serve_asset, app.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (app->config.automation) {
    webkit_web_context_set_automation_allowed(app->context, TRUE);
    g_signal_connect(app->context, "automation-started", G_CALLBACK(on_automation_started), app.get());
  }

  // The native message handler lives only in the bridge's own script world,
  // and both halves of the bridge are injected only into the main frame of
  // app pages: no other frame or page can reach the handler.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::vorthane", G_CALLBACK(on_script_message), app.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageChannel, kBridgeWorld);
  const std::string app_pages = std::string(kAppScheme) + "://" + std::string(kAppHost) + "/*";
  const char* const allow[] = {app_pages.c_str(), nullptr};
  std::string page_half = page_bridge_script();
  std::string channel_half = bridge_channel_script();
  WebKitUserScript* scripts[] = {
      webkit_user_script_new(page_half.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr),
      webkit_user_script_new_for_world(channel_half.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr),
  };
  for (WebKitUserScript* script : scripts) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  app->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->context, "user-content-manager", content,
                                   "is-controlled-by-automation", app->config.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_signal_connect(app->view, "decide-policy", G_CALLBACK(on_decide_policy), app.get());
  g_signal_connect(app->view, "create", G_CALLBACK(on_create_web_view), app.get());
  WebKitSettings* settings = webkit_web_view_get_settings(app->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);

  app->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(app->window);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_default_size(window, wc.width, wc.height);
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, wc.resizable ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(app->window), GTK_WIDGET(app->view));
  g_signal_connect(app->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  // Under WebDriver, its close-window command asks the view to close: the
  // window closes as by its close button, and the program ends as then.
  if (app->config.automation)
    g_signal_connect(app->view, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }),
                     app->window);

  // The start-up hook runs once the loop is ready; no command is served
  // until it has returned.
  auto* setup = new SetupState{app.get(), std::move(builder.setup)};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<SetupState*>(data);
        App& a = *s->app;
        if (s->setup) {
          Result<void> r = s->setup(a);
          if (!r) {
            a.setup_failure = "Failed to setup app: " + r.error().message;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          }
        }
        a.ready = true;
        gtk_widget_show_all(a.window);
        if (a.config.window.fullscreen) gtk_window_fullscreen(GTK_WINDOW(a.window));
        std::string entry = std::string(kAppScheme) + "://" + std::string(kAppHost) + "/" + std::string(kEntryPage);
        webkit_web_view_load_uri(a.view, entry.c_str());
        return G_SOURCE_REMOVE;
      },
      setup, [](gpointer data) { delete static_cast<SetupState*>(data); });

  // SIGTERM and SIGINT end the loop, so the exit handler runs as on a close.
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);

  gtk_main();

  int status = 0;
  if (!app->setup_failure.empty()) {
    std::fprintf(stderr, "%s\n", app->setup_failure.c_str());
    status = kFatalExitStatus;
  }
  // A failed start-up stops the program like a crash: no exit sequence.
  if (status == 0 && builder.on_exit) builder.on_exit(*app);
  if (status == 0 && app_restart_requested()) status = kRestartExitStatus;
  return status;
}

}  // namespace vpos::shell

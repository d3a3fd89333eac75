// Our webview application layer: one GTK window hosting a WebKitGTK view
// that loads the embedded UI from the application's own scheme and reaches
// native code through one command handler.
//
// A program fills a Builder (configuration, shell facilities, the command
// handler, the start-up hook, the exit handler) and calls run_app(), which
// owns the main loop until the window closes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "shell/dialog_answers.hpp"
#include "shell/ipc.hpp"

// The toolkits' own tag names, declared as their headers declare them.
// NOLINTBEGIN(bugprone-reserved-identifier)
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
// NOLINTEND(bugprone-reserved-identifier)

namespace vpos::shell {

// Sent with every asset, so a worker gets it too. The OCR worker is loaded
// from its own address under /ocr/ (never from a blob), imports its wasm
// core from there and fetches its language data there: 'self' for workers,
// scripts and fetches, and 'wasm-unsafe-eval' to compile the core.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src 'self'; worker-src 'self'; frame-src 'self'";

// The UI is served as vorthane://app/<path>.
inline constexpr std::string_view kAppScheme = "vorthane";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kEntryPage = "index.html";

struct WindowConfig {
  std::string title = "VorthanePOS";
  int width = 1280;
  int height = 800;
  int min_width = 1024;
  int min_height = 640;
  bool resizable = true;
  bool fullscreen = false;
  bool dark_theme = false;
};

struct AppConfig {
  std::string product_name = "VorthanePOS";
  std::string version = "1.6.0";
  std::string identifier = "com.vorthanetech.vorthanepos";
  WindowConfig window;
  std::string content_security_policy{kContentSecurityPolicy};
  // Allow WebKit automation (WebDriver) for this run.
  bool automation = false;
};

struct App;

// A shell facility serves the page's "shell:<facility>.<operation>" calls.
// handle returns false for names it does not serve.
struct Facility {
  std::string name;  // "dialog", "fs", "window", "updater", ...
  std::function<bool(App&, Invocation&)> handle;
};

struct Builder {
  AppConfig config;
  std::vector<Facility> facilities;  // in registration order
  CommandHandler command_handler;    // the one application command handler
  // Runs once on the main thread when the loop is ready, before any command
  // is served. A failure stops the program.
  std::function<Result<void>(App&)> setup;
  // Runs on the main thread after the loop ends.
  std::function<void(App&)> on_exit;
  // The desktop's opener for an outside https: address the page navigates
  // to (see navigation.hpp). Empty: outside links are refused.
  std::function<void(const std::string& https_uri)> open_external;
};

struct App {
  AppConfig config;
  std::vector<Facility> facilities;
  CommandHandler command_handler;
  std::function<void(const std::string& https_uri)> open_external;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  bool ready = false;  // the start-up hook has finished
  std::string setup_failure;
  // Test answers for the file dialogs; used only when config.automation is set.
  DialogAnswers dialog_answers;
  // The folder of the last file chosen in a file dialog of this run.
  std::string last_dialog_folder;

  // Adds a facility after construction (the start-up hook registers the log
  // and SQL facilities this way).
  void add_facility(Facility f) { facilities.push_back(std::move(f)); }
};

// The exit status run_app returns when the start-up hook fails or the
// window cannot be built: the same as any fatal stop of the program.
inline constexpr int kFatalExitStatus = 101;

// Builds the window and runs the loop. Returns the process exit status: 0
// after a normal close, kFatalExitStatus after a fatal failure (the text is
// already on standard error). gtk must not have been initialised yet.
int run_app(Builder builder, int& argc, char**& argv);

// Routes one page call: a "shell:" name to the facilities, anything else to
// the command handler; an unknown name is rejected with the not-found text.
void route_invocation(App& app, Invocation& inv);

// The bridge into native code, in two halves injected at document start
// into the main frame of app pages only. The page's half defines
// window.vorthane; the channel's half runs in a script world of its own,
// the only world where the native message handler exists, and carries each
// call from the page to that handler and its answer back. A frame or page
// of any other origin never gets either half.
std::string page_bridge_script();
std::string bridge_channel_script();

// The script world of the channel's half.
inline constexpr const char* kBridgeWorld = "vorthane-bridge";

}  // namespace vpos::shell

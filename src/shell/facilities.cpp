/*
 * Serves the page's dialog, file and window calls. Each facility compares the full command name,
 * returns false for a name it does not serve, and otherwise answers through the call's responder.
 * Dialogs answer later, from a GTK response handler, so their state lives on the heap until then.
 * File calls check their arguments first and then do the disk work in a spawned task, while window
 * calls answer at once. The file functions take a protected directory, which they pass on to the
 * helpers that open or choose the file.
 */
#include "shell/facilities.hpp"

#include <gtk/gtk.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "common/durable_write.hpp"
#include "common/page_path.hpp"
#include "shell/dialog_answers.hpp"
#include "shell/runtime.hpp"

namespace vpos::shell {

namespace {

// An optional non-negative whole number argument; a present value of
// another kind is refused rather than ignored.
Result<std::optional<std::uint64_t>> arg_byte_bound(const json& args, const char* key) {
  // An absent or null argument means no bound, which differs from a bound of 0.
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return std::optional<std::uint64_t>{};
  const json& v = args[key];
  // Tested before the signed case because is_number_integer is also true for unsigned values, and
  // one above the signed 64-bit maximum would not survive the signed read. A fraction such as 10.5
  // matches neither test.
  if (v.is_number_unsigned()) return std::optional<std::uint64_t>{v.get<std::uint64_t>()};
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(v.get<std::int64_t>())};
  return fail(std::string("The ") + key + " bound must be a non-negative whole number");
}

// A value of the wrong type gives the fallback, just as a missing one does.
std::string arg_text(const json& args, const char* key, std::string fallback = {}) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return fallback;
}

// Only a JSON true counts; the text "true" or the number 1 gives false.
bool arg_bool(const json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// On success the arguments are known to be an object, which fs_facility relies on when it looks up
// "contents".
Result<std::string> require_path(const json& args) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) return fail("A file path is required");
  std::string path = args["path"].get<std::string>();
  if (auto r = check_page_path_text(path); !r) return std::unexpected(r.error());
  return path;
}

void add_filters(GtkFileChooser* chooser, const json& args) {
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const json& f : args["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, arg_text(f, "name", "Files").c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const json& e : f["extensions"])
        if (e.is_string()) {
          // "pdf" becomes "*.pdf" plus "*.PDF". The wildcard "*" has no upper-case form, so it is
          // added once.
          std::string ext = e.get<std::string>();
          std::string pattern = ext == "*" ? "*" : "*." + ext;
          gtk_file_filter_add_pattern(filter, pattern.c_str());
          // Case-insensitive match for typical upper-case file names.
          std::string upper = pattern;
          for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
          if (upper != pattern) gtk_file_filter_add_pattern(filter, upper.c_str());
        }
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// What the response handler needs after open_chooser has returned. The handler deletes it; app is
// borrowed and must outlive the dialog.
struct ChooserCall {
  App* app;
  ResponderPtr responder;
  bool multiple;
};

// Ends a chooser started by open_chooser: answers the page, frees the call state and destroys the
// dialog. Cancel and closing the dialog window both arrive as a response other than accept and
// give null.
void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<ChooserCall*>(data);
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (char* folder = gtk_file_chooser_get_current_folder(chooser)) {
      // Remembered for open and save dialogs alike, so a later save with a bare name can start
      // where the user last chose a file.
      call->app->last_dialog_folder = folder;
      g_free(folder);
    }
    if (call->multiple) {
      // A multiple choice is answered with an array even when one file was picked. GTK hands over
      // both the names and the list, so each is freed.
      result = json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = files; it; it = it->next) {
        result.push_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      result = name;
      g_free(name);
    }
  }
  call->responder->resolve(result);
  delete call;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A queued test answer in the shape the chooser itself would give.
json chooser_shape(json answer, bool multiple) {
  // Null stays null, as a cancel does. With multiple set, "/a" becomes ["/a"]; without it, ["/a",
  // "/b"] becomes "/a". Taking the front element is valid because queue_dialog_answer refuses
  // empty lists.
  if (answer.is_null()) return answer;
  if (multiple && answer.is_string()) return json::array({std::move(answer)});
  if (!multiple && answer.is_array()) return answer.front();
  return answer;
}

// Shows the chooser without waiting for it: the function returns after the dialog is shown and
// on_chooser_response answers the page. The directory and multiple arguments have no effect on a
// save dialog.
void open_chooser(App& app, Invocation& inv, bool save) {
  const json& a = inv.args;
  bool directory = !save && arg_bool(a, "directory");
  bool multiple = !save && arg_bool(a, "multiple");
  if (app.config.automation) {
    // Taken before any widget is built, so a queued answer needs no chooser. With nothing queued,
    // an automation run goes on to the real dialog.
    if (auto queued = take_dialog_answer(app.dialog_answers, save ? "save" : "open")) {
      inv.responder->resolve(chooser_shape(std::move(*queued), multiple));
      return;
    }
  }
  GtkFileChooserAction action =
      save ? GTK_FILE_CHOOSER_ACTION_SAVE
           : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  std::string title = arg_text(a, "title", save ? "Save" : "Open");
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(app.window), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string def = arg_text(a, "defaultPath");
  // Checked before the text is passed on as a C string, which would end at the NUL and name a
  // different file. The response handler is not connected yet, so this is the call's only answer.
  if (def.find('\0') != std::string::npos) {
    inv.responder->reject("The file path contains a NUL byte");
    gtk_widget_destroy(dialog);
    return;
  }
  // A bare file name: the folder first, then the name (GTK would otherwise
  // open the working directory, the application data directory).
  if (save && (def.empty() || def.front() != '/')) {
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    std::string folder = save_dialog_folder(app.last_dialog_folder, documents ? documents : "", g_get_home_dir());
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  }
  if (!def.empty()) {
    if (def.front() == '/') {
      // A save target need not exist yet, so folder and name are set apart: "/tmp/a.csv" gives
      // folder "/tmp" and suggested name "a.csv".
      if (save) {
        gchar* dir = g_path_get_dirname(def.c_str());
        gchar* base = g_path_get_basename(def.c_str());
        gtk_file_chooser_set_current_folder(chooser, dir);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(dir);
        g_free(base);
      } else if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
        // An existing directory is opened itself; set_filename would select it inside its parent
        // instead.
        gtk_file_chooser_set_current_folder(chooser, def.c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, def.c_str());
      }
    } else if (save) {
      gtk_file_chooser_set_current_name(chooser, def.c_str());
    }
  }
  add_filters(chooser, a);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* call = new ChooserCall{&app, inv.responder, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), call);
  gtk_widget_show(dialog);
}

}  // namespace

// Picks the first candidate that is an absolute path to an existing directory: last used, then
// documents, then home. If the last folder has since been deleted, the documents folder is tried.
// An empty result tells open_chooser to leave GTK's own choice in place.
std::string save_dialog_folder(const std::string& last_folder, const std::string& documents, const std::string& home) {
  for (const std::string* candidate : {&last_folder, &documents, &home}) {
    std::error_code ec;
    // The error_code overload makes an unreadable candidate count as no directory instead of
    // throwing.
    if (!candidate->empty() && candidate->front() == '/' && std::filesystem::is_directory(*candidate, ec))
      return *candidate;
  }
  return {};
}

namespace {

// Any kind other than "error" or "warning" is shown as information. The page gets null once the
// dialog is closed, whichever way that happens.
void show_message(App& app, Invocation& inv) {
  const json& a = inv.args;
  std::string kind = arg_text(a, "kind", "info");
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  // The page's text goes in as an argument to "%s", so a percent sign in "50% off" is shown rather
  // than read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(app.window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                             arg_text(a, "text").c_str());
  std::string title = arg_text(a, "title", app.config.product_name);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The handler runs after this call has returned, so it gets a responder of its own on the heap
  // and deletes it once used.
  auto* responder = new ResponderPtr(inv.responder);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     auto* r = static_cast<ResponderPtr*>(data);
                     (*r)->resolve(nullptr);
                     delete r;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   responder);
  gtk_widget_show(dialog);
}

std::string io_error(const std::string& what, const std::string& path, const std::string& cause) {
  return what + " " + path + ": " + cause;
}

// The test-only answer queue (dialog_answers.hpp): served only by the
// automation build started with --automation.
bool serve_answer_queue(App& app, Invocation& inv) {
#if defined(VORTHANE_AUTOMATION) && VORTHANE_AUTOMATION
  // Returning false makes the test commands look like any other name the dialog facility does not
  // serve.
  if (!app.config.automation) return false;
  if (inv.command == "shell:dialog.clearAnswers") {
    clear_dialog_answers(app.dialog_answers);
    inv.responder->resolve(nullptr);
    return true;
  }
  if (inv.command != "shell:dialog.queueAnswer") return false;
  // A missing "answer" becomes null and so queues a cancel.
  const json answer = inv.args.is_object() && inv.args.contains("answer") ? inv.args["answer"] : json();
  if (auto r = queue_dialog_answer(app.dialog_answers, arg_text(inv.args, "kind"), answer); !r)
    inv.responder->reject(r.error().message);
  else inv.responder->resolve(nullptr);
  return true;
#else
  (void)app;
  (void)inv;
  return false;
#endif
}

}  // namespace

// Lets file bytes that are not valid UTF-8 travel in a JSON string: the two bytes "Hi" become
// "SGk=".
std::string base64_encode(std::string_view bytes) {
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(b64);
  g_free(b64);
  return out;
}

// Both size checks in read_file_bytes use this text, so the page sees one message whichever check
// stops the read.
std::string file_too_large_text(std::uint64_t max_bytes) {
  return std::string(kFileTooLargePrefix) + std::to_string(max_bytes) + " bytes";
}

// Reads the whole file into memory. A file of exactly max_bytes is accepted; one byte more fails,
// and no partial contents are returned.
Result<std::string> read_file_bytes(const std::string& path, const std::filesystem::path& protected_dir,
                                    std::optional<std::uint64_t> max_bytes) {
  auto fd = open_page_file_for_reading(path, protected_dir);
  if (!fd) return fail(io_error("Could not read", path, fd.error().message));
  if (max_bytes) {
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(io_error("Could not read", path, std::strerror(errno)));
    // Refuses a large regular file before reading any of it. For other kinds of file st_size does
    // not tell how much can be read, so they are left to the check in the loop.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > *max_bytes)
      return fail(file_too_large_text(*max_bytes));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error("Could not read", path, std::strerror(errno)));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Needed as well as the size check, since a file can grow while it is read. With a bound of
    // 100000, two full reads give 65536 and then 131072 bytes, and the second one fails.
    if (max_bytes && out.size() > *max_bytes) return fail(file_too_large_text(*max_bytes));
  }
  return out;
}

Result<std::string> read_text_file(const std::string& path, const std::filesystem::path& protected_dir) {
  auto bytes = read_file_bytes(path, protected_dir);
  if (!bytes) return bytes;
  // The contents go to the page as a JSON string, which must be UTF-8. With an explicit length
  // GLib also refuses NUL bytes, so a file holding one is not text here.
  if (!g_utf8_validate(bytes->data(), static_cast<gssize>(bytes->size()), nullptr))
    return fail("The file " + path + " is not valid UTF-8 text");
  return bytes;
}

Result<void> write_text_file(const std::string& path, const std::string& contents,
                             const std::filesystem::path& protected_dir) {
  // The write goes to the target this returns, while error messages keep the path the page gave.
  auto target = page_replacement_target(path, protected_dir);
  if (!target) return fail(io_error("Could not write", path, target.error().message));
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(contents.data()), contents.size());
  if (auto w = write_file_durably(*target, bytes); !w)
    return fail(io_error("Could not write", path, w.error().message));
  return {};
}

Facility dialog_facility() {
  return {"dialog", [](App& app, Invocation& inv) {
            if (inv.command == "shell:dialog.message") show_message(app, inv);
            else if (inv.command == "shell:dialog.open") open_chooser(app, inv, false);
            else if (inv.command == "shell:dialog.save") open_chooser(app, inv, true);
            else return serve_answer_queue(app, inv);
            return true;
          }};
}

Facility fs_facility(std::filesystem::path protected_dir) {
  return {
      "fs", [protected_dir](App&, Invocation& inv) {
        const std::string& c = inv.command;
        // Unknown names are turned away before the arguments are looked at, so they get no
        // argument error from here.
        if (c != "shell:fs.readFile" && c != "shell:fs.readTextFile" && c != "shell:fs.writeTextFile") return false;
        auto path = require_path(inv.args);
        if (!path) {
          inv.responder->reject(path.error().message);
          return true;
        }
        auto bound = arg_byte_bound(inv.args, "maxBytes");
        if (!bound) {
          inv.responder->reject(bound.error().message);
          return true;
        }
        std::string contents;
        if (c == "shell:fs.writeTextFile") {
          if (!inv.args.contains("contents") || !inv.args["contents"].is_string()) {
            inv.responder->reject("Text contents are required");
            return true;
          }
          contents = inv.args["contents"].get<std::string>();
        }
        // File access runs off the main thread so a slow disk never
        // freezes the window.
        spawn_blocking([c, p = *path, contents = std::move(contents), r = inv.responder, protected_dir, max = *bound] {
          if (c == "shell:fs.writeTextFile") {
            auto w = write_text_file(p, contents, protected_dir);
            if (w) r->resolve(nullptr);
            else r->reject(w.error().message);
          } else if (c == "shell:fs.readFile") {
            auto b = read_file_bytes(p, protected_dir, max);
            if (b) r->resolve(base64_encode(*b));
            else r->reject(b.error().message);
          } else {
            auto t = read_text_file(p, protected_dir);
            if (t) r->resolve(*t);
            else r->reject(t.error().message);
          }
        });
        return true;
      }};
}

Facility window_facility() {
  return {"window", [](App& app, Invocation& inv) {
            // The window is read from app on each call, not when the facility is made, because it
            // may not have been built by then.
            GtkWindow* w = GTK_WINDOW(app.window);
            const std::string& c = inv.command;
            if (c == "shell:window.maximize") gtk_window_maximize(w);
            else if (c == "shell:window.focus") gtk_window_present(w);
            else if (c == "shell:window.show") gtk_widget_show(app.window);
            else if (c == "shell:window.unminimize") gtk_window_deiconify(w);
            else return false;
            // Answers as soon as the request is made; the window manager may carry it out later,
            // so null does not mean the window has already changed.
            inv.responder->resolve(nullptr);
            return true;
          }};
}

}  // namespace vpos::shell

/*
 * Hands outside addresses to the desktop's opener, or only records them in an automation run. A
 * page call goes through the facility to open_external_url, which checks the shape of the address
 * before passing it to open_builtin_url. That last step does no checking of its own, so its direct
 * callers answer for the address they give.
 */
#include "shell/external_opener.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vpos::shell {
namespace {

constexpr std::string_view kWhatsAppPrefix = "https://wa.me/";
constexpr std::size_t kMaxUrlBytes = 8192;

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What encodeURIComponent leaves unescaped.
bool unreserved(char c) {
  // The search text ends before the literal's terminating NUL, so a NUL byte in the address is
  // refused too.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.!~*'()").find(c) != std::string_view::npos;
}

// Checks escapes without decoding them. Raw '&', '#' and spaces fail, so the text cannot add
// another query parameter or a fragment: "a%20b" passes, "a b" and "a%2" do not.
bool percent_encoded(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !hex_digit(text[i + 1]) || !hex_digit(text[i + 2])) return false;
      i += 2;
    } else if (!unreserved(text[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_openable_external_url(std::string_view url) {
  if (url.size() > kMaxUrlBytes || !url.starts_with(kWhatsAppPrefix)) return false;
  std::string_view rest = url.substr(kWhatsAppPrefix.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // The count stops at the first non-digit, so "+" or a space before the number leaves it at 0 and
  // the address is refused.
  if (digits == 0 || digits > 15) return false;
  rest.remove_prefix(digits);
  constexpr std::string_view kText = "?text=";
  if (!rest.starts_with(kText)) return false;
  // Empty text passes, so an address may end right after "?text=".
  return percent_encoded(rest.substr(kText.size()));
}

Result<void> open_external_url(App& app, std::string_view url) {
  if (!is_openable_external_url(url)) return fail(kExternalUrlRefused);
  return open_builtin_url(app, url);
}

Result<void> open_builtin_url(App& app, std::string_view url) {
  std::string address(url);
  // Returns before the desktop is involved, and succeeds even when no log file is named.
  if (app.config.automation) {
    if (const char* log = std::getenv("VORTHANE_TEST_EXTERNAL_URL_LOG"); log && *log) {
      std::ofstream out(log, std::ios::app);
      out << address << '\n';
      if (!out.flush()) return fail("Could not record the outside address");
    }
    return {};
  }
  GError* error = nullptr;
  GtkWindow* window = app.window ? GTK_WINDOW(app.window) : nullptr;
  if (!gtk_show_uri_on_window(window, address.c_str(), GDK_CURRENT_TIME, &error)) {
    std::string cause = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("Could not open the address: " + cause);
  }
  return {};
}

Facility external_opener_facility() {
  return {"shell", [](App& app, Invocation& inv) {
            if (inv.command != "shell:shell.openExternal") return false;
            const json& args = inv.args;
            // The key must be known to exist before args["url"] is read, because indexing a const
            // JSON object with a missing key is undefined.
            if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
              inv.responder->reject(kExternalUrlRefused);
              return true;
            }
            auto opened = open_external_url(app, args["url"].get_ref<const std::string&>());
            if (opened) inv.responder->resolve(nullptr);
            else inv.responder->reject(opened.error().message);
            return true;
          }};
}

}  // namespace vpos::shell

#include "shell/navigation.hpp"

#include <glib.h>

#include <string>

#include "shell/app.hpp"

namespace vpos::shell {

namespace {

struct ParsedUri {
  std::string scheme;
  std::string host;
  bool has_port_or_user = false;
  bool ok = false;
};

ParsedUri parse(std::string_view uri) {
  ParsedUri out;
  std::string text(uri);
  if (text.find('\0') != std::string::npos) return out;
  GUri* u = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!u) return out;
  if (const char* s = g_uri_get_scheme(u)) out.scheme = s;
  for (char& c : out.scheme) c = static_cast<char>(g_ascii_tolower(c));
  if (const char* h = g_uri_get_host(u)) out.host = h;
  out.has_port_or_user = g_uri_get_port(u) != -1 || g_uri_get_userinfo(u) != nullptr;
  g_uri_unref(u);
  out.ok = true;
  return out;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  ParsedUri p = parse(uri);
  return p.ok && p.scheme == kAppScheme && p.host == kAppHost && !p.has_port_or_user;
}

NavigationVerdict navigation_verdict(std::string_view uri, bool new_window, bool opener_installed) {
  ParsedUri p = parse(uri);
  if (!p.ok) return NavigationVerdict::Refuse;
  if (!new_window) {
    if (is_app_uri(uri)) return NavigationVerdict::Allow;
    // A frame whose document the app wrote itself: it has the app's origin
    // (or none, when sandboxed) and loads nothing from anywhere.
    if (uri == "about:srcdoc") return NavigationVerdict::Allow;
  }
  if (opener_installed && p.scheme == "https" && !p.host.empty()) return NavigationVerdict::HandToOpener;
  return NavigationVerdict::Refuse;
}

}  // namespace vpos::shell

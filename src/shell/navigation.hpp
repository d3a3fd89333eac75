// What the window may show, and who may reach native code.
//
// The webview holds the whole native surface (every command, the SQL
// facility, file access), so it shows nothing but the application's own
// pages:
// - a frame may load only vorthane://app/ pages (and about:srcdoc, a frame
//   the app writes itself, which inherits its origin); every other
//   navigation is refused before anything is fetched: another scheme, a
//   file dropped onto the window, a data: URL, an outside link;
// - no new window is ever opened;
// - an outside https: address is handed to the desktop's opener, and only
//   when the program installed one (Builder::open_external); without it,
//   outside links are refused like every other navigation.
// The bridge into native code exists only in the main frame of an app page
// (see app.cpp); a message that arrives while the main frame shows anything
// else is rejected without running.
#pragma once

#include <string_view>

namespace vpos::shell {

enum class NavigationVerdict {
  Allow,         // the frame loads it
  Refuse,        // nothing is loaded, the page stays as it is
  HandToOpener,  // refused here, opened by the desktop's opener instead
};

// uri: the navigation's target; new_window: the page asked for a new window
// (target=_blank, window.open); opener_installed: the program can hand an
// https: link to the desktop's opener.
NavigationVerdict navigation_verdict(std::string_view uri, bool new_window, bool opener_installed);

// True when uri is a page of the app's own origin (vorthane://app/...).
bool is_app_uri(std::string_view uri);

}  // namespace vpos::shell

// The one way an outside address leaves the app: handed to the desktop's
// opener (the user's browser or messaging app), never loaded in the window.
// Only the shapes a screen needs are allowed; today that is a WhatsApp
// click-to-chat link, https://wa.me/<digits>?text=<percent-encoded text>.
//
// Page call: shell.openExternal {url} -> null; any other address is refused
// with "This address cannot be opened" and nothing starts.
//
// In an automation run (the test build started with --automation) nothing is
// launched: the address is appended as one line to the file named by
// VORTHANE_TEST_EXTERNAL_URL_LOG, when set, for the test to read.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "shell/app.hpp"

namespace vpos::shell {

inline constexpr const char* kExternalUrlRefused = "This address cannot be opened";

// https://wa.me/ followed by 1 to 15 digits, then "?text=" and only the
// characters encodeURIComponent leaves, with well-formed %XX escapes.
bool is_openable_external_url(std::string_view url);

Result<void> open_external_url(App& app, std::string_view url);

// Opens an address the program itself names (never one from the page), such
// as the update host's download page; recorded the same way in automation.
Result<void> open_builtin_url(App& app, std::string_view url);

Facility external_opener_facility();

}  // namespace vpos::shell

// The shell operations the page is granted besides its commands: message,
// open and save dialogs; reading a file as bytes or text and writing a text
// file; maximising, focusing, showing and un-minimising the window.
//
// Page calls (through window.vorthane):
//   dialog.message {text, title?, kind?: "info"|"warning"|"error"} -> null
//   dialog.open {title?, multiple?, directory?, defaultPath?, filters?: [{name, extensions}]}
//       -> path, array of paths (multiple) or null when cancelled
//   dialog.save {title?, defaultPath?, filters?} -> path or null
//   (end-to-end tests queue the next answers instead: dialog_answers.hpp)
//   fs.readFile {path} -> the bytes as base64 (the page wrapper returns a Uint8Array)
//   fs.readTextFile {path} -> text (UTF-8)
//   fs.writeTextFile {path, contents} -> null
//   window.maximize | focus | show | unminimize {} -> null
// Paths must be absolute.
#pragma once

#include <string>

#include "common/error.hpp"
#include "shell/app.hpp"

namespace vpos::shell {

Facility dialog_facility();
Facility fs_facility();
Facility window_facility();

// The file operations behind fs_facility, usable without a window.
Result<std::string> read_file_bytes(const std::string& path);
Result<std::string> read_text_file(const std::string& path);
Result<void> write_text_file(const std::string& path, const std::string& contents);

std::string base64_encode(std::string_view bytes);

}  // namespace vpos::shell

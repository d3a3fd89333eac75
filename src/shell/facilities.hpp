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
// Paths follow the rules of every path the page gives (common/page_path.hpp):
// absolute, no NUL byte, nothing inside the protected directory (the
// application data directory). A text file is written as a whole through a
// temporary sibling, fsync, rename and a directory fsync, so a crash leaves
// the old file or the new one, and a link at the target name is replaced,
// never written through.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "shell/app.hpp"

namespace vpos::shell {

Facility dialog_facility();
Facility fs_facility(std::filesystem::path protected_dir);
Facility window_facility();

// The file operations behind fs_facility, usable without a window.
Result<std::string> read_file_bytes(const std::string& path, const std::filesystem::path& protected_dir);
Result<std::string> read_text_file(const std::string& path, const std::filesystem::path& protected_dir);
Result<void> write_text_file(const std::string& path, const std::string& contents,
                             const std::filesystem::path& protected_dir);

std::string base64_encode(std::string_view bytes);

}  // namespace vpos::shell

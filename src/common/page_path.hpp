// Paths the page hands to native code: files it reads or writes through the
// shell, a printer's device path, import, export and backup files.
//
// The page is trusted with the shop's own files, never with the files this
// program keeps for itself. Every such path
// - is absolute (the working directory is the application data directory,
//   so a relative name would land among the database files);
// - holds no NUL byte (the system would act on a shorter, different path);
// - once every symbolic link in it is resolved, lies outside the protected
//   directory, the application data directory (the database and its image,
//   the register files, the logs). The check is made on what was actually
//   opened (/proc/self/fd), so a link swapped in meanwhile gains nothing.
// Writing never follows the last component, so a link planted at the target
// name cannot redirect a write, and never truncates a file in place.
//
// An empty protected directory, or one that does not exist, protects
// nothing. Error texts are the sentences below or the system's own text,
// for the caller to wrap with its step label.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace vpos {

// "The file path must be absolute", "The file path contains a NUL byte".
Result<void> check_page_path_text(std::string_view path);
// The NUL part alone, for paths whose other forms a command words itself
// (a backup destination's missing or bare folder).
Result<void> check_page_path_nul(std::string_view path);

// Opens an existing file for reading (links followed). Also "The file path
// lies inside the application's data directory".
Result<UniqueFd> open_page_file_for_reading(std::string_view path, const std::filesystem::path& protected_dir);

// The same for a file that must be a regular file (a backup): the open never
// waits (a FIFO would wait for a writer, a device for its line), and what it
// opened is refused unless it is a regular file, before anything is read:
// "The file path names no regular file".
Result<UniqueFd> open_page_regular_file_for_reading(std::string_view path, const std::filesystem::path& protected_dir);

// Opens a file for writing as a printer target is written: the directory is
// resolved and checked before anything is created in it; the last component
// is opened without following a link ("The file path ends in a symbolic
// link"), without blocking and never as the controlling terminal; a regular
// file is appended to, or created when missing, never truncated. Device
// nodes and FIFOs are opened as they are. Also "The file path names no file"
// (a path ending in "/", "." or "..").
Result<UniqueFd> open_page_file_for_writing(std::string_view path, const std::filesystem::path& protected_dir);

// Where a whole-file replacement (temporary sibling and rename) of path
// goes: its directory with every link resolved, and the last component as
// given, so the rename replaces a link there instead of writing through it.
Result<std::filesystem::path> page_replacement_target(std::string_view path,
                                                      const std::filesystem::path& protected_dir);

// For a file a library opens by its name (SQLite opens a database, and the
// journals beside it, itself): the path with every link in it resolved,
// which is what the caller then hands on. Refused like the paths above when
// it lies inside the protected directory, unless it is `allowed` (also
// resolved): the one file there that the caller's page works on.
Result<std::filesystem::path> resolve_page_path(std::string_view path, const std::filesystem::path& protected_dir,
                                                const std::filesystem::path& allowed = {});

}  // namespace vpos

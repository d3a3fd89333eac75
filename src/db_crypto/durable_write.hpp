// Durable writes for every file kept beside the database (and the backup
// writer's files): write a new temporary sibling 0600, fsync it, rename it
// into place, fsync the directory. A failed or interrupted write never leaves
// a torn target: the target is either its old content or the new one.
//
// Error texts mention backups because the backup writer uses the same
// procedures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vpos {

// The temporary sibling for target: "." + name + ".tmp-" + pid + "-" + nanos.
// Fails with "Backup path must include a filename" when target has no valid
// UTF-8 final component.
Result<std::filesystem::path> temporary_sibling(const std::filesystem::path& target);

// Writes bytes into a new temporary sibling of target (created exclusively,
// mode 0600) and fsyncs it. Returns the temporary path; does not rename.
Result<std::filesystem::path> write_file_atomic(const std::filesystem::path& target, std::span<const uint8_t> bytes);

// write_file_atomic, rename over target, fsync the directory. Replaces an
// existing target atomically.
Result<> write_file_durably(const std::filesystem::path& target, std::span<const uint8_t> bytes);

// Like write_file_durably but never replaces an existing target, even one
// created by someone else meanwhile: "Destination already exists: " + path.
Result<> write_new_file(const std::filesystem::path& target, std::span<const uint8_t> bytes);

// Reads a whole file (following symlinks). The error text is the OS cause
// alone (strerror), for the caller to wrap.
Result<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& p);

// fsync of a directory, so a rename or unlink inside it survives power loss.
Result<> sync_directory(const std::filesystem::path& dir);

}  // namespace vpos

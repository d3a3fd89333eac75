// Room on the data directory's file system for the copies that a start-up
// recovery or a restore writes beside the database before it may remove
// anything. Such work asks for its room first, so that a disk too full for
// it is told as such, with how much is needed, before a byte is written.
//
// The one text of a refusal (the UI reads the two numbers back):
//   "Not enough free disk space: <needed> bytes are needed and <free> are free"
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vpos {

inline constexpr std::string_view kNotEnoughSpacePrefix = "Not enough free disk space: ";

std::string not_enough_space_text(uint64_t needed, uint64_t free);
bool is_not_enough_space(std::string_view text);

// Bytes an ordinary writer may still use on the file system of dir, once
// the files replaced a moment ago are let go of (retired_file.hpp);
// nullopt when that cannot be read.
std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& dir);

// not_enough_space_text when fewer than `needed` bytes are free. Free space
// that cannot be read passes: the writes themselves will tell.
Result<> require_disk_room(const std::filesystem::path& dir, uint64_t needed);

// Whether a failure text is a write that found no room: the system's words
// for a full disk or an exceeded quota, or SQLite's.
bool is_out_of_space_failure(std::string_view text);

}  // namespace vpos

/*
 * Measures the free room on a file system and words, or recognises, the failures of a full disk.
 * The refusal is built and recognised through one shared prefix, so the two stay in step.
 */
#include "db_crypto/disk_room.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "db_crypto/retired_file.hpp"

namespace vpos {

std::string not_enough_space_text(uint64_t needed, uint64_t free) {
  return std::string(kNotEnoughSpacePrefix) + std::to_string(needed) + " bytes are needed and " + std::to_string(free) +
         " are free";
}

bool is_not_enough_space(std::string_view text) { return text.find(kNotEnoughSpacePrefix) != std::string_view::npos; }

std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& dir) {
  // Files already replaced count as gone: their room is free once they are
  // let go of, a moment after the re-encryption that replaced them.
  wait_for_background_closes();
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
  // Widened to 128 bits before multiplying, so a huge file system cannot wrap round to a small
  // figure; the result is capped at UINT64_MAX.
  const unsigned __int128 room = (unsigned __int128)vfs.f_bavail * vfs.f_frsize;
  return room > UINT64_MAX ? UINT64_MAX : uint64_t(room);
}

Result<> require_disk_room(const std::filesystem::path& dir, uint64_t needed) {
  auto free = free_disk_bytes(dir);
  if (!free || *free >= needed) return {};
  return fail(not_enough_space_text(needed, *free));
}

// Matches by wording, so a caller's prefix does no harm, but the text must carry strerror's
// message unchanged.
bool is_out_of_space_failure(std::string_view text) {
  return text.find(std::strerror(ENOSPC)) != std::string_view::npos ||
         text.find(std::strerror(EDQUOT)) != std::string_view::npos ||
         text.find("database or disk is full") != std::string_view::npos;
}

}  // namespace vpos

// store-requests.enc: the register's mutations whose outcome it has not
// seen yet, so that none is lost or run twice.
//
// Content: a compact JSON array of CommandRequest records in the order they
// were added; each `command` carries its owner tag, "@" + employee id + ":"
// before the operation name. Sealed with encrypt_with_secret and replaced
// whole with write_file_durably. A missing file is an empty journal; an
// emptied journal is written as an empty array, never deleted.
//
// A journal that cannot be read may hold a committed sale: loading it fails
// and the caller sends nothing, so the file is never written over.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "store_service/protocol/command_request.hpp"

namespace vpos {

inline constexpr const char* kRequestJournalFile = "store-requests.enc";
inline constexpr const char* kJournalNeedsRecovery = "Register request journal needs recovery";

// Failures: the system's text (unreadable), decrypt_with_secret's texts,
// kJournalNeedsRecovery (not an array of CommandRequest records).
Result<std::vector<CommandRequest>> load_request_journal(const std::filesystem::path& dir, const std::string& secret);

std::string encode_request_journal(const std::vector<CommandRequest>& entries);
Result<std::vector<CommandRequest>> decode_request_journal(std::string_view text);

// encrypt_with_secret's and write_file_durably's texts.
Result<> save_request_journal(const std::filesystem::path& dir, const std::string& secret,
                              const std::vector<CommandRequest>& entries);

}  // namespace vpos

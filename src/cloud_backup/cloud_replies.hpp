// The maker cloud's replies to the backup routes, read without any I/O (the
// commands and the fuzz target share them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/canonical_json.hpp"
#include "common/error.hpp"

namespace vpos {

inline constexpr std::uint64_t kCloudUploadPartBytes = 8'388'608;
inline constexpr std::uint64_t kCloudDownloadMinBytes = 64;

// One stored cloud backup. Read strictly (the five required fields of their
// types, unknown keys ignored); written with all six keys, expires_at null
// when absent.
struct CloudBackupMetadata {
  std::string id;
  std::uint64_t byte_length = 0;
  std::string sha256;
  std::uint32_t schema_version = 0;
  std::string created_at;
  std::optional<std::string> expires_at;
  nlohmann::ordered_json to_json() const;
};
std::optional<CloudBackupMetadata> read_cloud_backup_metadata(const json& value);
// {"backups": [metadata...]} in the service's order; nullopt when any part
// does not read.
std::optional<std::vector<CloudBackupMetadata>> read_cloud_backup_list(const json& body);
// The create-upload answer: the upload id (UUID text, kept as sent), or
// "Invalid upload id" / "Unsupported upload part size". The id is returned
// with the failure for the part size, so the upload can still be cancelled.
struct UploadSession {
  std::optional<std::string> id;  // set once the id read
  std::optional<std::string> failure;
};
UploadSession read_upload_reply(const json& body);
// The failure text of a refused request, by the body's "code".
std::string cloud_failure_text(const json& body);

// The download answer's head: what a restore needs before it writes a byte.
struct DownloadHead {
  std::uint16_t status = 0;
  std::optional<std::string> encrypted;  // x-backup-encrypted
  std::optional<std::string> sha256;     // x-backup-sha256
  std::optional<std::uint64_t> content_length;
};
// The expected lower-case digest and length, or the head's refusal:
// "The encrypted cloud backup could not be downloaded", "The cloud backup
// format is not supported", "Cloud backup checksum is missing", "Invalid
// cloud backup size". The digest header may be in either case; the
// download compares it with the file's digest without regard to case.
struct DownloadExpectation {
  std::string sha256;  // as the head gave it
  std::uint64_t length = 0;
};
Result<DownloadExpectation> check_download_head(const DownloadHead& head);

}  // namespace vpos

/*
 * Turns the service's parsed JSON and the head of a download into checked values. The
 * single-backup and list readers accept a reply whole or not at all, and the list reader passes
 * each element through the single-backup one. The upload reader can return an id together with a
 * failure, because its caller still needs the id to cancel. The download check stops at the first
 * condition that fails, so the order of its lines decides which message the user sees.
 */
#include "cloud_backup/cloud_replies.hpp"

#include "common/ids.hpp"

namespace vpos {

namespace {

// A value built in code from a signed integer is held as signed even when it is positive, so the
// second test lets a signed 5 read as 5. -1, 5.0 and "5" give nullopt.
std::optional<std::uint64_t> unsigned_of(const json& v) {
  if (!v.is_number_unsigned()) {
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::uint64_t(v.get<std::int64_t>());
    return std::nullopt;
  }
  return v.get<std::uint64_t>();
}

bool all_hex(const std::string& s) {
  // Empty text passes this loop, so check_download_head tests the length first.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

std::optional<CloudBackupMetadata> read_cloud_backup_metadata(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> const json* {
    auto it = v.find(key);
    // Points into v, so the result is good only while v is alive and unchanged.
    return it != v.end() && it->is_string() ? &*it : nullptr;
  };
  auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = v.find(key);
    return it == v.end() ? std::nullopt : unsigned_of(*it);
  };
  const json* id = text("id");
  const json* sha = text("sha256");
  const json* created = text("created_at");
  auto length = number("byte_length");
  auto schema = number("schema_version");
  // The range test comes before the narrowing to 32 bits below; without it 4294967296 would be
  // stored as version 0.
  if (!id || !sha || !created || !length || !schema || *schema > 0xffffffffu) return std::nullopt;
  CloudBackupMetadata m;
  m.id = id->get<std::string>();
  m.byte_length = *length;
  m.sha256 = sha->get<std::string>();
  m.schema_version = std::uint32_t(*schema);
  m.created_at = created->get<std::string>();
  // Absent and null both mean no expiry, but a value of another type refuses the whole record.
  if (auto it = v.find("expires_at"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    m.expires_at = it->get<std::string>();
  }
  return m;
}

nlohmann::ordered_json CloudBackupMetadata::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["byte_length"] = byte_length;
  j["sha256"] = sha256;
  j["schema_version"] = schema_version;
  j["created_at"] = created_at;
  j["expires_at"] = expires_at ? nlohmann::ordered_json(*expires_at) : nlohmann::ordered_json(nullptr);
  return j;
}

std::optional<std::vector<CloudBackupMetadata>> read_cloud_backup_list(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("backups");
  if (it == body.end() || !it->is_array()) return std::nullopt;
  std::vector<CloudBackupMetadata> out;
  for (const json& e : *it) {
    auto m = read_cloud_backup_metadata(e);
    if (!m) return std::nullopt;
    out.push_back(std::move(*m));
  }
  return out;
}

UploadSession read_upload_reply(const json& body) {
  UploadSession s;
  auto id = body.is_object() ? body.find("id") : body.end();
  // The tests run in this order so that id is dereferenced only for an object that has the key,
  // and read as text only once it is a string.
  if (!body.is_object() || id == body.end() || !id->is_string() || !is_uuid_text(id->get_ref<const std::string&>())) {
    s.failure = "Invalid upload id";
    return s;
  }
  s.id = id->get<std::string>();
  auto part = body.find("part_bytes");
  // nullopt compares unequal to the constant, so a part size that is text or negative ends in this
  // failure too. s.id is already set by then.
  if (part == body.end() || unsigned_of(*part) != kCloudUploadPartBytes) s.failure = "Unsupported upload part size";
  return s;
}

std::string cloud_failure_text(const json& body) {
  if (body.is_object())
    if (auto it = body.find("code"); it != body.end() && it->is_string()) {
      const auto& code = it->get_ref<const std::string&>();
      // Only these two codes reach the caller as they are; another code, or a body without one,
      // gets the general sentence.
      if (code == "backup_too_large" || code == "backup_in_progress") return code;
    }
  return "The encrypted cloud backup could not be uploaded";
}

Result<DownloadExpectation> check_download_head(const DownloadHead& h) {
  if (h.status < 200 || h.status > 299) return fail("The encrypted cloud backup could not be downloaded");
  if (h.encrypted != "v1") return fail("The cloud backup format is not supported");
  if (!h.sha256 || h.sha256->size() != 64 || !all_hex(*h.sha256)) return fail("Cloud backup checksum is missing");
  // Both bounds are inclusive: 64 and 1,000,000,000 bytes pass, 63 does not.
  if (!h.content_length || *h.content_length < kCloudDownloadMinBytes || *h.content_length > 1'000'000'000)
    return fail("Invalid cloud backup size");
  return DownloadExpectation{*h.sha256, *h.content_length};
}

}  // namespace vpos

// Any answer of the maker's cloud or account service: every reader must
// accept or refuse it without crashing, a metadata record read must write
// back to one that reads the same, an upload session's id is always UUID
// text, and an approval carries exactly the 32 bytes its Base64 names.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backup_recovery/recovery_replies.hpp"
#include "cloud_backup/cloud_replies.hpp"
#include "common/base64.hpp"
#include "common/ids.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks a status; the rest is the body.
  static constexpr std::uint16_t kStatuses[] = {200, 200, 200, 201, 400, 404, 429, 500, 503, 302};
  const std::uint16_t status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string backup_id = "0190aaaa-0000-7000-8000-0000000000ac";

  if (auto start = vpos::read_start_reply(status, text)) {
    if (status < 200 || status > 299 || start->device_code.size() != 32) std::abort();
  }
  std::string poll_body = text;
  auto verdict = vpos::read_poll_reply(status, poll_body, backup_id);
  if (verdict.kind == vpos::PollVerdict::Approved) {
    if (status < 200 || status > 299) std::abort();
    auto body = vpos::json::parse(text);
    if (body.at("backup_id") != backup_id) std::abort();
    auto key = vpos::decode_base64_strict(body.at("backup_key").get<std::string>());
    if (!key || key->size() != 32 || !std::equal(key->begin(), key->end(), verdict.key.begin())) std::abort();
  }
  if (verdict.kind == vpos::PollVerdict::Fail && verdict.failure.empty()) std::abort();

  vpos::json body = vpos::json::parse(text, nullptr, false);
  if (body.is_discarded()) return 0;
  if (auto m = vpos::read_cloud_backup_metadata(body)) {
    auto again = vpos::read_cloud_backup_metadata(vpos::json::parse(m->to_json().dump()));
    if (!again || again->to_json() != m->to_json()) std::abort();
  }
  if (auto list = vpos::read_cloud_backup_list(body)) {
    if (list->size() != body.at("backups").size()) std::abort();
  }
  auto upload = vpos::read_upload_reply(body);
  if (upload.id && !vpos::is_uuid_text(*upload.id)) std::abort();
  if (!upload.id && !upload.failure) std::abort();
  if (!upload.failure && body.at("part_bytes") != vpos::kCloudUploadPartBytes) std::abort();
  auto code = vpos::cloud_failure_text(body);
  if (code.empty()) std::abort();

  vpos::DownloadHead head{status,
                          body.is_object() && body.contains("e") && body["e"].is_string()
                              ? std::optional<std::string>(body["e"].get<std::string>())
                              : std::nullopt,
                          body.is_object() && body.contains("s") && body["s"].is_string()
                              ? std::optional<std::string>(body["s"].get<std::string>())
                              : std::nullopt,
                          body.is_object() && body.contains("n") && body["n"].is_number_unsigned()
                              ? std::optional<std::uint64_t>(body["n"].get<std::uint64_t>())
                              : std::nullopt};
  if (auto ok = vpos::check_download_head(head)) {
    if (ok->sha256.size() != 64 || ok->length < 64 || ok->length > 1'000'000'000 || head.encrypted != "v1")
      std::abort();
  }
  return 0;
}

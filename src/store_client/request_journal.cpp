/*
 * Keeps a list of CommandRequest records on disk as one encrypted JSON array. Saving encodes,
 * encrypts and writes; loading reads, decrypts and decodes, so both need the same directory and
 * secret.
 */
#include "store_client/request_journal.hpp"

#include "common/durable_write.hpp"
#include "db_crypto/crypto.hpp"

namespace vpos {

std::string encode_request_journal(const std::vector<CommandRequest>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    // The comma goes before every record but the first: no entries give "[]", two give "[a,b]".
    if (i) out += ',';
    out += canonical_command_request(entries[i]);
  }
  out += ']';
  return out;
}

Result<std::vector<CommandRequest>> decode_request_journal(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value || !value->is_array()) return fail(kJournalNeedsRecovery);
  std::vector<CommandRequest> entries;
  entries.reserve(value->size());
  for (const json& item : *value) {
    auto entry = command_request_from_json(item);
    // One bad record fails the whole list; skipping it would let the next save drop it from the
    // file.
    if (!entry) return fail(kJournalNeedsRecovery);
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<std::vector<CommandRequest>> load_request_journal(const std::filesystem::path& dir, const std::string& secret) {
  const auto path = dir / kRequestJournalFile;
  if (!path_present(path)) return std::vector<CommandRequest>{};
  VPOS_TRY_ASSIGN(auto bytes, read_whole_file(path));
  VPOS_TRY_ASSIGN(auto plain, decrypt_with_secret(secret, bytes.data(), bytes.size()));
  // The view borrows plain's bytes, which live until decoding has returned its own records.
  return decode_request_journal(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

Result<> save_request_journal(const std::filesystem::path& dir, const std::string& secret,
                              const std::vector<CommandRequest>& entries) {
  const std::string text = encode_request_journal(entries);
  VPOS_TRY_ASSIGN(auto sealed, encrypt_with_secret(secret, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return write_file_durably(dir / kRequestJournalFile, sealed);
}

}  // namespace vpos

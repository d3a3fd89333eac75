#include "store_service/policy/command_policy.hpp"

#include "common/canonical_json.hpp"
#include "common/embedded_file.hpp"

// The table text, pulled in whole by the assembler (the path comes from the
// build), so the bytes are exactly the committed file's.
VPOS_EMBED_FILE(vpos_command_policy, VPOS_COMMAND_POLICY_PATH);

namespace vpos {

std::string_view store_command_policy_text() {
  return std::string_view(vpos_command_policy, size_t(vpos_command_policy_end - vpos_command_policy));
}

namespace {

// The table as the build writes it: compact, printable ASCII, no escapes.
// Every check of a command parses the table, several times a command, so
// this form is read directly; a text that strays from it in any way (white
// space, an escape, another character, another shape) gets nothing from here
// and goes to the JSON parser, which gives the same rows for what this
// accepts and judges everything else.
class CompactTable {
 public:
  explicit CompactTable(std::string_view text) : text_(text) {}

  std::optional<std::vector<StoreCommandPolicy>> rows() {
    std::vector<StoreCommandPolicy> rows;
    if (!take("[")) return std::nullopt;
    if (take("]")) return at_end() ? std::optional(std::move(rows)) : std::nullopt;
    do {
      StoreCommandPolicy row;
      if (!take("[") || !string(row.command) || !take(",")) return std::nullopt;
      if (!take("null")) {
        std::string permission;
        if (!string(permission)) return std::nullopt;
        row.permission = std::move(permission);
      }
      if (!take(",")) return std::nullopt;
      if (take("true")) row.mutation = true;
      else if (!take("false")) return std::nullopt;
      if (!take("]")) return std::nullopt;
      rows.push_back(std::move(row));
    } while (take(","));
    if (!take("]") || !at_end()) return std::nullopt;
    return rows;
  }

 private:
  bool take(std::string_view token) {
    if (!text_.substr(at_).starts_with(token)) return false;
    at_ += token.size();
    return true;
  }
  bool string(std::string& out) {
    if (!take("\"")) return false;
    size_t end = at_;
    while (end < text_.size() && text_[end] != '"') {
      unsigned char c = static_cast<unsigned char>(text_[end]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++end;
    }
    if (end == text_.size()) return false;
    out.assign(text_.substr(at_, end - at_));
    at_ = end + 1;
    return true;
  }
  bool at_end() const { return at_ == text_.size(); }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

Result<std::vector<StoreCommandPolicy>> parse_store_command_policy(std::string_view text) {
  if (auto rows = CompactTable(text).rows()) return std::move(*rows);
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_array()) return fail(kInvalidStoreCommandMetadata);
  std::vector<StoreCommandPolicy> rows;
  rows.reserve(parsed->size());
  for (const json& row : *parsed) {
    if (!row.is_array() || row.size() != 3 || !row[0].is_string() || !(row[1].is_string() || row[1].is_null()) ||
        !row[2].is_boolean())
      return fail(kInvalidStoreCommandMetadata);
    StoreCommandPolicy policy{row[0].get<std::string>(), std::nullopt, row[2].get<bool>()};
    if (row[1].is_string()) policy.permission = row[1].get<std::string>();
    rows.push_back(std::move(policy));
  }
  return rows;
}

Result<std::vector<StoreCommandPolicy>> store_command_allowlist() {
  return parse_store_command_policy(store_command_policy_text());
}

const StoreCommandPolicy* find_store_command(const std::vector<StoreCommandPolicy>& table, std::string_view command) {
  for (const auto& row : table)
    if (row.command == command) return &row;
  return nullptr;
}

}  // namespace vpos

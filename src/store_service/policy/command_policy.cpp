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

Result<std::vector<StoreCommandPolicy>> parse_store_command_policy(std::string_view text) {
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

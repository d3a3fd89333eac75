/*
 * Converts a host plan to JSON text and back, and loads one from a directory. Decoding stops at
 * the first failed check, so the order of the checks decides which error is reported. Loading puts
 * the same prefix on file and decoding failures.
 */
#include "db_crypto/host_plan.hpp"

#include "common/canonical_json.hpp"
#include "common/durable_write.hpp"

namespace vpos {

std::string encode_host_plan(const HostPlan& plan) {
  return std::string("{\"version\":1,\"adopt\":") + (plan.adopt ? "true" : "false") + "}";
}

Result<HostPlan> decode_host_plan(std::string_view text) {
  VPOS_TRY_ASSIGN(auto value, parse_json_strict(text));
  if (!value.is_object()) return fail("invalid type: expected an object");
  // Runs before the version check: {"version":2,"x":1} fails on x, not on its version.
  for (auto it = value.begin(); it != value.end(); ++it)
    if (it.key() != "version" && it.key() != "adopt") return fail("unknown field `" + it.key() + "`");
  auto version = value.find("version");
  if (version == value.end()) return fail("missing field `version`");
  // The type test must come first, as get would convert other numbers. 256 or -1 fails here; 2
  // passes and is refused below as unsupported.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 255)
    return fail("invalid type: field `version` must be an unsigned 8-bit integer");
  if (version->get<std::uint64_t>() != 1)
    return fail("unsupported host plan version " + std::to_string(version->get<std::uint64_t>()));
  auto adopt = value.find("adopt");
  if (adopt == value.end()) return fail("missing field `adopt`");
  if (!adopt->is_boolean()) return fail("invalid type: field `adopt` must be a boolean");
  return HostPlan{adopt->get<bool>()};
}

Result<HostPlan> read_host_plan(const std::filesystem::path& dir) {
  auto text = read_text_file(dir / kStoreMainFile);
  if (!text) return fail("Read store configuration: " + text.error().message);
  auto plan = decode_host_plan(*text);
  if (!plan) return fail("Read store configuration: " + plan.error().message);
  return plan;
}

}  // namespace vpos

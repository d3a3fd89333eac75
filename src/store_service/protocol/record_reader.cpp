#include "store_service/protocol/record_reader.hpp"

namespace vpos {

Result<> check_record_members(const json& value, std::initializer_list<std::string_view> known) {
  if (!value.is_object()) return fail("invalid type: expected an object");
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool found = false;
    for (std::string_view k : known) found = found || it.key() == k;
    if (!found) return fail("unknown field `" + it.key() + "`");
  }
  return {};
}

Result<std::string> record_string(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return fail("missing field `" + std::string(name) + "`");
  if (!it->is_string()) return fail("invalid type: field `" + std::string(name) + "` must be a string");
  return it->get<std::string>();
}

Result<std::optional<std::string>> record_optional_string(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail("invalid type: field `" + std::string(name) + "` must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace vpos

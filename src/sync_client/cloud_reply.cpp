// Reading the answer of "/api/pos/sync".
#include "sync_client/cloud_push.hpp"

namespace vpos {

Result<std::set<int64_t>> read_sync_reply(const std::string& body) {
  int processed_keys = 0;
  // Counted while parsing because the finished object holds just one value per key. Depth 1 limits
  // it to the outermost object; a nested `processed` is ignored.
  json::parser_callback_t count = [&](int d, json::parse_event_t e, json& parsed) {
    if (e == json::parse_event_t::key && d == 1 && parsed == "processed") ++processed_keys;
    return true;
  };
  json v = json::parse(body, count, false);
  if (v.is_discarded()) return fail("the body is not JSON");
  if (!v.is_object()) return fail("expected a JSON object");
  if (processed_keys > 1) return fail("duplicate field `processed`");
  std::set<int64_t> out;
  auto it = v.find("processed");
  if (it == v.end()) return out;
  if (!it->is_array()) return fail("`processed` is not an array");
  for (const json& id : *it) {
    // Tested first because an unsigned value also passes is_number_integer and would turn negative
    // in int64: 9223372036854775808 is refused here. A value like 3.0 fails the next test.
    if (id.is_number_unsigned() && id.get<uint64_t>() > uint64_t(INT64_MAX)) return fail("id out of range");
    if (!id.is_number_integer()) return fail("`processed` holds a value that is not an integer");
    out.insert(id.get<int64_t>());
  }
  return out;
}

}  // namespace vpos

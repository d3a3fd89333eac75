#include "store_service/backup/snapshot_records.hpp"

#include "common/canonical_json.hpp"
#include "db_crypto/crypto.hpp"

namespace vpos {
namespace {

std::string json_quoted(std::string_view s) { return json(std::string(s)).dump(); }

}  // namespace

SnapshotIdentity::~SnapshotIdentity() {
  wipe_secret(private_key);
  wipe_secret(local_register);
}

std::string encode_snapshot_identity(const SnapshotIdentity& id) {
  return "{\"certificate\":" + json_quoted(id.certificate) + ",\"privateKey\":" + json_quoted(id.private_key) +
         ",\"localRegister\":" + json_quoted(id.local_register) + "}";
}

Result<SnapshotIdentity> decode_snapshot_identity(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return fail("invalid type: expected an object");
  SnapshotIdentity out;
  std::string* targets[] = {&out.certificate, &out.private_key, &out.local_register};
  const char* names[] = {"certificate", "privateKey", "localRegister"};
  for (int i = 0; i < 3; ++i) {
    auto it = value->find(names[i]);
    if (it == value->end() || !it->is_string()) return fail(std::string("missing or invalid field `") + names[i] + "`");
    *targets[i] = it->get<std::string>();
  }
  for (auto& member : value->items())
    if (member.value().is_string()) wipe_secret(member.value().get_ref<std::string&>());
  return out;
}

std::string encode_snapshot_manifest(const SnapshotManifest& m) {
  auto opt = [](const std::optional<std::string>& s) { return s ? json_quoted(*s) : std::string("null"); };
  return "{\n  \"version\": " + std::to_string(m.version) + ",\n  \"database\": " + json_quoted(m.database) +
         ",\n  \"databaseHash\": " + json_quoted(m.database_hash) + ",\n  \"identity\": " + opt(m.identity) +
         ",\n  \"identityHash\": " + opt(m.identity_hash) + "\n}";
}

Result<SnapshotManifest> decode_snapshot_manifest(std::string_view text) {
  VPOS_TRY_ASSIGN(auto value, parse_json_strict(text));
  if (!value.is_object()) return fail("invalid type: expected an object");
  SnapshotManifest m;
  auto version = value.find("version");
  if (version == value.end() || !version->is_number_integer()) return fail("missing or invalid field `version`");
  m.version = version->get<int64_t>();
  for (auto [name, target] : {std::pair{"database", &m.database}, std::pair{"databaseHash", &m.database_hash}}) {
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return fail(std::string("missing or invalid field `") + name + "`");
    *target = it->get<std::string>();
  }
  for (auto [name, target] : {std::pair{"identity", &m.identity}, std::pair{"identityHash", &m.identity_hash}}) {
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(std::string("invalid field `") + name + "`");
    *target = it->get<std::string>();
  }
  return m;
}

}  // namespace vpos

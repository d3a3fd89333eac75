#include "store_service/protocol/register_connection.hpp"

#include "db_crypto/crypto.hpp"
#include "store_service/protocol/record_reader.hpp"

namespace vpos {
namespace {

constexpr std::string_view kConnectionMembers[] = {"storeId",    "registerId",     "deviceId",
                                                   "credential", "certificatePem", "endpoint"};

std::string json_text(std::string_view s) { return json(std::string(s)).dump(); }

}  // namespace

std::string encode_register_connection(const RegisterConnection& c) {
  const std::string* values[] = {&c.store_id,   &c.register_id,     &c.device_id,
                                 &c.credential, &c.certificate_pem, &c.endpoint};
  std::string out = "{";
  for (size_t i = 0; i < 6; ++i) {
    if (i) out += ',';
    out += json_text(kConnectionMembers[i]);
    out += ':';
    out += json_text(*values[i]);
  }
  out += '}';
  return out;
}

json register_connection_json(const RegisterConnection& c) {
  return json{{"storeId", c.store_id},      {"registerId", c.register_id},         {"deviceId", c.device_id},
              {"credential", c.credential}, {"certificatePem", c.certificate_pem}, {"endpoint", c.endpoint}};
}

Result<RegisterConnection> register_connection_from_json(const json& value) {
  std::string fields[6];
  if (value.is_array()) {
    if (value.size() != 6) return fail("invalid length " + std::to_string(value.size()) + ", expected 6 strings");
    for (size_t i = 0; i < 6; ++i) {
      if (!value[i].is_string()) return fail("invalid type: element " + std::to_string(i) + " must be a string");
      fields[i] = value[i].get<std::string>();
    }
  } else {
    if (auto r = check_record_members(value, {kConnectionMembers[0], kConnectionMembers[1], kConnectionMembers[2],
                                              kConnectionMembers[3], kConnectionMembers[4], kConnectionMembers[5]});
        !r)
      return std::unexpected(r.error());
    for (size_t i = 0; i < 6; ++i) {
      VPOS_TRY_ASSIGN(auto f, record_string(value, kConnectionMembers[i]));
      fields[i] = std::move(f);
    }
  }
  return RegisterConnection{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                            std::move(fields[3]), std::move(fields[4]), std::move(fields[5])};
}

Result<RegisterConnection> decode_register_connection(std::string_view text) {
  VPOS_TRY_ASSIGN(auto value, parse_json_strict(text));
  return register_connection_from_json(value);
}

std::string credential_hash(std::string_view credential) { return sha256_hex(credential); }

}  // namespace vpos

// RegisterConnection, in the one form both programs read and write. It tells a register where its store is, which
// certificate to trust and which credential to present. JSON: an object of exactly six text members, written compactly
// in the order storeId, registerId, deviceId, credential, certificatePem, endpoint. Read strictly: every member present
// and a string, no other member, none twice; the same six strings as an
// array in that order are read too.
//
// The store keeps a credential only as credential_hash: the lower-case hex
// SHA-256 of the credential's text (its 64 characters, not the 32 bytes they
// spell).
#pragma once

#include <string>
#include <string_view>

#include "common/canonical_json.hpp"
#include "common/error.hpp"

namespace vpos {

struct RegisterConnection {
  std::string store_id;
  std::string register_id;
  std::string device_id;
  std::string credential;
  std::string certificate_pem;
  std::string endpoint;
  bool operator==(const RegisterConnection&) const = default;
};

std::string encode_register_connection(const RegisterConnection& c);
// The record as a JSON object (members in key order, as every reply of the store).
json register_connection_json(const RegisterConnection& c);
Result<RegisterConnection> decode_register_connection(std::string_view text);
// From a value the strict parser produced (duplicates already refused).
Result<RegisterConnection> register_connection_from_json(const json& value);

std::string credential_hash(std::string_view credential);

}  // namespace vpos

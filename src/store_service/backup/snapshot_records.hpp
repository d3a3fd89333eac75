// The two records of a store snapshot set: the identity member's content
// and the manifest that names the members with their digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vpos {

// Identity: compact JSON {"certificate","privateKey","localRegister"}, texts.
struct SnapshotIdentity {
  std::string certificate;
  std::string private_key;
  std::string local_register;
  ~SnapshotIdentity();
};
std::string encode_snapshot_identity(const SnapshotIdentity& identity);
// All three members required texts; unknown members ignored; none twice.
Result<SnapshotIdentity> decode_snapshot_identity(std::string_view text);

// Manifest: pretty-printed (two spaces), keys version, database,
// databaseHash, identity, identityHash; no line end after the last brace.
struct SnapshotManifest {
  int64_t version = 1;
  std::string database;
  std::string database_hash;
  std::optional<std::string> identity;
  std::optional<std::string> identity_hash;
};
std::string encode_snapshot_manifest(const SnapshotManifest& m);
// version an integer, database and databaseHash texts, identity and
// identityHash texts or null or absent; unknown keys ignored; none twice.
// Failure texts are the reader's; callers replace them with their own.
Result<SnapshotManifest> decode_snapshot_manifest(std::string_view text);

}  // namespace vpos

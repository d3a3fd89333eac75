// Rebuilding a lost store from one snapshot set, into an empty data
// directory, before anything else of the start-up touches it.
//
// The set is checked (manifest, member digests), decrypted (a "VPOSBK01"
// set with the recovery passphrase, a legacy one with this PC's secret),
// its database verified (integrity, settings, and when it has registers:
// the identity's main register and store id), its identity checked (a
// certificate, a TLS key of that certificate, the main register's record
// pinning that certificate). Only then are the store files written, each
// with create_store_file: store-certificate.pem, store-key.enc,
// local-register.enc (when the set has an identity), then pos.db.enc. The
// plaintext temporary is removed on every path.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "store_service/protocol/register_connection.hpp"

namespace vpos {

// The member file's bytes when its name is one path component and its
// SHA-256 (lower-case hex) is exactly expected_hash.
Result<std::vector<uint8_t>> verify_backup_member(const std::filesystem::path& manifest_dir, const std::string& member,
                                                  const std::string& expected_hash);

Result<> verify_restored_store_database(sqlite3* db, const std::optional<RegisterConnection>& local_register);

// The restore step of the start-up: only when --store-restore-manifest is given.
Result<> restore_store_from_manifest(const std::vector<std::string>& args, const std::filesystem::path& data_dir,
                                     const std::string& secret);

}  // namespace vpos

// A store's permanent identity and its main register, settled once at every
// start, after the migrations and before anything is served.
//
// Store id: the setting store_id, a UUID v7 written once (INSERT OR IGNORE).
// TLS identity: store-certificate.pem (plain PEM) and store-key.enc (the
// PKCS#8 key PEM under the machine secret) in the data directory, both or
// neither; neither makes a new pair (tls.hpp), key file first, each with
// create_store_file, so a crash between the two leaves only the key and the
// next start stops instead of making a second key. One without the other
// stops the start: "Store TLS identity is incomplete; preserve files and
// recover the store identity".
//
// Main register (ensure_main_register): the register row of this PC's own
// desktop, whose connection record is local-register.enc. A new store, or
// an adopted standalone database (--store-adopt-local, no open shift, no
// pending_% setting, a cut-over snapshot set written first into
// cutover-backups), gets one: the record file first, then the row, so a
// crash between the two is completed by the next start with the same
// record. Every start then checks that the file, the row and the
// certificate belong together and marks the row as the main register
// (store_registers.is_main). Mismatches stop the start with texts that ask
// to preserve the files; nothing here repairs an identity.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "db_crypto/pool.hpp"
#include "store_service/protocol/socket_address.hpp"

namespace vpos {

inline constexpr const char* kStoreCertificateFile = "store-certificate.pem";
inline constexpr const char* kStoreKeyFile = "store-key.enc";
inline constexpr const char* kLocalRegisterFile = "local-register.enc";

struct StoreIdentity {
  std::string store_id;
  std::string certificate_pem;
  std::string private_key_pem;  // wiped once the TLS configuration is built
  ~StoreIdentity();
};

// Runs on a thread that may block. secret is machine_uid().
Result<StoreIdentity> ensure_store_identity(ConnectionPool& pool, const std::filesystem::path& data_dir,
                                            const SocketAddress& listen, bool adopt_local, const std::string& secret);

Result<> ensure_main_register(ConnectionPool& pool, const std::filesystem::path& data_dir, const SocketAddress& listen,
                              bool adopt_local, const std::string& store_id, const std::string& certificate_pem,
                              const std::string& secret);

}  // namespace vpos

#include "store_service/server/identity.hpp"

#include <system_error>

#include "common/ids.hpp"
#include "common/sqlite.hpp"
#include "common/utf8.hpp"
#include "db_crypto/crypto.hpp"
#include "common/durable_write.hpp"
#include "store_service/server/tls.hpp"

namespace vpos {
namespace fs = std::filesystem;
namespace {

Result<std::string> settle_store_id(sqlite3* db) {
  auto existing = sqlite_query_text(db, "SELECT value FROM settings WHERE key='store_id'");
  if (!existing) return std::unexpected(existing.error());
  std::string id = *existing ? **existing : new_record_id();
  if (auto r = sqlite_exec(db, "BEGIN"); !r) return std::unexpected(r.error());
  auto st = Stmt::prepare(db, "INSERT OR IGNORE INTO settings(key,value) VALUES('store_id',?1)");
  Result<> done = st ? st->bind(1, id).run() : Result<>(std::unexpected(st.error()));
  if (done) done = sqlite_exec(db, "COMMIT");
  if (!done) {
    sqlite_exec(db, "ROLLBACK");
    return std::unexpected(done.error());
  }
  return id;
}

}  // namespace

StoreIdentity::~StoreIdentity() { wipe_secret(private_key_pem); }

Result<StoreIdentity> ensure_store_identity(ConnectionPool& pool, const fs::path& data_dir, const SocketAddress& listen,
                                            bool adopt_local, const std::string& secret) {
  StoreIdentity identity;
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto id = settle_store_id(conn->get());
    if (!id) return std::unexpected(id.error());
    identity.store_id = *id;
  }

  const fs::path cert_file = data_dir / kStoreCertificateFile, key_file = data_dir / kStoreKeyFile;
  const bool have_cert = path_present(cert_file), have_key = path_present(key_file);
  if (have_cert != have_key)
    return fail("Store TLS identity is incomplete; preserve files and recover the store identity");
  if (have_cert) {
    auto cert = read_text_file(cert_file);
    if (!cert) return std::unexpected(cert.error());
    identity.certificate_pem = std::move(*cert);
    auto key = read_encrypted_text(key_file, secret);
    if (!key) return std::unexpected(key.error());
    identity.private_key_pem = std::move(*key);
  } else {
    auto made = generate_store_certificate();
    if (!made) return std::unexpected(made.error());
    identity.certificate_pem = made->certificate_pem;
    identity.private_key_pem = made->private_key_pem;
    wipe_secret(made->private_key_pem);
    auto sealed = encrypt_with_secret(secret, reinterpret_cast<const uint8_t*>(identity.private_key_pem.data()),
                                      identity.private_key_pem.size());
    if (!sealed) return std::unexpected(sealed.error());
    if (auto w = create_store_file(key_file, *sealed); !w) return std::unexpected(w.error());
    if (auto w = create_store_file(cert_file, identity.certificate_pem); !w) return std::unexpected(w.error());
  }

  if (auto r = ensure_main_register(pool, data_dir, listen, adopt_local, identity.store_id, identity.certificate_pem,
                                    secret);
      !r)
    return std::unexpected(r.error());
  return identity;
}

}  // namespace vpos

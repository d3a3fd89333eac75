#include "store_client/connection_file.hpp"

#include "common/durable_write.hpp"
#include "db_crypto/crypto.hpp"

namespace vpos {

Result<> save_register_connection(const std::filesystem::path& dir, const RegisterConnection& connection,
                                  const std::string& secret) {
  const auto target = dir / kStoreRegisterFile;
  if (path_present(target)) return fail("Register already configured; preserve its identity");
  VPOS_TRY(StoreHttpsClient::build(connection));
  const std::string text = encode_register_connection(connection);
  VPOS_TRY_ASSIGN(auto sealed, encrypt_with_secret(secret, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return create_store_file(target, sealed);
}

}  // namespace vpos

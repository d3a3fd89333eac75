#include "db_crypto/backup_key_file.hpp"

#include "common/canonical_json.hpp"
#include "common/hex.hpp"
#include "common/durable_write.hpp"

namespace vpos {

BackupKeyMaterial::~BackupKeyMaterial() {
  wipe_secret(key.data(), key.size());
  wipe_secret(salt.data(), salt.size());
}

Result<> create_backup_key_file(const std::filesystem::path& path, std::string_view secret, std::string_view password) {
  BackupKeyMaterial m;
  if (auto r = secure_random(m.salt.data(), m.salt.size()); !r) return r;
  auto key = derive_backup_key(password, m.salt);
  if (!key) return std::unexpected(key.error());
  m.key = *key;
  wipe_secret(key->data(), key->size());
  std::string content = "[\"" + to_hex(m.key) + "\",\"" + to_hex(m.salt) + "\"]";
  auto sealed = encrypt_with_secret(secret, reinterpret_cast<const uint8_t*>(content.data()), content.size());
  wipe_secret(content);
  if (!sealed) return std::unexpected(sealed.error());
  return create_store_file(path, *sealed);
}

Result<BackupKeyMaterial> read_backup_key_file(const std::filesystem::path& path, std::string_view secret) {
  VPOS_TRY_ASSIGN(auto sealed, read_whole_file(path));
  VPOS_TRY_ASSIGN(auto plain, decrypt_with_secret(secret, sealed));
  std::string text(plain.begin(), plain.end());
  wipe_secret(plain);
  json value = json::parse(text, nullptr, false);
  wipe_secret(text);
  struct Wipe {
    json& v;
    // Through get_ptr, which cannot throw: a destructor must not.
    ~Wipe() {
      if (auto* items = v.get_ptr<json::array_t*>())
        for (auto& e : *items)
          if (auto* text = e.get_ptr<std::string*>()) wipe_secret(*text);
    }
  } wipe_value{value};
  if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string())
    return fail("Invalid backup recovery key");
  BackupKeyMaterial m;
  auto salt = decode_hex(value[1].get_ref<const std::string&>());
  if (!salt || salt->size() != m.salt.size()) {
    if (salt) wipe_secret(salt->data(), salt->size());
    return fail("Invalid backup salt");
  }
  std::copy(salt->begin(), salt->end(), m.salt.begin());
  wipe_secret(salt->data(), salt->size());
  auto key = decode_hex(value[0].get_ref<const std::string&>());
  if (!key || key->size() != m.key.size()) {
    if (key) wipe_secret(key->data(), key->size());
    return fail("Invalid backup key");
  }
  std::copy(key->begin(), key->end(), m.key.begin());
  wipe_secret(key->data(), key->size());
  return m;
}

}  // namespace vpos

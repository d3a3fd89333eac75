#include "db_crypto/backup_file.hpp"

#include <argon2.h>

#include <cstring>

namespace vpos {
namespace {

size_t count_characters(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool starts_with_magic(std::span<const uint8_t> data, std::string_view magic) {
  return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

}  // namespace

Result<BackupKey> derive_backup_key(std::string_view password, const BackupSalt& salt) {
  if (count_characters(password) <= 2) return fail("The backup recovery password must be at least 3 characters");
  BackupKey key{};
  int rc = argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt.data(), salt.size(), key.data(),
                             key.size());
  if (rc != ARGON2_OK) {
    wipe_secret(key.data(), key.size());
    return fail("Could not derive backup encryption key");
  }
  return key;
}

Result<Bytes> seal_password_backup(const BackupKey& key, const BackupSalt& salt, std::span<const uint8_t> plaintext) {
  Bytes header(kPasswordBackupMagic.begin(), kPasswordBackupMagic.end());
  header.insert(header.end(), salt.begin(), salt.end());
  auto nonce = random_nonce();
  if (!nonce) return fail("Could not encrypt portable backup");
  auto sealed = aes_gcm_seal(key, *nonce, header, plaintext);
  if (!sealed) return fail("Could not encrypt portable backup");
  Bytes out;
  out.reserve(kBackupHeaderLen + sealed->size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), nonce->begin(), nonce->end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<Bytes> decrypt_backup_file(std::string_view secret, std::span<const uint8_t> data,
                                  const std::optional<std::string>& passphrase) {
  if (starts_with_magic(data, kAccountBackupMagic)) return fail("Account approval required");
  if (!starts_with_magic(data, kPasswordBackupMagic)) return decrypt_with_secret(secret, data.data(), data.size());
  if (!passphrase) return fail("Backup recovery password required");
  if (data.size() <= kBackupHeaderLen) return fail("Invalid portable backup file");
  BackupSalt salt{};
  std::memcpy(salt.data(), data.data() + kPasswordBackupMagic.size(), salt.size());
  auto key = derive_backup_key(*passphrase, salt);
  if (!key) return std::unexpected(key.error());
  auto plain = aes_gcm_open(*key, data.data() + 24, data.first(24), data.subspan(kBackupHeaderLen));
  wipe_secret(key->data(), key->size());
  if (!plain) return fail("Backup could not be unlocked. Check the recovery password or file.");
  return std::move(*plain);
}

}  // namespace vpos

// store-backup-key.enc: the key that seals a store's snapshot sets so that
// they open on another PC with the recovery password.
//
// The file is the at-rest layout of crypto.hpp under the machine secret; its
// plaintext is a compact JSON array of two strings: the 32-byte key and the
// 16-byte salt it was derived with (derive_backup_key), each in lower-case
// hexadecimal. It never holds the password. Created once, never replaced.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "db_crypto/backup_file.hpp"

namespace vpos {

inline constexpr const char* kBackupKeyFile = "store-backup-key.enc";

struct BackupKeyMaterial {
  BackupKey key{};
  BackupSalt salt{};
  ~BackupKeyMaterial();
};

// Draws a salt, derives the key from password and creates the file at path
// (create_store_file). Failures: derive_backup_key's texts, the random
// source's, encrypt_with_secret's and create_store_file's.
Result<> create_backup_key_file(const std::filesystem::path& path, std::string_view secret, std::string_view password);

// Reads and checks the file. Failures: the system's text (unreadable),
// decrypt_with_secret's texts, "Invalid backup recovery key" (not an array of
// two strings), "Invalid backup salt" / "Invalid backup key" (not hex of 16 /
// 32 bytes; the salt is checked first).
Result<BackupKeyMaterial> read_backup_key_file(const std::filesystem::path& path, std::string_view secret);

}  // namespace vpos

// Backup files that can leave this PC, and the keys that open them.
//
// Password backup ("VPOSBK01"): magic(8) | salt(16) | nonce(12) |
// AES-256-GCM ciphertext | tag(16), with magic ‖ salt as additional data and
// the key derived from a recovery password by Argon2id (v0x13, 19,456 KiB,
// 2 passes, 1 lane, 32 bytes) over that salt. Always 52 bytes longer than
// the database it holds. A file with neither backup magic is a legacy backup
// in the at-rest layout of crypto.hpp under this PC's secret; an account
// backup ("VPOSBK02") is opened only after the account's approval, never here.
//
// Every derived key and decoded secret is wiped before it is released.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "db_crypto/crypto.hpp"

namespace vpos {

inline constexpr std::string_view kPasswordBackupMagic = "VPOSBK01";
inline constexpr std::string_view kAccountBackupMagic = "VPOSBK02";
inline constexpr size_t kBackupSaltLen = 16;
inline constexpr size_t kBackupKeyLen = 32;
// magic + salt (or account id) + nonce: where the ciphertext starts.
inline constexpr size_t kBackupHeaderLen = 36;

using BackupKey = std::array<uint8_t, kBackupKeyLen>;
using BackupSalt = std::array<uint8_t, kBackupSaltLen>;

// Argon2id of the password over the salt. A password of 2 characters or
// fewer (Unicode characters, not bytes) fails with "The backup recovery
// password must be at least 3 characters"; a hashing failure with "Could not
// derive backup encryption key".
Result<BackupKey> derive_backup_key(std::string_view password, const BackupSalt& salt);

// The "VPOSBK01" layout of plaintext under key and salt, with a fresh nonce.
// Failure: "Could not encrypt portable backup".
Result<Bytes> seal_password_backup(const BackupKey& key, const BackupSalt& salt, std::span<const uint8_t> plaintext);

// Opens a password backup with the passphrase or a legacy backup with
// secret; returns the plaintext database bytes. Failures: "Account approval
// required" (VPOSBK02), "Backup recovery password required", "Invalid
// portable backup file" (36 bytes or fewer), derive_backup_key's texts,
// "Backup could not be unlocked. Check the recovery password or file.", and
// decrypt_with_secret's texts for a legacy file.
Result<Bytes> decrypt_backup_file(std::string_view secret, std::span<const uint8_t> data,
                                  const std::optional<std::string>& passphrase);

}  // namespace vpos

// Whole-file authenticated encryption of everything kept encrypted on disk
// (the database at rest, its recovery copies, restore candidates, the store
// client's register files).
//
// Written layout (salted): salt(16) | nonce(12) | AES-256-GCM ciphertext | tag(16),
// key = SHA-256(secret bytes | salt). Read-only older layout: nonce(12) |
// ciphertext | tag(16), key = SHA-256(secret). There is no magic or version
// byte; readers try the salted layout first, then the older one.
//
// Nothing here logs. The secret is never written anywhere by this module.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vpos {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kSaltLen = 16;
inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kSaltedOverhead = kSaltLen + kNonceLen + kTagLen;  // 44
// The most one AES-GCM message can seal (2^39 - 256 bits): every database
// image at rest and every backup is one message, so no database of this
// system is larger.
inline constexpr uint64_t kMaxSealedBytes = (uint64_t(1) << 36) - 32;

// The data-protection secret of the database and the register files: the
// host's machine identifier, read once while the application is built.
// Immutable and shared; never logged or shown.
struct EncryptionKey {
  std::string secret;
};

// The first machine-identifier files tried, in order.
inline const std::vector<std::filesystem::path>& machine_id_paths() {
  static const std::vector<std::filesystem::path> p{"/var/lib/dbus/machine-id", "/etc/machine-id"};
  return p;
}

// The trimmed text of the first readable file of paths; empty when none can
// be read (files are then encrypted with the empty secret).
std::string read_machine_id(const std::vector<std::filesystem::path>& paths = machine_id_paths());

// EncryptionKey from the machine identifier files.
EncryptionKey load_encryption_key(const std::vector<std::filesystem::path>& paths = machine_id_paths());

// Process-wide cached machine identifier (read on first use), for code with no
// access to the application state.
const std::string& machine_uid();

// 32-byte key = SHA-256(secret | salt).
std::array<uint8_t, 32> derive_salted_key(std::string_view secret, const std::array<uint8_t, kSaltLen>& salt);
// The older layout's key = SHA-256(secret).
std::array<uint8_t, 32> derive_unsalted_key(std::string_view secret);

// What a reader says when neither layout verifies.
inline constexpr const char* kWrongMachineText = "Decryption failed \xE2\x80\x94 wrong machine";

// The text of the oldest queued OpenSSL error ("cipher failure" when none is
// queued); the queue is cleared.
std::string openssl_error_text();

// Fills out with bytes from the operating system's random source.
Result<> secure_random(uint8_t* out, size_t n);

// The raw SHA-256 of a file's bytes, streamed. The error text is the OS cause
// alone (strerror), for the caller to wrap.
Result<std::array<uint8_t, 32>> sha256_file(const std::filesystem::path& p);

// AES-256-GCM with a 12-byte nonce and optional associated data, over
// data[0..len) in place, the 16-byte tag written to tag. Empty text on
// success, else the cipher's error.
std::string gcm_encrypt_in_place(const uint8_t* key, const uint8_t* nonce, uint8_t* data, size_t len, uint8_t* tag,
                                 std::span<const uint8_t> aad = {});
// true when the tag verified; out then holds the plaintext.
bool gcm_decrypt(const uint8_t* key, const uint8_t* nonce, const uint8_t* ct, size_t len, const uint8_t* tag,
                 Bytes& out, std::span<const uint8_t> aad = {});
// SHA-256 of bytes, and as 64 lower-case hexadecimal characters.
std::array<uint8_t, 32> sha256_bytes(const void* data, size_t len);
std::string sha256_hex(std::string_view text);
inline std::string sha256_hex(const Bytes& bytes) {
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Overwrites memory that held a secret (key, passphrase, plaintext) before it
// is released, in a way the compiler keeps.
void wipe_secret(void* data, size_t len);
inline void wipe_secret(std::string& s) {
  wipe_secret(s.data(), s.size());
  s.clear();
}
inline void wipe_secret(Bytes& b) {
  wipe_secret(b.data(), b.size());
  b.clear();
}

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the
// ciphertext, over optional additional data. open fails (nullopt) when the
// tag does not verify or the input is shorter than a tag.
Result<Bytes> aes_gcm_seal(const std::array<uint8_t, 32>& key, const std::array<uint8_t, kNonceLen>& nonce,
                           std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
std::optional<Bytes> aes_gcm_open(const std::array<uint8_t, 32>& key, const uint8_t* nonce,
                                  std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext_and_tag);

// 12 fresh random bytes. Fails only when the OS random source fails.
Result<std::array<uint8_t, kNonceLen>> random_nonce();

// Salted layout; output is exactly plaintext + 44 bytes.
Result<Bytes> encrypt_with_secret(std::string_view secret, const uint8_t* plaintext, size_t len);
inline Result<Bytes> encrypt_with_secret(std::string_view secret, const Bytes& plaintext) {
  return encrypt_with_secret(secret, plaintext.data(), plaintext.size());
}

// Either layout. Failures: "Invalid encrypted file" (shorter than 12 bytes),
// "Decryption failed — wrong machine" (no layout verified). No partial output.
Result<Bytes> decrypt_with_secret(std::string_view secret, const uint8_t* data, size_t len);
inline Result<Bytes> decrypt_with_secret(std::string_view secret, const Bytes& data) {
  return decrypt_with_secret(secret, data.data(), data.size());
}

// A file written with encrypt_with_secret whose plaintext is UTF-8 text
// (keys, register connections): the file's, decrypt_with_secret's or
// "invalid utf-8 sequence" on failure. No plaintext copy is left behind.
Result<std::string> read_encrypted_text(const std::filesystem::path& path, std::string_view secret);

// Reads a whole file and returns its salted encryption, built in one buffer
// of its final size.
Result<Bytes> encrypt_file_with_secret(const std::filesystem::path& path, std::string_view secret);

}  // namespace vpos

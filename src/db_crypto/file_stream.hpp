// Whole files encrypted, decrypted, copied and compared in fixed-size blocks.
//
// The database, its image and their copies can be hundreds of megabytes:
// these passes hold one block (kFileBlockSize) or two at a time, never a
// whole file, and compute the image's SHA-256 (its fingerprint in the
// recovery marker) on the bytes as they pass. The layouts and texts are
// those of crypto.hpp: the salted layout is written; both are read. The
// backup files (backup_file.hpp) are sealed through seal_file_into: one
// AES-GCM message over the whole file, streamed.
//
// Decrypted blocks are handed out before the tag at the end of the image has
// been checked, as a streamed authenticated cipher must: whatever a sink
// received is trusted only once decrypt_file_into has returned success, and
// a failed decryption leaves its sink's output to be thrown away.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "common/durable_write.hpp"

namespace vpos {

inline constexpr size_t kFileBlockSize = size_t(256) << 10;
// Blocks of a file that encrypt_file_checked holds at once, each in three
// forms (plaintext, ciphertext, read back): its steps run side by side.
inline constexpr size_t kCheckedPassBlocks = 32;

using Digest = std::array<uint8_t, 32>;

// Writes header into out, then the file at src sealed as one AES-256-GCM
// message (key, nonce, aad as its associated data), then the 16-byte tag:
// the whole file's seal, as if it had been read into memory, holding one
// block at a time. Returns the SHA-256 of every byte written to out (all
// zero when digest is false). A read failure reads read_label, ": " and the
// cause; a cipher failure reads cipher_failure ("Encrypt: " and the cipher's
// cause when that is empty); out's own failures pass through.
Result<Digest> seal_file_into(const std::filesystem::path& src, const std::array<uint8_t, 32>& key,
                              const std::array<uint8_t, 12>& nonce, std::span<const uint8_t> header,
                              std::span<const uint8_t> aad, TemporaryFile& out, std::string_view read_label,
                              std::string_view cipher_failure = {}, bool digest = false);

// Encrypts the file at src (salted layout, fresh salt and nonce) into out and
// returns the SHA-256 of every byte written to it (all zero when digest is
// false: the caller takes it otherwise). A read failure reads read_label, ": "
// and the cause; out's own failures pass through.
Result<Digest> encrypt_file_into(const std::filesystem::path& src, std::string_view secret, TemporaryFile& out,
                                 std::string_view read_label, bool digest = true);

// Encrypts the file at src into image as encrypt_file_into does and checks,
// block by block as it goes, what was written: every block is read back from
// image, decrypted with the salt and nonce read back from it, and compared
// with the plaintext it was made from; at the end the tag read back must
// verify. So the image decrypts to exactly the bytes read from src, checked
// without a second read of src or a second pass over the image. When fresh
// is given, the decrypted blocks are written into it: a plaintext decrypted
// from the image. The steps (read, encrypt, digest, write, read back,
// decrypt, compare, write the fresh plaintext) run side by side on threads
// of their own, kCheckedPassBlocks blocks apart at most. Failures as
// encrypt_file_into's; a read-back failure reads "Read enc: " and the cause.
enum class ImageCheck { Matched, Differs, TagFailed };
struct CheckedImage {
  ImageCheck check;
  Digest digest;  // SHA-256 of every byte written to image
};
Result<CheckedImage> encrypt_file_checked(const std::filesystem::path& src, std::string_view secret,
                                          TemporaryFile& image, TemporaryFile* fresh, std::string_view read_label);

// Where the plaintext of an image goes, block by block in order. restart is
// called when a first attempt (salted layout) did not verify and the older
// layout is tried from the start; the sink then begins again, empty.
struct PlaintextSink {
  std::function<Result<>(std::span<const uint8_t>)> write;
  std::function<Result<>()> restart;
};

// Decrypts the image at src into sink and returns the SHA-256 of the image's
// bytes (all zero when digest is false: a read-back of an image whose digest
// was taken as it was written need not pay for it again). Failures: "Invalid encrypted file" (shorter than 12 bytes),
// "Decryption failed — wrong machine" (no layout verified), read_label, ": "
// and the cause when the image cannot be read, or the sink's own failure.
Result<Digest> decrypt_file_into(const std::filesystem::path& src, std::string_view secret, const PlaintextSink& sink,
                                 std::string_view read_label, bool digest = true);

// Decrypts a file sealed as one AES-256-GCM message behind a header of
// header_len bytes whose last 12 are the nonce and whose first aad_len are
// the associated data (the backup files' layout), followed by the
// ciphertext and the 16-byte tag, into sink block by block. true when the
// tag verified; false when it did not or the file is too short to hold the
// layout. Failures: read_label, ": " and the cause, or the sink's own.
Result<bool> open_sealed_file_into(const std::filesystem::path& src, const std::array<uint8_t, 32>& key,
                                   size_t header_len, size_t aad_len, const PlaintextSink& sink,
                                   std::string_view read_label);

// A sink that throws the plaintext away: decryption as a check alone.
PlaintextSink discard_plaintext();
// A sink that writes the plaintext into out.
PlaintextSink plaintext_into(TemporaryFile& out);

// Byte copy of the file at src into out. A read failure reads read_label,
// ": " and the cause.
Result<> copy_file_into(const std::filesystem::path& src, TemporaryFile& out, std::string_view read_label);

// Reads a file from its start and tells whether blocks handed to it are its
// next bytes: how a decrypted image is compared with the plaintext it was
// made from, without a second copy of either in memory.
class FileComparer {
 public:
  // The error text is the OS cause alone, for the caller to wrap.
  static Result<FileComparer> open(const std::filesystem::path& path);
  FileComparer(FileComparer&& o) noexcept;
  FileComparer& operator=(FileComparer&&) = delete;
  ~FileComparer();

  // Compares bytes with the file's next bytes; false from the first
  // difference (or a read failure) on.
  bool next(std::span<const uint8_t> bytes);
  void restart();
  // true when every byte compared equal and the file has no more.
  bool matched_whole();

 private:
  explicit FileComparer(int fd);
  int fd_ = -1;
  uint64_t at_ = 0;
  bool same_ = true;
  std::unique_ptr<uint8_t[]> block_;
};

// The SHA-256 of a file, read on a thread of its own while the caller goes on
// (start-up takes the image's fingerprint while it decrypts the image). The
// file is opened on the caller's thread; the helper thread only reads it.
class BackgroundDigest {
 public:
  BackgroundDigest() = default;
  static BackgroundDigest start(const std::filesystem::path& path);
  bool started() const { return started_; }
  // Waits for the digest; the error text is the OS cause alone.
  Result<Digest> get();

 private:
  bool started_ = false;
  std::optional<Error> open_error_;
  std::future<Result<Digest>> digest_;
};

// true when the two files hold exactly the same bytes; the error text is the
// OS cause alone.
Result<bool> same_file_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vpos

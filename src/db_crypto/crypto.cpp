/*
 * Seals and opens data with AES-256-GCM through OpenSSL's EVP calls, and supplies the secret,
 * keys, random bytes and hashes this needs. Writers build one buffer with 28 spare bytes in front
 * of the plaintext; seal_in_place fills them with a fresh salt and nonce, encrypts what follows
 * where it lies and appends the tag. Readers cut the same pieces back out by length alone and let
 * the tag decide whether the secret and the layout were right. Buffers that held plaintext are
 * wiped when a later step fails, and derived keys are wiped right after use.
 */
#include "db_crypto/crypto.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "common/hex.hpp"
#include "common/os_random.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "common/durable_write.hpp"

namespace vpos {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string errno_text(int e) { return std::strerror(e); }

// The order matters: clear() sets the size to 0, after which there would be no length left to
// overwrite.
void wipe(Bytes& b) {
  OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

}  // namespace

std::string openssl_error_text() {
  // Takes the oldest error, which is usually the cause; the rest of this thread's queue is dropped
  // below so that a later failure does not report a stale one.
  unsigned long e = ERR_get_error();
  if (!e) return "cipher failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// On an error, data may be partly encrypted already, so the caller has to discard the buffer.
std::string gcm_encrypt_in_place(const uint8_t* key, const uint8_t* nonce, uint8_t* data, size_t len, uint8_t* tag,
                                 std::span<const uint8_t> aad) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return openssl_error_text();
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return openssl_error_text();
  // The nonce length must be set between choosing the cipher and giving key and nonce, which is
  // why initialisation takes two calls.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) != 1) return openssl_error_text();
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1) return openssl_error_text();
  int aad_out = 0;
  // A null output pointer marks the bytes as associated data: the tag covers them but they are not
  // encrypted. They must be fed before any of the message.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &aad_out, aad.data(), int(aad.size())) != 1)
    return openssl_error_text();
  // EVP lengths are int: feed large inputs in chunks.
  size_t done = 0;
  while (done < len) {
    // At most 2^30 bytes go in at once, which fits an int: 2.5 GiB takes three passes of 1, 1 and
    // 0.5 GiB. GCM keeps the length, so input and output advance together.
    size_t chunk = std::min<size_t>(len - done, size_t(1) << 30);
    int out = 0;
    if (EVP_EncryptUpdate(ctx.get(), data + done, &out, data + done, int(chunk)) != 1) return openssl_error_text();
    done += chunk;
  }
  int fin = 0;
  uint8_t scratch[16];
  // GCM has no padding, so nothing lands in scratch; the call completes the tag, which can only be
  // fetched afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), scratch, &fin) != 1) return openssl_error_text();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLen), tag) != 1) return openssl_error_text();
  return {};
}

// Plaintext is written to out before the tag is checked, so after false out may hold unverified
// bytes that must not be used; the callers here wipe it.
bool gcm_decrypt(const uint8_t* key, const uint8_t* nonce, const uint8_t* ct, size_t len, const uint8_t* tag,
                 Bytes& out, std::span<const uint8_t> aad) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) != 1) return false;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1) return false;
  int aad_out = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &aad_out, aad.data(), int(aad.size())) != 1) return false;
  out.resize(len);
  size_t done = 0;
  while (done < len) {
    size_t chunk = std::min<size_t>(len - done, size_t(1) << 30);
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data() + done, &n, ct + done, int(chunk)) != 1) return false;
    done += chunk;
  }
  // EVP takes a non-const pointer for every control call, but only reads the tag here. It has to
  // be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLen), const_cast<uint8_t*>(tag)) != 1) return false;
  uint8_t scratch[16];
  int fin = 0;
  bool ok = EVP_DecryptFinal_ex(ctx.get(), scratch, &fin) == 1;
  ERR_clear_error();
  return ok;
}

std::string read_machine_id(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string s;
    bool ok = true;
    char buf[4096];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ok = false;
        break;
      }
      if (r == 0) break;
      s.append(buf, size_t(r));
    }
    ::close(fd);
    if (!ok) continue;  // e.g. a directory: try the next file
    const char* ws = " \t\n\r\f\v";
    size_t b = s.find_first_not_of(ws);
    // A readable file with nothing but white space ends the search with an empty result; the later
    // paths are not tried.
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
  }
  return std::string();
}

EncryptionKey load_encryption_key(const std::vector<std::filesystem::path>& paths) {
  return EncryptionKey{read_machine_id(paths)};
}

const std::string& machine_uid() {
  // Initialised once, even when several threads call first; a change of the file afterwards is not
  // seen until the process restarts.
  static const std::string uid = read_machine_id();
  return uid;
}

std::array<uint8_t, 32> derive_salted_key(std::string_view secret, const std::array<uint8_t, kSaltLen>& salt) {
  // The secret comes before the salt. This order is part of the file format: swapping it would
  // give other keys and leave existing files unreadable.
  return Sha256().add(secret).add(salt).finish();
}

std::array<uint8_t, 32> derive_unsalted_key(std::string_view secret) { return sha256_of(secret); }

Result<> secure_random(uint8_t* out, size_t n) {
  if (auto r = fill_os_random(out, n); !r) return wrap("Secure random source failed", r.error());
  return {};
}

Result<std::array<uint8_t, 32>> sha256_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Saved first because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (r == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), size_t(r));
  }
  ::close(fd);
  std::array<uint8_t, 32> md{};
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &n);
  return md;
}

std::array<uint8_t, 32> sha256_bytes(const void* data, size_t len) {
  return sha256_of(std::span(static_cast<const uint8_t*>(data), len));
}

std::string sha256_hex(std::string_view text) { return to_hex(sha256_bytes(text.data(), text.size())); }

void wipe_secret(void* data, size_t len) {
  if (data && len) OPENSSL_cleanse(data, len);
}

Result<Bytes> aes_gcm_seal(const std::array<uint8_t, 32>& key, const std::array<uint8_t, kNonceLen>& nonce,
                           std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  Bytes out(plaintext.begin(), plaintext.end());
  uint8_t tag[kTagLen];
  std::string err = gcm_encrypt_in_place(key.data(), nonce.data(), out.data(), out.size(), tag, aad);
  if (!err.empty()) {
    wipe(out);
    return fail(err);
  }
  out.insert(out.end(), tag, tag + kTagLen);
  return out;
}

std::optional<Bytes> aes_gcm_open(const std::array<uint8_t, 32>& key, const uint8_t* nonce,
                                  std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  // Keeps the subtraction below from wrapping around. Exactly 16 bytes is valid input: a tag over
  // an empty plaintext.
  if (sealed.size() < kTagLen) return std::nullopt;
  Bytes out;
  size_t ct_len = sealed.size() - kTagLen;
  if (!gcm_decrypt(key.data(), nonce, sealed.data(), ct_len, sealed.data() + ct_len, out, aad)) {
    wipe(out);
    return std::nullopt;
  }
  return out;
}

Result<std::array<uint8_t, kNonceLen>> random_nonce() {
  std::array<uint8_t, kNonceLen> n{};
  VPOS_TRY(secure_random(n.data(), n.size()));
  return n;
}

namespace {

// Writes salt and nonce into out[0..28), encrypts out[28..28+len) in place
// and appends the tag. out must already hold 28 + len bytes.
Result<> seal_in_place(std::string_view secret, Bytes& out, size_t len) {
  // Salt and nonce are drawn anew for each call, so sealing the same plaintext twice gives
  // different keys and different output.
  std::array<uint8_t, kSaltLen> salt{};
  VPOS_TRY(secure_random(salt.data(), salt.size()));
  VPOS_TRY_ASSIGN(auto nonce, random_nonce());
  auto key = derive_salted_key(secret, salt);
  std::memcpy(out.data(), salt.data(), kSaltLen);
  std::memcpy(out.data() + kSaltLen, nonce.data(), kNonceLen);
  uint8_t tag[kTagLen];
  std::string err = gcm_encrypt_in_place(key.data(), nonce.data(), out.data() + 28, len, tag);
  // Wiped before the error check, so that both ways out leave no key on the stack.
  OPENSSL_cleanse(key.data(), key.size());
  if (!err.empty()) return fail(err);
  out.insert(out.end(), tag, tag + kTagLen);
  return {};
}

}  // namespace

Result<Bytes> encrypt_with_secret(std::string_view secret, const uint8_t* plaintext, size_t len) {
  Bytes out;
  // Reserving the final size keeps the appended tag from moving the buffer. For 100 bytes of
  // plaintext, 144 are reserved, 128 are filled before sealing and the tag takes the last 16.
  out.reserve(len + kSaltedOverhead);
  out.resize(28 + len);
  if (len) std::memcpy(out.data() + 28, plaintext, len);
  if (auto r = seal_in_place(secret, out, len); !r) {
    wipe(out);
    return fail("Encrypt: " + r.error().message);
  }
  return out;
}

Result<Bytes> decrypt_with_secret(std::string_view secret, const uint8_t* data, size_t len) {
  // Only input under 12 bytes gets this text. From 12 to 27 bytes neither layout fits, and the
  // call falls through to the wrong-machine text.
  if (len < kNonceLen) return fail("Invalid encrypted file");
  Bytes out;
  // Salted first. Data of 28 to 43 bytes has no room for a salted tag after
  // the nonce, so that attempt cannot verify and only the older layout is tried.
  if (len >= kSaltedOverhead) {
    std::array<uint8_t, kSaltLen> salt{};
    std::memcpy(salt.data(), data, kSaltLen);
    auto key = derive_salted_key(secret, salt);
    // The same 100 bytes are read here as 56 of ciphertext and, in the older layout below, as 72;
    // only the tag tells which reading is right.
    size_t ct_len = len - kSaltedOverhead;
    bool ok = gcm_decrypt(key.data(), data + kSaltLen, data + 28, ct_len, data + len - kTagLen, out);
    OPENSSL_cleanse(key.data(), key.size());
    if (ok) return out;
    wipe(out);
  }
  if (len >= kNonceLen + kTagLen) {
    auto key = sha256_of(secret);
    size_t ct_len = len - kNonceLen - kTagLen;
    bool ok = gcm_decrypt(key.data(), data, data + kNonceLen, ct_len, data + len - kTagLen, out);
    OPENSSL_cleanse(key.data(), key.size());
    if (ok) return out;
    wipe(out);
  }
  return fail(kWrongMachineText);
}

Result<std::string> read_encrypted_text(const std::filesystem::path& path, std::string_view secret) {
  VPOS_TRY_ASSIGN(auto sealed, read_whole_file(path));
  VPOS_TRY_ASSIGN(auto plain, decrypt_with_secret(secret, sealed));
  // The byte buffer is wiped before the UTF-8 check, so a rejected text has just one more copy to
  // erase.
  std::string text(plain.begin(), plain.end());
  wipe(plain);
  if (!valid_utf8(text)) {
    wipe_secret(text);
    return fail("invalid utf-8 sequence");
  }
  return text;
}

Result<Bytes> encrypt_file_with_secret(const std::filesystem::path& path, std::string_view secret) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("Read restore size: " + errno_text(errno));
  uint64_t size = uint64_t(st.st_size);
  // The first comparison keeps the additions in the next two from wrapping; those keep the buffer
  // within what size_t and pointer differences can express.
  if (size > std::numeric_limits<uint64_t>::max() - kSaltedOverhead ||
      size + kSaltedOverhead > uint64_t(std::numeric_limits<size_t>::max()) ||
      size + kSaltedOverhead > uint64_t(PTRDIFF_MAX))
    return fail("Restore candidate is too large");

  Bytes buf;
  buf.reserve(size_t(size) + kSaltedOverhead);
  buf.resize(28 + size_t(size));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Read restore candidate: " + errno_text(errno));
  // A read that failed: nothing of the file is kept.
  auto read_failed = [&] {
    // Closing and wiping may change errno, so the cause is kept first.
    int e = errno;
    ::close(fd);
    wipe(buf);
    return fail("Read restore candidate: " + errno_text(e));
  };
  size_t got = 0;
  for (;;) {
    // Throughout the loop buf holds 28 + size bytes, of which got are read. If 100 bytes were
    // expected and 30 were added since, the probe raises both counts to 130, and the next read
    // returns 0 and ends the loop.
    if (got == size_t(size)) {
      // The file may have grown since its size was read: take all of it.
      uint8_t probe[65536];
      ssize_t r = ::read(fd, probe, sizeof probe);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return read_failed();
      if (r == 0) break;
      buf.insert(buf.end(), probe, probe + r);
      size += uint64_t(r);
      got += size_t(r);
      continue;
    }
    ssize_t r = ::read(fd, buf.data() + 28 + got, size_t(size) - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return read_failed();
    if (r == 0) {  // shrank since the size was read
      size = got;
      // Cuts the unread tail so that the tag follows the data directly: 60 bytes read where 100
      // were expected leave 88 in the buffer.
      buf.resize(28 + got);
      break;
    }
    got += size_t(r);
  }
  ::close(fd);
  if (auto r = seal_in_place(secret, buf, got); !r) {
    wipe(buf);
    return fail("Could not encrypt restore candidate");
  }
  return buf;
}

}  // namespace vpos

#include "db_crypto/file_stream.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "db_crypto/block_line.hpp"
#include "db_crypto/crypto.hpp"

namespace vpos {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<int> open_for_reading(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// A file opened for reading and its size; failures read read_label, ": "
// and the cause.
struct SizedFile {
  Fd in;
  uint64_t size = 0;
};
Result<SizedFile> open_with_size(const std::filesystem::path& p, std::string_view read_label) {
  auto opened = open_for_reading(p);
  if (!opened) return wrap(read_label, opened.error());
  SizedFile f{Fd(*opened)};
  struct stat st {};
  if (::fstat(f.in.fd, &st) != 0) return wrap(read_label, Error{errno_text(errno)});
  f.size = uint64_t(st.st_size);
  return f;
}

// Reads up to len bytes at offset; fewer only at the end of the file.
Result<size_t> read_at(int fd, uint8_t* buf, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    ssize_t r = ::pread(fd, buf + got, len - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errno_text(errno));
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

// One block-sized buffer, wiped before it is freed: it holds plaintext.
struct Block {
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[kFileBlockSize]};
  ~Block() { OPENSSL_cleanse(bytes.get(), kFileBlockSize); }
  uint8_t* data() { return bytes.get(); }
};

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestCtx() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
  void update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  Digest final() {
    Digest d{};
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, d.data(), &n);
    return d;
  }
};

// One decryption attempt over the image's layout: ciphertext at
// [body_at, size - 16), the tag after it. When digest is given, every byte
// of the file goes into it in order (header, ciphertext, tag). Returns
// whether the tag verified.
Result<bool> decrypt_attempt(int fd, uint64_t size, const std::array<uint8_t, 32>& key, const uint8_t* nonce,
                             uint64_t body_at, const uint8_t* header, const PlaintextSink& sink, Block& block,
                             DigestCtx* digest, std::string_view read_label, std::span<const uint8_t> aad = {}) {
  uint8_t tag[kTagLen];
  auto t = read_at(fd, tag, kTagLen, size - kTagLen);
  if (!t) return wrap(read_label, t.error());
  if (*t != kTagLen) return wrap(read_label, Error{"the file shrank while it was read"});
  if (digest) digest->update(header, size_t(body_at));

  CipherCtx c;
  int aad_out = 0;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c.ctx, nullptr, &aad_out, aad.data(), int(aad.size())) != 1)) {
    ERR_clear_error();
    return false;
  }
  const uint64_t end = size - kTagLen;
  for (uint64_t at = body_at; at < end;) {
    size_t want = size_t(std::min<uint64_t>(kFileBlockSize, end - at));
    auto got = read_at(fd, block.data(), want, at);
    if (!got) return wrap(read_label, got.error());
    if (*got != want) return wrap(read_label, Error{"the file shrank while it was read"});
    if (digest) digest->update(block.data(), want);
    int n = 0;
    if (EVP_DecryptUpdate(c.ctx, block.data(), &n, block.data(), int(want)) != 1) {
      ERR_clear_error();
      return false;
    }
    VPOS_TRY(sink.write(std::span<const uint8_t>(block.data(), size_t(n))));
    at += want;
  }
  if (digest) digest->update(tag, kTagLen);
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, int(kTagLen), tag) != 1) {
    ERR_clear_error();
    return false;
  }
  uint8_t scratch[16];
  int fin = 0;
  bool ok = EVP_DecryptFinal_ex(c.ctx, scratch, &fin) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

Result<Digest> seal_file_into(const std::filesystem::path& src, const std::array<uint8_t, 32>& key,
                              const std::array<uint8_t, 12>& nonce, std::span<const uint8_t> header,
                              std::span<const uint8_t> aad, TemporaryFile& out, std::string_view read_label,
                              std::string_view cipher_failure, bool digest_wanted) {
  auto cipher_failed = [&] {
    std::string why = openssl_error_text();
    return fail(cipher_failure.empty() ? "Encrypt: " + why : std::string(cipher_failure));
  };
  auto opened = open_for_reading(src);
  if (!opened) return wrap(read_label, opened.error());
  Fd in(*opened);

  CipherCtx c;
  int aad_out = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c.ctx, nullptr, &aad_out, aad.data(), int(aad.size())) != 1))
    return cipher_failed();

  DigestCtx digest;
  if (digest_wanted) digest.update(header.data(), header.size());
  VPOS_TRY(out.write(header));
  Block block;
  for (uint64_t at = 0;;) {
    auto got = read_at(in.fd, block.data(), kFileBlockSize, at);
    if (!got) return wrap(read_label, got.error());
    if (*got == 0) break;
    int n = 0;
    if (EVP_EncryptUpdate(c.ctx, block.data(), &n, block.data(), int(*got)) != 1) return cipher_failed();
    if (digest_wanted) digest.update(block.data(), size_t(n));
    VPOS_TRY(out.write(std::span<const uint8_t>(block.data(), size_t(n))));
    at += *got;
  }
  uint8_t tag[kTagLen];
  int fin = 0;
  if (EVP_EncryptFinal_ex(c.ctx, block.data(), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, int(kTagLen), tag) != 1)
    return cipher_failed();
  if (digest_wanted) digest.update(tag, kTagLen);
  VPOS_TRY(out.write(std::span<const uint8_t>(tag, kTagLen)));
  return digest_wanted ? digest.final() : Digest{};
}

Result<Digest> encrypt_file_into(const std::filesystem::path& src, std::string_view secret, TemporaryFile& out,
                                 std::string_view read_label, bool digest_wanted) {
  std::array<uint8_t, kSaltLen + kNonceLen> header{};
  if (auto r = secure_random(header.data(), header.size()); !r) return wrap("Encrypt", r.error());
  std::array<uint8_t, kSaltLen> salt{};
  std::memcpy(salt.data(), header.data(), kSaltLen);
  std::array<uint8_t, kNonceLen> nonce{};
  std::memcpy(nonce.data(), header.data() + kSaltLen, kNonceLen);
  auto key = derive_salted_key(secret, salt);
  auto sealed = seal_file_into(src, key, nonce, header, {}, out, read_label, {}, digest_wanted);
  OPENSSL_cleanse(key.data(), key.size());
  return sealed;
}

namespace {

// One pass of encrypt_file_checked once the image's header is written and
// read back: the rest of the file read, encrypted, digested, written, read
// back, decrypted, compared and (when asked for) written as a fresh
// plaintext. The steps run side by side, handing blocks along a BlockLine,
// so the pass takes about as long as its slowest step rather than all of
// them in a row; each step still takes the blocks in order, as the cipher
// and the digest need. Every change to a file (the writes of the image and
// of the fresh plaintext) is made by the calling thread, so the files change
// in one order, as they did on one thread; the helper threads only read and
// compute. The block after the last one (numbered blocks_) stands for the
// tag.
class CheckedPass {
 public:
  // Blocks in memory at once (each one of plaintext, ciphertext and read-back
  // text): enough for every step to have blocks in hand while the one before
  // it, or the disk, is slow for a moment.
  static constexpr uint64_t kSlots = kCheckedPassBlocks;
  // How far the fresh plaintext's writes trail the image's, so that the
  // read-back has checked a block by the time it is written again.
  static constexpr uint64_t kFreshLag = kSlots / 4;

  CheckedPass(int in, int back, EVP_CIPHER_CTX* enc, EVP_CIPHER_CTX* dec, DigestCtx& digest, TemporaryFile& image,
              TemporaryFile* fresh, uint64_t body_at, std::string_view read_label)
      : in_(in),
        back_(back),
        enc_(enc),
        dec_(dec),
        digest_(digest),
        image_(image),
        fresh_(fresh),
        body_at_(body_at),
        read_label_(read_label),
        slots_(kSlots),
        line_(steps(), kSlots) {}

  // The verdict on the image, or the first failure.
  Result<ImageCheck> run() {
    std::vector<std::thread> threads;
    // Whatever ends this early (a thread that cannot start, an exception
    // here) stops the line first, so that every step returns to be joined.
    struct Joiner {
      BlockLine& line;
      std::vector<std::thread>& threads;
      ~Joiner() {
        for (auto& t : threads)
          if (t.joinable()) line.stop(), t.join();
      }
    } joiner{line_, threads};
    try {
      threads.emplace_back([this] { guarded(kEncrypt, [this] { return make_blocks(); }); });
      threads.emplace_back([this] { follow(kDigest, &CheckedPass::digest_block); });
      threads.emplace_back([this] { follow(kReadBack, &CheckedPass::read_back_block); });
    } catch (const std::system_error& e) {
      return fail(std::string("Encrypt: ") + e.what());
    }
    guarded(kWriteImage, [this] { return write_blocks(); });
    for (auto& t : threads) t.join();
    for (auto& o : outcome_)
      if (!o) return std::unexpected(o.error());
    return verdict_.value_or(ImageCheck::Differs);
  }

 private:
  // The steps, in the order a block passes them: the digest and the
  // image's writer follow the encryption, the check reads back what the
  // writer wrote, and the fresh plaintext is written from the check.
  enum Step : size_t { kEncrypt, kDigest, kWriteImage, kReadBack, kWriteFresh, kSteps };
  static std::vector<size_t> steps() {
    std::vector<size_t> after(kSteps);
    after[kDigest] = kEncrypt;
    after[kWriteImage] = kEncrypt;
    after[kReadBack] = kWriteImage;
    after[kWriteFresh] = kReadBack;
    return after;
  }

  // One ring buffer: a block of plaintext, its ciphertext, and the
  // ciphertext read back from the image and decrypted in place.
  struct Slot {
    Block plain, cipher, back;
    size_t len = 0;
    uint64_t at = 0;  // where the ciphertext begins in the image
  };
  Slot& slot(uint64_t i) { return slots_[size_t(i % kSlots)]; }
  bool is_tag(uint64_t i) const { return i == blocks_.load(); }

  // Runs a step's work; its failure (or exception) is the step's outcome and
  // stops the line.
  template <class Work>
  void guarded(Step s, Work&& work) {
    try {
      if (auto r = work(); !r) {
        outcome_[s] = std::unexpected(r.error());
        line_.stop();
      }
    } catch (const std::exception& e) {
      outcome_[s] = fail(std::string("Encrypt: ") + e.what());
      line_.stop();
    }
  }

  // A helper's step: its work on every block in turn, until the line ends
  // or stops.
  void follow(Step s, Result<> (CheckedPass::*each)(uint64_t)) {
    guarded(s, [&]() -> Result<> {
      for (uint64_t i = 0; line_.take(s, i); ++i) {
        VPOS_TRY((this->*each)(i));
        line_.passed(s, i);
      }
      return {};
    });
  }

  // Reads the file and encrypts it.
  Result<> make_blocks() {
    uint64_t read = 0;
    for (uint64_t i = 0; line_.refill(i); ++i) {
      Slot& b = slot(i);
      auto got = read_at(in_, b.plain.data(), kFileBlockSize, read);
      if (!got) return wrap(read_label_, got.error());
      if (*got == 0) {
        int fin = 0;
        if (EVP_EncryptFinal_ex(enc_, b.cipher.data(), &fin) != 1 ||
            EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, int(kTagLen), tag_) != 1)
          return fail("Encrypt: " + openssl_error_text());
        tag_at_ = body_at_ + read;
        blocks_ = i;
        line_.passed(kEncrypt, i);
        line_.end(i + 1);
        return {};
      }
      int n = 0;
      if (EVP_EncryptUpdate(enc_, b.cipher.data(), &n, b.plain.data(), int(*got)) != 1 || size_t(n) != *got)
        return fail("Encrypt: " + openssl_error_text());
      b.len = *got;
      b.at = body_at_ + read;
      read += *got;
      line_.passed(kEncrypt, i);
    }
    return {};  // stopped by another step
  }

  Result<> digest_block(uint64_t i) {
    if (is_tag(i)) digest_.update(tag_, kTagLen);
    else digest_.update(slot(i).cipher.data(), slot(i).len);
    return {};
  }

  // The calling thread's two steps: the image's blocks, and kFreshLag behind
  // them the fresh plaintext's.
  Result<> write_blocks() {
    uint64_t fresh = 0;
    auto write_fresh = [&]() -> Result<bool> {
      if (!line_.take(kWriteFresh, fresh)) return false;
      if (fresh_ && !is_tag(fresh))
        VPOS_TRY(fresh_->write(std::span<const uint8_t>(slot(fresh).back.data(), slot(fresh).len)));
      line_.passed(kWriteFresh, fresh++);
      return true;
    };
    for (uint64_t i = 0; line_.take(kWriteImage, i); ++i) {
      if (is_tag(i)) VPOS_TRY(image_.write(std::span<const uint8_t>(tag_, kTagLen)));
      else VPOS_TRY(image_.write(std::span<const uint8_t>(slot(i).cipher.data(), slot(i).len)));
      line_.passed(kWriteImage, i);
      while (fresh + kFreshLag <= i) {
        VPOS_TRY_ASSIGN(bool more, write_fresh());
        if (!more) return {};
      }
    }
    for (;;) {
      VPOS_TRY_ASSIGN(bool more, write_fresh());
      if (!more) return {};
    }
  }

  Result<> read_back_block(uint64_t i) {
    if (is_tag(i)) {
      uint8_t tag_back[kTagLen];
      auto tb = read_at(back_, tag_back, kTagLen, tag_at_);
      if (!tb) return wrap("Read enc", tb.error());
      uint8_t probe;
      auto past = read_at(back_, &probe, 1, tag_at_ + kTagLen);
      if (!past) return wrap("Read enc", past.error());
      uint8_t scratch[16];
      int fin = 0;
      bool verified = *tb == kTagLen && *past == 0 &&
                      EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, int(kTagLen), tag_back) == 1 &&
                      EVP_DecryptFinal_ex(dec_, scratch, &fin) == 1;
      ERR_clear_error();
      // A damaged image is told as such even where a block also differed.
      if (!verified) verdict_ = ImageCheck::TagFailed;
      else if (!verdict_) verdict_ = ImageCheck::Matched;
      return {};
    }
    Slot& b = slot(i);
    auto rb = read_at(back_, b.back.data(), b.len, b.at);
    if (!rb) return wrap("Read enc", rb.error());
    int m = 0;
    if (*rb != b.len || EVP_DecryptUpdate(dec_, b.back.data(), &m, b.back.data(), int(b.len)) != 1 ||
        size_t(m) != b.len) {
      ERR_clear_error();
      verdict_ = ImageCheck::Differs;
      line_.stop();
      return {};
    }
    if (std::memcmp(b.back.data(), b.plain.data(), b.len) != 0) verdict_ = ImageCheck::Differs;
    return {};
  }

  const int in_, back_;
  EVP_CIPHER_CTX* const enc_;
  EVP_CIPHER_CTX* const dec_;
  DigestCtx& digest_;
  TemporaryFile& image_;
  TemporaryFile* const fresh_;
  const uint64_t body_at_;
  const std::string_view read_label_;
  std::vector<Slot> slots_;
  BlockLine line_;
  // The tag, its block number and its offset in the image, set by the
  // encryption once the file is read: the other steps read them only for
  // the tag's block, which they take after that.
  uint8_t tag_[kTagLen] = {};
  std::atomic<uint64_t> blocks_{std::numeric_limits<uint64_t>::max()};
  uint64_t tag_at_ = 0;
  std::array<Result<>, kSteps> outcome_;
  std::optional<ImageCheck> verdict_;  // set by the read-back step alone
};

}  // namespace

Result<CheckedImage> encrypt_file_checked(const std::filesystem::path& src, std::string_view secret,
                                          TemporaryFile& image, TemporaryFile* fresh, std::string_view read_label) {
  auto opened = open_for_reading(src);
  if (!opened) return wrap(read_label, opened.error());
  Fd in(*opened);

  std::array<uint8_t, kSaltLen + kNonceLen> header{};
  if (auto r = secure_random(header.data(), header.size()); !r) return wrap("Encrypt", r.error());
  std::array<uint8_t, kSaltLen> salt{};
  std::memcpy(salt.data(), header.data(), kSaltLen);
  auto key = derive_salted_key(secret, salt);
  CipherCtx enc;
  bool init = enc.ctx && EVP_EncryptInit_ex(enc.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(enc.ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) == 1 &&
              EVP_EncryptInit_ex(enc.ctx, nullptr, nullptr, key.data(), header.data() + kSaltLen) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!init) return fail("Encrypt: " + openssl_error_text());
  DigestCtx digest;
  digest.update(header.data(), header.size());
  VPOS_TRY(image.write(header));
  auto result = [&](ImageCheck c) { return CheckedImage{c, c == ImageCheck::Matched ? digest.final() : Digest{}}; };

  // The image as written, read back through a descriptor of its own.
  auto back_fd = open_for_reading(image.path());
  if (!back_fd) return wrap("Read enc", back_fd.error());
  Fd back(*back_fd);
  std::array<uint8_t, kSaltLen + kNonceLen> header_back{};
  auto hb = read_at(back.fd, header_back.data(), header_back.size(), 0);
  if (!hb) return wrap("Read enc", hb.error());
  if (*hb != header_back.size()) return result(ImageCheck::TagFailed);
  std::memcpy(salt.data(), header_back.data(), kSaltLen);
  auto key_back = derive_salted_key(secret, salt);
  CipherCtx dec;
  init = dec.ctx && EVP_DecryptInit_ex(dec.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(dec.ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) == 1 &&
         EVP_DecryptInit_ex(dec.ctx, nullptr, nullptr, key_back.data(), header_back.data() + kSaltLen) == 1;
  OPENSSL_cleanse(key_back.data(), key_back.size());
  if (!init) {
    ERR_clear_error();
    return result(ImageCheck::TagFailed);
  }

  CheckedPass pass(in.fd, back.fd, enc.ctx, dec.ctx, digest, image, fresh, header.size(), read_label);
  VPOS_TRY_ASSIGN(auto verdict, pass.run());
  return result(verdict);
}

Result<Digest> decrypt_file_into(const std::filesystem::path& src, std::string_view secret, const PlaintextSink& sink,
                                 std::string_view read_label, bool digest_wanted) {
  VPOS_TRY_ASSIGN(auto file, open_with_size(src, read_label));
  const Fd& in = file.in;
  const uint64_t size = file.size;
  if (size < kNonceLen) return fail("Invalid encrypted file");

  uint8_t header[kSaltLen + kNonceLen] = {};
  auto h = read_at(in.fd, header, size_t(std::min<uint64_t>(size, sizeof header)), 0);
  if (!h) return wrap(read_label, h.error());
  Block block;
  DigestCtx digest;
  bool digested = !digest_wanted;
  // Salted first. An image of 28 to 43 bytes has no room for a salted tag
  // after the nonce, so that attempt cannot verify and only the older layout
  // is tried.
  if (size >= kSaltedOverhead) {
    std::array<uint8_t, kSaltLen> salt{};
    std::memcpy(salt.data(), header, kSaltLen);
    auto key = derive_salted_key(secret, salt);
    auto ok = decrypt_attempt(in.fd, size, key, header + kSaltLen, kSaltLen + kNonceLen, header, sink, block,
                              digested ? nullptr : &digest, read_label);
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return std::unexpected(ok.error());
    digested = true;
    if (*ok) return digest_wanted ? digest.final() : Digest{};
  }
  if (size >= kNonceLen + kTagLen) {
    if (size >= kSaltedOverhead && sink.restart) VPOS_TRY(sink.restart());
    auto key = derive_unsalted_key(secret);
    auto ok = decrypt_attempt(in.fd, size, key, header, kNonceLen, header, sink, block, digested ? nullptr : &digest,
                              read_label);
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return std::unexpected(ok.error());
    if (*ok) return digest_wanted ? digest.final() : Digest{};
  }
  return fail(kWrongMachineText);
}

Result<bool> open_sealed_file_into(const std::filesystem::path& src, const std::array<uint8_t, 32>& key,
                                   size_t header_len, size_t aad_len, const PlaintextSink& sink,
                                   std::string_view read_label) {
  VPOS_TRY_ASSIGN(auto file, open_with_size(src, read_label));
  const Fd& in = file.in;
  const uint64_t size = file.size;
  if (header_len < kNonceLen || aad_len > header_len || size < header_len + kTagLen) return false;
  std::vector<uint8_t> header(header_len);
  auto h = read_at(in.fd, header.data(), header_len, 0);
  if (!h) return wrap(read_label, h.error());
  if (*h != header_len) return wrap(read_label, Error{"the file shrank while it was read"});
  Block block;
  return decrypt_attempt(in.fd, size, key, header.data() + header_len - kNonceLen, header_len, header.data(), sink,
                         block, nullptr, read_label, std::span<const uint8_t>(header.data(), aad_len));
}

PlaintextSink discard_plaintext() {
  return {[](std::span<const uint8_t>) -> Result<> { return {}; }, []() -> Result<> { return {}; }};
}

PlaintextSink plaintext_into(TemporaryFile& out) {
  return {[&out](std::span<const uint8_t> b) { return out.write(b); }, [&out] { return out.truncate(); }};
}

Result<> copy_file_into(const std::filesystem::path& src, TemporaryFile& out, std::string_view read_label) {
  auto opened = open_for_reading(src);
  if (!opened) return wrap(read_label, opened.error());
  Fd in(*opened);
  Block block;
  for (uint64_t at = 0;;) {
    auto got = read_at(in.fd, block.data(), kFileBlockSize, at);
    if (!got) return wrap(read_label, got.error());
    if (*got == 0) return {};
    if (auto w = out.write(std::span<const uint8_t>(block.data(), *got)); !w) return w;
    at += *got;
  }
}

Result<FileComparer> FileComparer::open(const std::filesystem::path& path) {
  VPOS_TRY_ASSIGN(auto fd, open_for_reading(path));
  return FileComparer(fd);
}

FileComparer::FileComparer(int fd) : fd_(fd), block_(new uint8_t[kFileBlockSize]) {}

FileComparer::FileComparer(FileComparer&& o) noexcept
    : fd_(o.fd_), at_(o.at_), same_(o.same_), block_(std::move(o.block_)) {
  o.fd_ = -1;
}

FileComparer::~FileComparer() {
  if (block_) OPENSSL_cleanse(block_.get(), kFileBlockSize);
  if (fd_ >= 0) ::close(fd_);
}

bool FileComparer::next(std::span<const uint8_t> bytes) {
  while (same_ && !bytes.empty()) {
    size_t want = std::min(bytes.size(), kFileBlockSize);
    auto got = read_at(fd_, block_.get(), want, at_);
    if (!got || *got != want || std::memcmp(block_.get(), bytes.data(), want) != 0) same_ = false;
    at_ += want;
    bytes = bytes.subspan(want);
  }
  return same_;
}

void FileComparer::restart() {
  at_ = 0;
  same_ = true;
}

bool FileComparer::matched_whole() {
  if (!same_) return false;
  uint8_t probe;
  auto got = read_at(fd_, &probe, 1, at_);
  return got && *got == 0;
}

BackgroundDigest BackgroundDigest::start(const std::filesystem::path& path) {
  BackgroundDigest d;
  d.started_ = true;
  auto fd = open_for_reading(path);
  if (!fd) {
    d.open_error_ = fd.error();
    return d;
  }
  d.digest_ = std::async(std::launch::async, [fd = *fd]() -> Result<Digest> {
    Fd in(fd);
    Block block;
    DigestCtx digest;
    for (uint64_t at = 0;;) {
      VPOS_TRY_ASSIGN(auto got, read_at(in.fd, block.data(), kFileBlockSize, at));
      if (got == 0) return digest.final();
      digest.update(block.data(), got);
      at += got;
    }
  });
  return d;
}

Result<Digest> BackgroundDigest::get() {
  if (open_error_) return std::unexpected(*open_error_);
  return digest_.get();
}

Result<bool> same_file_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  VPOS_TRY_ASSIGN(auto cmp, FileComparer::open(b));
  VPOS_TRY_ASSIGN(auto opened, open_for_reading(a));
  Fd in(opened);
  Block block;
  for (uint64_t at = 0;;) {
    VPOS_TRY_ASSIGN(auto got, read_at(in.fd, block.data(), kFileBlockSize, at));
    if (got == 0) return cmp.matched_whole();
    if (!cmp.next(std::span<const uint8_t>(block.data(), got))) return false;
    at += got;
  }
}

}  // namespace vpos

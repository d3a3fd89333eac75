#include "db_crypto/db_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/ids.hpp"
#include "common/log.hpp"
#include "db_crypto/durable_write.hpp"

namespace vpos {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int e) { return std::strerror(e); }

bool exists_nofollow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> runtime_recovery_fingerprint(const fs::path& dir) {
  std::string out(kMarkerHeader);
  fs::path enc = dir / kEncFile;
  struct stat st{};
  if (::stat(enc.c_str(), &st) != 0 && errno == ENOENT) {
    out += "none";
    return out;
  }
  auto md = sha256_file(enc);
  if (!md) return wrap("Read snapshot identity", md.error());
  static const char* hex = "0123456789abcdef";
  for (uint8_t byte : *md) {
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

Result<> write_recovery_marker(const fs::path& dir) {
  auto fp = runtime_recovery_fingerprint(dir);
  if (!fp) return std::unexpected(fp.error());
  Bytes b(fp->begin(), fp->end());
  return write_file_durably(dir / kMarkerFile, b);
}

Result<> install_encrypted_database(const fs::path& dir, const Bytes& image) {
  // The marker is computed from the bytes about to become pos.db.enc and
  // both files are staged first, so the moment in which a crash leaves an
  // image the marker does not name shrinks to the gap between two renames.
  std::string fp(kMarkerHeader);
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(image.data(), image.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    fp += hex[md[i] >> 4];
    fp += hex[md[i] & 15];
  }
  const fs::path E = dir / kEncFile, M = dir / kMarkerFile;
  auto tmp_e = write_file_atomic(E, image);
  if (!tmp_e) return std::unexpected(tmp_e.error());
  auto tmp_m = write_file_atomic(M, Bytes(fp.begin(), fp.end()));
  if (!tmp_m) {
    ::unlink(tmp_e->c_str());
    return std::unexpected(tmp_m.error());
  }
  if (::rename(tmp_e->c_str(), E.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp_e->c_str());
    ::unlink(tmp_m->c_str());
    return fail("Replace encrypted database: " + errno_text(e));
  }
  if (::rename(tmp_m->c_str(), M.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp_m->c_str());
    return fail("Replace encrypted database: " + errno_text(e));
  }
  return sync_directory(dir);
}

Result<> encrypt_runtime_database(const EncryptionKey& key, const fs::path& dir) {
  fs::path db = dir / kDbFile;
  if (!exists_nofollow(db)) return {};
  auto enc = encrypt_file_with_secret(db, key.secret);
  if (!enc) return std::unexpected(enc.error());
  return install_encrypted_database(dir, *enc);
}

Result<> read_encrypted_database(const EncryptionKey& key, const fs::path& dir) {
  fs::path enc = dir / kEncFile;
  if (!exists_nofollow(enc)) return {};
  auto data = read_whole_file(enc);
  if (!data) return fail("Read enc: " + data.error().message);
  auto plain = decrypt_with_secret(key.secret, *data);
  if (!plain) return std::unexpected(plain.error());
  auto r = write_file_durably(dir / kDbFile, *plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  return r;
}

Result<std::optional<fs::path>> rotate_encrypted_database(const fs::path& dir) {
  fs::path enc = dir / kEncFile;
  if (!exists_nofollow(enc)) return std::optional<fs::path>{};
  auto data = read_whole_file(enc);
  if (!data) return fail("Read enc for backup: " + data.error().message);
  fs::path name = dir / "pos.db.enc.bak";
  for (unsigned long long i = 1; exists_nofollow(name); ++i) name = dir / ("pos.db.enc.bak." + std::to_string(i));
  if (auto r = write_new_file(name, *data); !r) return std::unexpected(r.error());
  return std::optional<fs::path>{name};
}

Result<> remove_runtime_database(const fs::path& dir) {
  bool removed = false;
  for (const char* name : {kWalFile, kShmFile, kDbFile}) {
    fs::path p = dir / name;
    if (::unlink(p.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return fail(std::string("Remove runtime database file ") + name + ": " + errno_text(errno));
    }
    removed = true;
  }
  // Make the removal durable too, so a power cut cannot bring back a
  // plaintext that the marker no longer names.
  if (removed) return sync_directory(dir);
  return {};
}

Result<> preserve_encrypted_copies(const EncryptionKey& key, const fs::path& dir) {
  std::string id = new_record_id();
  struct Part {
    const char* file;
    const char* suffix;
  };
  for (Part p : {Part{kDbFile, ""}, Part{kWalFile, "-wal"}, Part{kShmFile, "-shm"}}) {
    fs::path src = dir / p.file;
    if (!exists_nofollow(src)) continue;
    auto enc = encrypt_file_with_secret(src, key.secret);
    if (!enc) return std::unexpected(enc.error());
    if (auto r = write_new_file(dir / ("pos.db.recovery-" + id + p.suffix + ".enc"), *enc); !r) return r;
  }
  return {};
}

void remove_temporary_databases(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.rfind(kTempDbPrefix, 0) != 0) continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT)
      logger("app_lib::db_crypto")->error("Could not remove a temporary decrypted database: {}", errno_text(errno));
  }
}

}  // namespace vpos

#include "db_crypto/backup_file.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/durable_write.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/os_random.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/recovery.hpp"

namespace vpos {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

size_t count_characters(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool starts_with_magic(std::span<const uint8_t> data, std::string_view magic) {
  return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

// A hex text that must decode to exactly N bytes; the decoded bytes are
// wiped by the caller.
template <size_t N>
std::optional<std::array<uint8_t, N>> decode_fixed_hex(std::string_view text) {
  auto bytes = decode_hex(text);
  if (!bytes) return std::nullopt;
  std::optional<std::array<uint8_t, N>> out;
  if (bytes->size() == N) {
    out.emplace();
    std::memcpy(out->data(), bytes->data(), N);
  }
  wipe_secret(*bytes);
  return out;
}

struct WipeOnExit {
  void* data;
  size_t len;
  ~WipeOnExit() { wipe_secret(data, len); }
};

Result<> write_account_backup(const BackupKey& key, const AccountBackupId& id, const std::filesystem::path& snapshot,
                              const std::filesystem::path& destination) {
  struct stat st{};
  if (::stat(snapshot.c_str(), &st) != 0) return fail("Read snapshot size: " + errno_text(errno));
  const uint64_t size = uint64_t(st.st_size);
  if (size > std::numeric_limits<uint64_t>::max() - 52 || size + 52 > std::numeric_limits<size_t>::max())
    return fail("Backup is too large");
  Bytes out;
  out.reserve(size_t(size) + 52);
  out.insert(out.end(), kAccountBackupMagic.begin(), kAccountBackupMagic.end());
  out.insert(out.end(), id.begin(), id.end());
  auto nonce = random_nonce();
  if (!nonce) return fail("Could not encrypt account backup");
  out.insert(out.end(), nonce->begin(), nonce->end());
  {
    int fd = ::open(snapshot.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Read database snapshot: " + errno_text(errno));
    uint8_t block[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        wipe_secret(block, sizeof block);
        wipe_secret(out);
        return fail("Read database snapshot: " + errno_text(e));
      }
      if (n == 0) break;
      out.insert(out.end(), block, block + n);
    }
    wipe_secret(block, sizeof block);
    ::close(fd);
  }
  const size_t len = out.size() - kBackupHeaderLen;
  out.resize(out.size() + kTagLen);
  std::string err = gcm_encrypt_in_place(key.data(), out.data() + 24, out.data() + kBackupHeaderLen, len,
                                         out.data() + kBackupHeaderLen + len, std::span(out.data(), 24));
  if (!err.empty()) {
    wipe_secret(out);
    return fail("Could not encrypt account backup");
  }
  return write_new_file(destination, out);
}

}  // namespace

Result<BackupSalt> random_salt() {
  BackupSalt salt{};
  if (auto r = fill_os_random(salt.data(), salt.size()); !r) return std::unexpected(r.error());
  return salt;
}

Result<AccountBackupId> parse_account_backup_id(std::string_view text) {
  const auto invalid = [] { return fail("Invalid account backup identifier"); };
  constexpr std::string_view kUrn = "urn:uuid:";
  std::string_view body = text;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
  if (body.size() == kUrn.size() + 36 &&
      std::equal(kUrn.begin(), kUrn.end(), body.begin(), [&](char a, char b) { return a == lower(b); }))
    body.remove_prefix(kUrn.size());
  else if (body.size() == 38 && body.front() == '{' && body.back() == '}')
    body = body.substr(1, 36);
  std::string digits;
  if (body.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (body[i] == '-')) return invalid();
      if (!dash) digits += body[i];
    }
  } else if (body.size() == 32) {
    digits = body;
  } else {
    return invalid();
  }
  auto id = decode_fixed_hex<16>(digits);
  if (!id) return invalid();
  return *id;
}

std::string format_account_backup_id(const AccountBackupId& id) {
  std::string hex = to_hex(id);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Result<std::optional<std::string>> parse_account_backup_header(std::span<const uint8_t> data) {
  if (!starts_with_magic(data, kAccountBackupMagic)) return std::optional<std::string>();
  if (data.size() < 37) return fail("Invalid account backup file");
  AccountBackupId id{};
  std::memcpy(id.data(), data.data() + 8, id.size());
  return std::optional<std::string>(format_account_backup_id(id));
}

Result<> decrypt_account_backup(Bytes& data, std::string_view key_hex) {
  auto header = parse_account_backup_header(data);
  if (!header) return std::unexpected(header.error());
  if (!*header) return fail("Not an account backup");
  auto key = decode_fixed_hex<kBackupKeyLen>(key_hex);
  if (!key) return fail("Invalid account backup key");
  WipeOnExit wipe{key->data(), key->size()};
  if (data.size() <= 51) return fail("Invalid account backup file");
  const size_t len = data.size() - kBackupHeaderLen - kTagLen;
  Bytes plain;
  if (!gcm_decrypt(key->data(), data.data() + 24, data.data() + kBackupHeaderLen, len, data.data() + data.size() - kTagLen,
                   plain, std::span(data.data(), 24)))
    return fail("This backup could not be unlocked by the approved account");
  // The plaintext replaces the sealed bytes; the sealed copy holds nothing secret.
  data.swap(plain);
  return {};
}

Result<> encrypt_backup_file(std::optional<uint64_t> limit, std::string_view key_hex, std::string_view salt_hex,
                             const std::filesystem::path& snapshot_path, const std::filesystem::path& destination,
                             const std::optional<std::string>& account_id) {
  if (auto v = open_and_verify_database(snapshot_path); !v) return v;
  if (limit) {
    struct stat st{};
    if (::stat(snapshot_path.c_str(), &st) != 0) return fail("Read snapshot size: " + errno_text(errno));
    const uint64_t size = uint64_t(st.st_size);
    const uint64_t total = size > std::numeric_limits<uint64_t>::max() - 52 ? std::numeric_limits<uint64_t>::max()
                                                                            : size + 52;
    if (total > *limit) return fail("backup_too_large");
  }
  if (account_id) {
    auto id = parse_account_backup_id(*account_id);
    if (!id) return std::unexpected(id.error());
    auto key = decode_fixed_hex<kBackupKeyLen>(key_hex);
    if (!key) return fail("Invalid backup key");
    WipeOnExit wipe{key->data(), key->size()};
    return write_account_backup(*key, *id, snapshot_path, destination);
  }
  auto plain = read_whole_file(snapshot_path);
  if (!plain) return fail("Read database snapshot: " + plain.error().message);
  struct WipePlain {
    Bytes& b;
    ~WipePlain() { wipe_secret(b); }
  } wipe_plain{*plain};
  auto salt = decode_fixed_hex<kBackupSaltLen>(salt_hex);
  if (!salt) return fail("Invalid backup salt");
  WipeOnExit wipe_salt{salt->data(), salt->size()};
  auto key = decode_fixed_hex<kBackupKeyLen>(key_hex);
  if (!key) return fail("Invalid backup key");
  WipeOnExit wipe_key{key->data(), key->size()};
  auto sealed = seal_password_backup(*key, *salt, *plain);
  if (!sealed) return std::unexpected(sealed.error());
  return write_new_file(destination, *sealed);
}

Result<> vacuum_into_private_file(sqlite3* db, const std::filesystem::path& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_text(errno));
  ::fchmod(fd, 0600);  // whatever the umask
  ::close(fd);
  auto st = Stmt::prepare(db, "VACUUM INTO ?1");
  if (!st) return std::unexpected(st.error());
  return st->bind(1, target.string()).run();
}

bool remove_plaintext_copy(const std::filesystem::path& path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((path.string() + suffix).c_str());
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  return false;
}

Result<> create_backup_snapshot(std::optional<uint64_t> limit, const std::filesystem::path& database_path,
                                const std::filesystem::path& data_dir, const std::filesystem::path& destination,
                                std::string_view key_hex, std::string_view salt_hex,
                                const std::optional<std::string>& account_id) {
  const std::filesystem::path temp = new_portable_snapshot_path(data_dir);
  {
    auto db = sqlite_connect(database_path);
    if (!db) return fail("Open database for backup: " + db.error().message);
    if (auto r = vacuum_into_private_file(db->get(), temp); !r) {
      remove_plaintext_copy(temp);
      return fail("Create consistent database snapshot: " + r.error().message);
    }
  }
  auto written = encrypt_backup_file(limit, key_hex, salt_hex, temp, destination, account_id);
  if (!remove_plaintext_copy(temp)) {
    logger("app_lib::db_crypto")->warn("Could not remove plaintext backup snapshot: {}", errno_text(errno));
    if (written) return fail("Backup was written, but a temporary recovery file could not be removed");
  }
  return written;
}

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
  auto plain = open_password_backup(*key, data);
  wipe_secret(key->data(), key->size());
  return plain;
}

Result<Bytes> open_password_backup(const BackupKey& key, std::span<const uint8_t> data) {
  if (data.size() <= kBackupHeaderLen) return fail("Invalid portable backup file");
  auto plain = aes_gcm_open(key, data.data() + 24, data.first(24), data.subspan(kBackupHeaderLen));
  if (!plain) return fail("Backup could not be unlocked. Check the recovery password or file.");
  return std::move(*plain);
}

}  // namespace vpos

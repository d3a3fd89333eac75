#include "db_crypto/backup_file.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/durable_write.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/os_random.hpp"
#include "common/sqlite.hpp"
#include "common/task_failure.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/file_stream.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/retired_file.hpp"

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

// Seals the snapshot, read block by block, into a temporary sibling of
// destination: header (magic, salt or account id, nonce), the ciphertext of
// the whole snapshot as one AES-GCM message with the header's first 24 bytes
// as associated data, the tag. The file is exactly the one a seal in memory
// would give. It is synced but not placed: the caller renames it onto
// destination, never over an existing file (write_new_file's procedure and
// texts), or drops it, which removes it.
Result<TemporaryFile> seal_backup(const BackupKey& key, std::span<const uint8_t, kBackupHeaderLen> header,
                                  const std::filesystem::path& snapshot, const std::filesystem::path& destination,
                                  std::string_view cipher_failure) {
  if (path_present(destination)) return fail("Destination already exists: " + destination.string());
  VPOS_TRY_ASSIGN(auto out, TemporaryFile::create_held(destination));
  std::array<uint8_t, kNonceLen> nonce{};
  std::memcpy(nonce.data(), header.data() + 24, kNonceLen);
  VPOS_TRY(
      seal_file_into(snapshot, key, nonce, header, header.first(24), out, "Read database snapshot", cipher_failure));
  VPOS_TRY(out.finish());
  return out;
}

// The 36 bytes before the ciphertext: magic, 16 bytes (salt or account id),
// a fresh nonce.
Result<std::array<uint8_t, kBackupHeaderLen>> backup_header(std::string_view magic,
                                                            std::span<const uint8_t, 16> middle) {
  std::array<uint8_t, kBackupHeaderLen> header{};
  std::memcpy(header.data(), magic.data(), 8);
  std::memcpy(header.data() + 8, middle.data(), 16);
  VPOS_TRY_ASSIGN(auto nonce, random_nonce());
  std::memcpy(header.data() + 24, nonce.data(), kNonceLen);
  return header;
}

Result<TemporaryFile> seal_account_backup(const BackupKey& key, const AccountBackupId& id,
                                          const std::filesystem::path& snapshot,
                                          const std::filesystem::path& destination) {
  struct stat st {};
  if (::stat(snapshot.c_str(), &st) != 0) return fail("Read snapshot size: " + errno_text(errno));
  const uint64_t size = uint64_t(st.st_size);
  if (size > std::numeric_limits<uint64_t>::max() - 52) return fail("Backup is too large");
  auto header = backup_header(kAccountBackupMagic, id);
  if (!header) return fail("Could not encrypt account backup");
  return seal_backup(key, *header, snapshot, destination, "Could not encrypt account backup");
}

// Everything encrypt_backup_file does but the integrity check and the final
// rename, in the order of its failures.
Result<TemporaryFile> seal_snapshot(std::optional<uint64_t> limit, std::string_view key_hex, std::string_view salt_hex,
                                    const std::filesystem::path& snapshot_path,
                                    const std::filesystem::path& destination,
                                    const std::optional<std::string>& account_id) {
  if (limit) {
    struct stat st {};
    if (::stat(snapshot_path.c_str(), &st) != 0) return fail("Read snapshot size: " + errno_text(errno));
    const uint64_t size = uint64_t(st.st_size);
    const uint64_t total =
        size > std::numeric_limits<uint64_t>::max() - 52 ? std::numeric_limits<uint64_t>::max() : size + 52;
    if (total > *limit) return fail("backup_too_large");
  }
  if (account_id) {
    VPOS_TRY_ASSIGN(auto id, parse_account_backup_id(*account_id));
    auto key = decode_fixed_hex<kBackupKeyLen>(key_hex);
    if (!key) return fail("Invalid backup key");
    WipeOnExit wipe{key->data(), key->size()};
    return seal_account_backup(*key, id, snapshot_path, destination);
  }
  auto salt = decode_fixed_hex<kBackupSaltLen>(salt_hex);
  if (!salt) return fail("Invalid backup salt");
  WipeOnExit wipe_salt{salt->data(), salt->size()};
  auto key = decode_fixed_hex<kBackupKeyLen>(key_hex);
  if (!key) return fail("Invalid backup key");
  WipeOnExit wipe_key{key->data(), key->size()};
  auto header = backup_header(kPasswordBackupMagic, *salt);
  if (!header) return fail("Could not encrypt portable backup");
  return seal_backup(*key, *header, snapshot_path, destination, "Could not encrypt portable backup");
}

}  // namespace

Result<BackupSalt> random_salt() {
  BackupSalt salt{};
  VPOS_TRY(fill_os_random(salt.data(), salt.size()));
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
  else if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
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
  VPOS_TRY_ASSIGN(auto header, parse_account_backup_header(data));
  if (!header) return fail("Not an account backup");
  auto key = decode_fixed_hex<kBackupKeyLen>(key_hex);
  if (!key) return fail("Invalid account backup key");
  WipeOnExit wipe{key->data(), key->size()};
  if (data.size() <= 51) return fail("Invalid account backup file");
  const size_t len = data.size() - kBackupHeaderLen - kTagLen;
  Bytes plain;
  if (!gcm_decrypt(key->data(), data.data() + 24, data.data() + kBackupHeaderLen, len,
                   data.data() + data.size() - kTagLen, plain, std::span(data.data(), 24)))
    return fail("This backup could not be unlocked by the approved account");
  // The plaintext replaces the sealed bytes; the sealed copy holds nothing secret.
  data.swap(plain);
  return {};
}

Result<> encrypt_backup_file(std::optional<uint64_t> limit, std::string_view key_hex, std::string_view salt_hex,
                             const std::filesystem::path& snapshot_path, const std::filesystem::path& destination,
                             const std::optional<std::string>& account_id) {
  // The snapshot is checked on a helper thread while this one seals it: both
  // only read it. The sealed file takes its name only after the check passed,
  // and a failed check is the answer whatever the seal gave, so the outcome
  // is that of checking first and sealing after.
  auto check = BackgroundDatabaseCheck::start(snapshot_path);
  if (check.failed_to_open()) return check.get();
  auto sealed = seal_snapshot(limit, key_hex, salt_hex, snapshot_path, destination, account_id);
  if (auto v = check.get(); !v) return v;
  if (!sealed) return std::unexpected(sealed.error());
  return sealed->place_new(destination);
}

Result<> vacuum_into_private_file(sqlite3* db, const std::filesystem::path& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_text(errno));
  ::fchmod(fd, 0600);  // whatever the umask
  ::close(fd);
  VPOS_TRY_ASSIGN(auto st, Stmt::prepare(db, "VACUUM INTO ?1"));
  return st.bind(1, target.string()).run();
}

bool remove_plaintext_copy(const std::filesystem::path& path) {
  // Without allocating: this runs in destructors, on the way out of a
  // writer that failed for want of memory too.
  char name[PATH_MAX];
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    if (std::snprintf(name, sizeof name, "%s%s", path.c_str(), suffix) < int(sizeof name)) ::unlink(name);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  return false;
}

namespace {

// create_backup_snapshot's work; what it throws, the caller reports.
Result<> sweep_snapshot_and_seal(std::optional<uint64_t> limit, const std::filesystem::path& database_path,
                                 const std::filesystem::path& data_dir, const std::filesystem::path& destination,
                                 std::string_view key_hex, std::string_view salt_hex,
                                 const std::optional<std::string>& account_id) {
  // What a backup killed midway left in this folder goes before this one is
  // written; one still being written (here or by another PC on a shared
  // folder) holds its file and is left alone.
  RemovedFiles abandoned;
  sweep_abandoned_temporaries(
      destination.parent_path(), [](std::string_view name) { return name.ends_with(".vorthane-backup"); }, abandoned);
  abandoned.log("app_lib::db_crypto", "unfinished files of interrupted backups");

  const std::filesystem::path temp = new_portable_snapshot_path(data_dir);
  // The plaintext copy goes on every way out, an exception's included (the
  // sealed file's temporary removes itself the same way); its removal is
  // checked on the ordinary ways out.
  struct RemoveSnapshot {
    const std::filesystem::path& temp;
    bool armed = true;
    ~RemoveSnapshot() {
      if (armed) remove_plaintext_copy(temp);
    }
  } guard{temp};
  Result<> written = [&]() -> Result<> {
    auto db = sqlite_connect(database_path);
    if (!db) return fail("Open database for backup: " + db.error().message);
    // VACUUM INTO syncs its copy as the database's own setting says, a
    // whole second write to the device for a file removed as soon as it is
    // sealed; the sealed file is synced instead. The setting is put back
    // before the connection closes, since closing may checkpoint pos.db's
    // log; should that fail, this connection leaves the checkpoint to others.
    (void)sqlite_exec(db->get(), "PRAGMA synchronous = OFF");
    auto vacuumed = vacuum_into_private_file(db->get(), temp);
    if (!sqlite_exec(db->get(), "PRAGMA synchronous = FULL"))
      sqlite3_db_config(db->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (!vacuumed) return fail("Create consistent database snapshot: " + vacuumed.error().message);
    return {};
  }();
  if (written) written = encrypt_backup_file(limit, key_hex, salt_hex, temp, destination, account_id);
  guard.armed = false;
  if (!remove_plaintext_copy(temp)) {
    logger("app_lib::db_crypto")->warn("Could not remove plaintext backup snapshot: {}", errno_text(errno));
    if (written) return fail("Backup was written, but a temporary recovery file could not be removed");
  }
  return written;
}

}  // namespace

Result<> create_backup_snapshot(std::optional<uint64_t> limit, const std::filesystem::path& database_path,
                                const std::filesystem::path& data_dir, const std::filesystem::path& destination,
                                std::string_view key_hex, std::string_view salt_hex,
                                const std::optional<std::string>& account_id) {
  // A backup right after a re-encryption: the files it replaced are let go
  // of first, so the snapshot has the room they held.
  wait_for_background_closes();
  return run_guarded("Backup task panicked: ", [&] {
    return sweep_snapshot_and_seal(limit, database_path, data_dir, destination, key_hex, salt_hex, account_id);
  });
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
  VPOS_TRY_ASSIGN(auto key, derive_backup_key(*passphrase, salt));
  auto plain = open_password_backup(key, data);
  wipe_secret(key.data(), key.size());
  return plain;
}

namespace {

Result<uint64_t> backup_file_size(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail("Read backup: " + errno_text(errno));
  return uint64_t(st.st_size);
}

}  // namespace

Result<Bytes> read_backup_header(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Read backup: " + errno_text(errno));
  Bytes head(kBackupHeaderLen + 1);
  size_t got = 0;
  while (got < head.size()) {
    ssize_t r = ::read(fd, head.data() + got, head.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::close(fd);
      return fail("Read backup: " + errno_text(e));
    }
    if (r == 0) break;
    got += size_t(r);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

Result<BackupReader> BackupReader::password_or_legacy(const std::filesystem::path& file, std::string_view secret,
                                                      const std::optional<std::string>& passphrase) {
  VPOS_TRY_ASSIGN(auto head, read_backup_header(file));
  if (starts_with_magic(head, kAccountBackupMagic)) return fail("Account approval required");
  if (!starts_with_magic(head, kPasswordBackupMagic)) {
    BackupReader reader(Layout::Legacy, file);
    reader.secret_ = secret;
    return reader;
  }
  if (!passphrase) return fail("Backup recovery password required");
  auto size = backup_file_size(file);
  if (!size) return std::unexpected(size.error());
  if (*size <= kBackupHeaderLen) return fail("Invalid portable backup file");
  BackupSalt salt{};
  std::memcpy(salt.data(), head.data() + kPasswordBackupMagic.size(), salt.size());
  VPOS_TRY_ASSIGN(auto key, derive_backup_key(*passphrase, salt));
  BackupReader reader(Layout::Password, file);
  reader.key_ = key;
  wipe_secret(key.data(), key.size());
  return reader;
}

Result<BackupReader> BackupReader::account(const std::filesystem::path& file, const BackupKey& key) {
  VPOS_TRY_ASSIGN(auto head, read_backup_header(file));
  VPOS_TRY_ASSIGN(auto header, parse_account_backup_header(head));
  if (!header) return fail("Not an account backup");
  VPOS_TRY_ASSIGN(auto size, backup_file_size(file));
  if (size <= 51) return fail("Invalid account backup file");
  BackupReader reader(Layout::Account, file);
  reader.key_ = key;
  return reader;
}

BackupReader::BackupReader(BackupReader&& o) noexcept
    : layout_(o.layout_), file_(std::move(o.file_)), key_(o.key_), secret_(std::move(o.secret_)) {
  wipe_secret(o.key_.data(), o.key_.size());
}

BackupReader::~BackupReader() {
  wipe_secret(key_.data(), key_.size());
  wipe_secret(secret_);
}

Result<> BackupReader::read_into(const PlaintextSink& sink) const {
  if (layout_ == Layout::Legacy) {
    VPOS_TRY(decrypt_file_into(file_, secret_, sink, "Read backup", false));
    return {};
  }
  // magic ‖ salt or id is the associated data; the nonce follows it.
  VPOS_TRY_ASSIGN(auto opened, open_sealed_file_into(file_, key_, kBackupHeaderLen, 24, sink, "Read backup"));
  if (!opened)
    return fail(layout_ == Layout::Password ? "Backup could not be unlocked. Check the recovery password or file."
                                            : "This backup could not be unlocked by the approved account");
  return {};
}

Result<Bytes> open_password_backup(const BackupKey& key, std::span<const uint8_t> data) {
  if (data.size() <= kBackupHeaderLen) return fail("Invalid portable backup file");
  auto plain = aes_gcm_open(key, data.data() + 24, data.first(24), data.subspan(kBackupHeaderLen));
  if (!plain) return fail("Backup could not be unlocked. Check the recovery password or file.");
  return std::move(*plain);
}

}  // namespace vpos

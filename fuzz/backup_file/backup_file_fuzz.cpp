// Any file offered as a backup: the three readers and the header parser must
// open it or refuse it with a failure text, never crash. The password reader
// is driven with a fixed key so that no input pays for Argon2; the account
// and legacy readers take fixed keys as well, the ones the seeds were sealed
// under. What opens is exactly as long as its layout says, the account
// reader leaves a refused file as it came, and a parsed header's id reads
// back to itself.
//
// The first byte picks the reader, the rest is the file:
//   0  decrypt_backup_file without a passphrase (the dispatch on the magic)
//   1  open_password_backup ("VPOSBK01") with the fixed key
//   2  decrypt_account_backup ("VPOSBK02") with the fixed key
//   3  parse_account_backup_header, and parse_account_backup_id on the rest as text
//   4  decrypt_with_secret (a legacy file) with the fixed secret
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "db_crypto/backup_file.hpp"
#include "db_crypto/crypto.hpp"

namespace {

constexpr std::string_view kSecret = "fuzz-machine-id";
constexpr std::string_view kAccountKeyHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

vpos::BackupKey password_key() {
  vpos::BackupKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x10 + i);
  return key;
}

bool starts_with(std::span<const uint8_t> file, std::string_view magic) {
  return file.size() >= magic.size() && std::memcmp(file.data(), magic.data(), magic.size()) == 0;
}

void check_failed(const vpos::Error& e) {
  if (e.message.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> file(data + 1, size - 1);

  switch (data[0] % 5) {
    case 0: {
      auto plain = vpos::decrypt_backup_file(kSecret, file, std::nullopt);
      if (plain) {
        // Without a passphrase only a legacy file can open.
        if (starts_with(file, vpos::kPasswordBackupMagic) || starts_with(file, vpos::kAccountBackupMagic)) std::abort();
        if (plain->size() != file.size() - 44 && plain->size() != file.size() - 28) std::abort();
      } else {
        check_failed(plain.error());
      }
      break;
    }
    case 1: {
      auto plain = vpos::open_password_backup(password_key(), file);
      if (plain) {
        if (plain->size() != file.size() - 52) std::abort();
      } else {
        check_failed(plain.error());
      }
      break;
    }
    case 2: {
      vpos::Bytes buffer(file.begin(), file.end());
      auto opened = vpos::decrypt_account_backup(buffer, kAccountKeyHex);
      if (opened) {
        if (!starts_with(file, vpos::kAccountBackupMagic) || buffer.size() != file.size() - 52) std::abort();
      } else {
        check_failed(opened.error());
        if (buffer.size() != file.size() || !std::equal(buffer.begin(), buffer.end(), file.begin())) std::abort();
      }
      break;
    }
    case 3: {
      auto header = vpos::parse_account_backup_header(file);
      const bool account = starts_with(file, vpos::kAccountBackupMagic);
      if (!header) {
        check_failed(header.error());
        if (!account || file.size() >= 37) std::abort();
      } else if (!*header) {
        if (account) std::abort();
      } else {
        if (!account || file.size() < 37) std::abort();
        auto id = vpos::parse_account_backup_id(**header);
        if (!id || !std::equal(id->begin(), id->end(), file.begin() + 8)) std::abort();
      }
      const std::string text(file.begin(), file.end());
      if (auto id = vpos::parse_account_backup_id(text)) {
        auto again = vpos::parse_account_backup_id(vpos::format_account_backup_id(*id));
        if (!again || *again != *id) std::abort();
      }
      break;
    }
    case 4: {
      auto plain = vpos::decrypt_with_secret(kSecret, file.data(), file.size());
      if (plain) {
        if (plain->size() != file.size() - 44 && plain->size() != file.size() - 28) std::abort();
      } else {
        check_failed(plain.error());
      }
      break;
    }
  }
  return 0;
}

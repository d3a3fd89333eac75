// Backup files that leave the PC: the password key, the "VPOSBK01" seal and
// its opener, the store's backup key file, and the store-file writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "db_crypto/backup_file.hpp"
#include "db_crypto/backup_key_file.hpp"
#include "common/durable_write.hpp"
#include "helpers.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {
// Sixteen different bytes, so a salt written at the wrong offset or in another order cannot
// compare equal by chance.
const BackupSalt kSalt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
}

TEST(BackupKey, PasswordLengthCountsCharactersNotBytes) {
  // Two Arabic letters are four bytes and still too short; three are enough.
  EXPECT_EQ(derive_backup_key("\xD9\x85\xD8\xAD", kSalt).error().message,
            "The backup recovery password must be at least 3 characters");
  EXPECT_EQ(derive_backup_key("ab", kSalt).error().message,
            "The backup recovery password must be at least 3 characters");
  // Six bytes and three characters, exactly the minimum. With the two-letter case above it pins
  // the limit from both sides.
  EXPECT_TRUE(derive_backup_key("\xD9\x85\xD8\xAD\xD9\x84", kSalt));
  // Deterministic for a password and salt; another salt gives another key.
  EXPECT_EQ(*derive_backup_key("secret", kSalt), *derive_backup_key("secret", kSalt));
  BackupSalt other = kSalt;
  // One flipped bit, 1 to 0 in the first byte, is the smallest change a salt can have.
  other[0] ^= 1;
  EXPECT_NE(*derive_backup_key("secret", kSalt), *derive_backup_key("secret", other));
}

TEST(BackupFile, PasswordBackupOpensOnlyWithItsPassword) {
  auto key = *derive_backup_key("open sesame", kSalt);
  Bytes plain = as_bytes("SQLite format 3 and the rest of the shop");
  auto sealed = seal_password_backup(key, kSalt, plain);
  ASSERT_TRUE(sealed);
  // The seal adds a fixed 52 bytes whatever the data's length: 8 of magic and 16 of salt, both
  // checked below, and 28 more. The 40 bytes here give a file of 92.
  ASSERT_EQ(sealed->size(), plain.size() + 52);
  EXPECT_EQ(std::memcmp(sealed->data(), "VPOSBK01", 8), 0);
  EXPECT_EQ(std::memcmp(sealed->data() + 8, kSalt.data(), 16), 0);
  // The first argument is the machine secret that legacy files need. A password backup ignores it,
  // so the file opens on a PC it was not made on.
  EXPECT_EQ(*decrypt_backup_file("any machine", *sealed, "open sesame"), plain);
  // No password at all has its own error, so a caller can tell "ask for one" from "that one was
  // wrong".
  EXPECT_EQ(decrypt_backup_file("m", *sealed, std::nullopt).error().message, "Backup recovery password required");
  EXPECT_EQ(decrypt_backup_file("m", *sealed, "wrong password").error().message,
            "Backup could not be unlocked. Check the recovery password or file.");
  // The salt is authenticated: a changed header byte fails like a wrong password.
  Bytes tampered = *sealed;
  // The salt fills offsets 8 to 23, so offset 10 is its third byte and 3 becomes 2. The magic
  // stays whole and the file is still taken for a password backup.
  tampered[10] ^= 1;
  EXPECT_EQ(decrypt_backup_file("m", tampered, "open sesame").error().message,
            "Backup could not be unlocked. Check the recovery password or file.");
  // Two seals of the same data differ (fresh nonces).
  EXPECT_NE(*sealed, *seal_password_backup(key, kSalt, plain));
}

TEST(BackupFile, ShortAndForeignFiles) {
  struct Case {
    std::string what;
    Bytes data;
    std::string error;
  };
  Bytes magic = as_bytes("VPOSBK01");
  // Keeps the magic and pads with zeros to n bytes, so only the length decides how far the opener
  // gets.
  auto sized = [&](size_t n) {
    Bytes b = magic;
    b.resize(n, 0);
    return b;
  };
  Bytes account = as_bytes("VPOSBK02");
  account.resize(80, 7);
  // Length is judged first: 36 bytes are refused as no backup, while 37 get as far as an unlock
  // that fails. A file with neither magic is treated as a legacy one, so its error speaks of the
  // machine even though a password was given.
  std::vector<Case> cases = {
      {"36 bytes", sized(36), "Invalid portable backup file"},
      {"37 bytes", sized(37), "Backup could not be unlocked. Check the recovery password or file."},
      {"51 bytes", sized(51), "Backup could not be unlocked. Check the recovery password or file."},
      {"account backup", account, "Account approval required"},
      {"legacy file of another PC", *encrypt_with_secret("other pc", as_bytes("db")),
       "Decryption failed \xE2\x80\x94 wrong machine"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decrypt_backup_file("this pc", c.data, "password").error().message, c.error) << c.what;
  // The account format is recognised before a missing password is reported.
  EXPECT_EQ(decrypt_backup_file("this pc", account, std::nullopt).error().message, "Account approval required");
  // A legacy file of this PC opens without any password.
  EXPECT_EQ(*decrypt_backup_file("this pc", *encrypt_with_secret("this pc", as_bytes("db")), std::nullopt),
            as_bytes("db"));
}

TEST(BackupKeyFile, WrittenOnceAndReadBack) {
  TempDir dir;
  auto path = dir / "store-backup-key.enc";
  ASSERT_TRUE(create_backup_key_file(path, "machine", "recovery words"));
  EXPECT_EQ(file_mode(path), 0600u);
  auto plain = decrypt_with_secret("machine", read_bytes(path));
  ASSERT_TRUE(plain);
  std::string text(plain->begin(), plain->end());
  // ["<64 hex>","<32 hex>"], compact.
  ASSERT_EQ(text.size(), 2 + 64 + 3 + 32 + 2) << text;
  // Only lower-case hex digits and the JSON punctuation may appear; a space or an upper-case digit
  // would fail here.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef\",[]"), std::string::npos) << text;
  auto m = read_backup_key_file(path, "machine");
  ASSERT_TRUE(m);
  // The file stores the salt beside the key, so deriving again from the same words and that salt
  // must give the stored key.
  EXPECT_EQ(m->key, *derive_backup_key("recovery words", m->salt));
  // Never replaced.
  auto before = read_bytes(path);
  EXPECT_FALSE(create_backup_key_file(path, "machine", "other words"));
  EXPECT_EQ(read_bytes(path), before);
}

TEST(BackupKeyFile, MalformedContent) {
  TempDir dir;
  struct Case {
    std::string plaintext, error;
  };
  std::string key64(64, 'a'), salt32(32, 'b');
  // A salt is 32 digits: 30 are a whole byte short, 31 are odd, and 31 with a "g" have the right
  // length but a bad digit. The 62-digit key is one byte short of 32.
  std::vector<Case> cases = {
      {"{}", "Invalid backup recovery key"},
      {"[\"" + key64 + "\"]", "Invalid backup recovery key"},
      {"[\"" + key64 + "\",\"" + std::string(30, 'b') + "\"]", "Invalid backup salt"},
      {"[\"" + key64 + "\",\"" + std::string(31, 'b') + "\"]", "Invalid backup salt"},
      {"[\"" + key64 + "\",\"" + std::string(31, 'b') + "g\"]", "Invalid backup salt"},
      {"[\"" + std::string(62, 'a') + "\",\"" + salt32 + "\"]", "Invalid backup key"},
      // Both bad: the salt is checked first.
      {"[\"zz\",\"zz\"]", "Invalid backup salt"},
  };
  for (const auto& c : cases) {
    auto path = dir / "k.enc";
    std::filesystem::remove(path);
    // Sealed with the right machine secret, so decryption succeeds and the error comes from the
    // content alone.
    write_bytes(path, *encrypt_with_secret("m", as_bytes(c.plaintext)));
    EXPECT_EQ(read_backup_key_file(path, "m").error().message, c.error) << c.plaintext;
  }
  // The file still holds the last malformed case. The wrong machine is reported instead of the bad
  // salt, because decryption comes before the content is looked at.
  auto path = dir / "k.enc";
  EXPECT_EQ(read_backup_key_file(path, "another machine").error().message,
            "Decryption failed \xE2\x80\x94 wrong machine");
}

TEST(StoreFile, CreatedExclusivelyPrivateAndWhole) {
  TempDir dir;
  auto path = dir / "store-main.json";
  ASSERT_TRUE(create_store_file(path, std::string_view("{\"version\":1,\"adopt\":false}")));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(read_text(path), "{\"version\":1,\"adopt\":false}");
  // Exclusive creation: the second call fails on the existing name and, as the next read shows,
  // leaves the first content untouched.
  auto again = create_store_file(path, std::string_view("other"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Create store configuration: File exists");
  EXPECT_EQ(read_text(path), "{\"version\":1,\"adopt\":false}");
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"store-main.json"});
  // Parent directories are not created; the system's reason is passed on after the same prefix.
  auto missing = create_store_file(dir / "no-such-dir" / "f", std::string_view("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Create store configuration: No such file or directory");
}

// The encrypted file layouts, checked against an independent implementation
// (tests/fixtures/db_crypto/encrypted_file.py) in both directions.
#include <gtest/gtest.h>

#include <cstdlib>

#include "db_crypto/crypto.hpp"
#include "helpers.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {
// Tests compare this text byte for byte; the three escapes are the UTF-8 em dash. The space after
// \x94 ends that escape, since a hex digit there would be taken into it.
const std::string kWrong = "Decryption failed \xE2\x80\x94 wrong machine";
const std::string kScript = fixture("encrypted_file.py").string();

std::string secret() { return read_text(fixture("secret.txt")); }
}  // namespace

TEST(EncryptedLayout, RoundTripsAndSizes) {
  // The sizes cover empty input, both sides of the 16-byte boundary, and a 1 MiB buffer.
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(4096), size_t(1) << 20}) {
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 31 + 7);
    auto enc = encrypt_with_secret("k", plain);
    ASSERT_TRUE(enc) << enc.error().message;
    // The 44 extra bytes are a 16-byte salt, a 12-byte nonce and a 16-byte tag, so an empty
    // plaintext still gives 44 bytes.
    EXPECT_EQ(enc->size(), n + 44);
    auto dec = decrypt_with_secret("k", *enc);
    ASSERT_TRUE(dec) << dec.error().message;
    EXPECT_EQ(*dec, plain);
  }
  auto a = encrypt_with_secret("k", as_bytes("same"));
  auto b = encrypt_with_secret("k", as_bytes("same"));
  EXPECT_NE(*a, *b);  // fresh salt and nonce every time
  // The salt comes first in the file. Comparing it separately matters because a fresh nonce alone
  // would already make the two results differ.
  EXPECT_NE(Bytes(a->begin(), a->begin() + 16), Bytes(b->begin(), b->begin() + 16));
}

// The caller never says which layout a file has: decrypt_with_secret gets only the secret and the
// bytes, and must work it out itself.
TEST(EncryptedLayout, ReadsFilesWrittenIndependently) {
  Bytes plain = read_bytes(fixture("plaintext.bin"));
  ASSERT_FALSE(plain.empty());
  for (const char* name : {"salted.bin", "legacy.bin"}) {
    auto dec = decrypt_with_secret(secret(), read_bytes(fixture(name)));
    ASSERT_TRUE(dec) << name << ": " << dec.error().message;
    EXPECT_EQ(*dec, plain) << name;
  }
  // A 28-byte older-layout file of an empty plaintext: the salted attempt
  // fails, the older one succeeds.
  Bytes empty = read_bytes(fixture("legacy_empty.bin"));
  // 28 is the 12-byte nonce plus the 16-byte tag, which is the salted overhead of 44 less the
  // 16-byte salt.
  ASSERT_EQ(empty.size(), 28u);
  auto dec = decrypt_with_secret(secret(), empty);
  ASSERT_TRUE(dec) << dec.error().message;
  EXPECT_TRUE(dec->empty());
  // The empty secret is a valid secret (no machine id could be read).
  auto e = decrypt_with_secret("", read_bytes(fixture("salted_empty_secret.bin")));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, plain);
}

TEST(EncryptedLayout, IndependentReaderReadsOurFiles) {
  TempDir dir;
  Bytes plain = read_bytes(fixture("plaintext.bin"));
  auto enc = encrypt_with_secret(secret(), plain);
  ASSERT_TRUE(enc);
  write_bytes(dir / "ours.enc", *enc);
  // The secret goes into the shell command unquoted, so the fixture must hold a single plain word
  // with no line break.
  std::string cmd = "/usr/bin/python3 " + kScript + " decrypt " + secret() + " " + (dir / "ours.enc").string() + " " +
                    (dir / "ours.out").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_bytes(dir / "ours.out"), plain);
}

TEST(EncryptedLayout, RefusesDamagedShortAndForeignFiles) {
  Bytes salted = read_bytes(fixture("salted.bin"));
  Bytes legacy = read_bytes(fixture("legacy.bin"));
  struct Case {
    std::string what;
    Bytes data;
    std::string secret;
    std::string error;
  };
  std::vector<Case> cases;
  for (size_t n = 0; n < 12; ++n)
    cases.push_back({"len " + std::to_string(n), Bytes(n, 1), secret(), "Invalid encrypted file"});
  // From 12 bytes on there is room for a nonce, so the error changes from a malformed file to a
  // failed decryption, although fewer than 28 bytes cannot hold a tag as well.
  for (size_t n = 12; n < 28; ++n) cases.push_back({"len " + std::to_string(n), Bytes(n, 1), secret(), kWrong});
  cases.push_back({"wrong secret", salted, "another-machine", kWrong});
  cases.push_back({"wrong secret legacy", legacy, "another-machine", kWrong});
  // The offsets hit the salt (0), the nonce (16), the first byte after both (28), the middle and
  // the last byte. One changed bit in any of them must fail the whole file, with the same message
  // as a wrong secret.
  for (size_t pos : {size_t(0), size_t(16), size_t(28), salted.size() / 2, salted.size() - 1}) {
    Bytes t = salted;
    t[pos] ^= 0x01;
    cases.push_back({"flipped byte " + std::to_string(pos), t, secret(), kWrong});
  }
  Bytes truncated(salted.begin(), salted.end() - 1);
  cases.push_back({"truncated by one", truncated, secret(), kWrong});
  Bytes halved(salted.begin(), salted.begin() + long(salted.size() / 2));
  cases.push_back({"truncated to half", halved, secret(), kWrong});
  for (auto& c : cases) {
    auto r = decrypt_with_secret(c.secret, c.data);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
}

// Each encryption draws a new salt and nonce, so the file and buffer forms cannot be compared byte
// for byte; size and decryption are checked instead.
TEST(EncryptedLayout, WholeFileEncryptionMatchesTheBufferForm) {
  TempDir dir;
  Bytes plain(300000);
  // Mixing in the higher bits makes neighbouring 256-byte blocks differ: byte 0 is 0 but byte 256
  // is 1. Blocks swapped or repeated while reading would show.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i ^ (i >> 8));
  write_bytes(dir / "db", plain);
  auto enc = encrypt_file_with_secret(dir / "db", "s");
  ASSERT_TRUE(enc) << enc.error().message;
  EXPECT_EQ(enc->size(), plain.size() + 44);
  EXPECT_EQ(*decrypt_with_secret("s", *enc), plain);

  write_bytes(dir / "empty", {});
  auto e = encrypt_file_with_secret(dir / "empty", "s");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 44u);
  EXPECT_TRUE(decrypt_with_secret("s", *e)->empty());

  auto missing = encrypt_file_with_secret(dir / "nope", "s");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Read restore size: No such file or directory");
}

// The order of the hash input is part of the file format: swapping secret and salt would still
// round-trip here but make existing salted files unreadable.
TEST(EncryptedLayout, SaltedKeyIsShaOfSecretThenSalt) {
  std::array<uint8_t, 16> salt{};
  for (int i = 0; i < 16; ++i) salt[size_t(i)] = uint8_t(i);
  // sha256(b"abc" + bytes(range(16)))
  auto k = derive_salted_key("abc", salt);
  // 32 bytes take 64 hex digits plus the terminator. Each snprintf ends with a NUL that the next
  // one overwrites.
  char hex[65];
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", k[size_t(i)]);
  EXPECT_EQ(std::string(hex), "d3cf82474f34c5da65cd1b10502d8919bb6fe7eadc7d7c1ffe8acf759ea824f2");
  auto n1 = random_nonce(), n2 = random_nonce();
  ASSERT_TRUE(n1 && n2);
  EXPECT_NE(*n1, *n2);
}

// The order of the paths is their priority, and each call reads the files again: once the first
// path exists, it wins over the second.
TEST(EncryptionKeyFile, FirstReadableFileTrimmed) {
  TempDir dir;
  auto a = dir / "a", b = dir / "b";
  write_text(b, "  \t0123abcd-not-hex-any-length\n\n");
  EXPECT_EQ(load_encryption_key({a, b}).secret, "0123abcd-not-hex-any-length");
  write_text(a, "first\n");
  EXPECT_EQ(load_encryption_key({a, b}).secret, "first");
  // A directory at the first path is unreadable as a file: the next is used.
  std::filesystem::remove(a);
  std::filesystem::create_directory(a);
  EXPECT_EQ(load_encryption_key({a, b}).secret, "0123abcd-not-hex-any-length");
  // With no readable file the result is an empty secret, not an error, and encryption still works
  // with it.
  EXPECT_EQ(load_encryption_key({dir / "x", dir / "y"}).secret, "");
  // Equal addresses show that repeated calls return the same stored object; the next line checks
  // its value against a direct read.
  EXPECT_EQ(&machine_uid(), &machine_uid());
  EXPECT_EQ(machine_uid(), read_machine_id());
}

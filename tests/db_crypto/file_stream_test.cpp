// Block-by-block encryption, decryption, copy and comparison of whole files:
// the same layouts as the in-memory forms, across block boundaries, both
// layouts (the older one read by starting over), and damaged images refused
// without keeping what was decrypted before the tag was checked.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "db_crypto/db_files.hpp"
#include "db_crypto/file_stream.hpp"
#include "helpers.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {

Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = uint8_t(x >> 24);
  }
  return b;
}

Digest sha256(const Bytes& b) {
  Digest d{};
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// Collects the plaintext as decrypt_file_into hands it out.
struct Collected {
  Bytes bytes;
  int restarts = 0;
  PlaintextSink sink() {
    return {[this](std::span<const uint8_t> b) -> Result<> {
              bytes.insert(bytes.end(), b.begin(), b.end());
              return {};
            },
            [this]() -> Result<> {
              bytes.clear();
              ++restarts;
              return {};
            }};
  }
};

const std::vector<size_t> kSizes = {
    0, 1, kFileBlockSize - 1, kFileBlockSize, kFileBlockSize + 1, 2 * kFileBlockSize + 12345};

}  // namespace

TEST(StreamedLayout, AgreesWithTheInMemoryFormAcrossBlockBoundaries) {
  TempDir dir;
  for (size_t n : kSizes) {
    SCOPED_TRACE("size " + std::to_string(n));
    Bytes plain = pattern(n, unsigned(n));
    write_bytes(dir / "plain", plain);

    // Streamed encryption, read by the in-memory decryption.
    auto out = TemporaryFile::create(dir / "image");
    ASSERT_TRUE(out);
    auto digest = encrypt_file_into(dir / "plain", "k", *out, "Read");
    ASSERT_TRUE(digest) << digest.error().message;
    ASSERT_TRUE(out->finish());
    ASSERT_TRUE(out->replace(dir / "image"));
    Bytes image = read_bytes(dir / "image");
    EXPECT_EQ(image.size(), n + kSaltedOverhead);
    EXPECT_EQ(*digest, sha256(image));
    auto back = decrypt_with_secret("k", image);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, plain);

    // Encrypted and read back as it goes: the same image, and a plaintext
    // decrypted from it.
    auto image2 = TemporaryFile::create(dir / "checked");
    auto fresh = TemporaryFile::create(dir / "fresh");
    ASSERT_TRUE(image2 && fresh);
    auto checked = encrypt_file_checked(dir / "plain", "k", *image2, &*fresh, "Read");
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->check, ImageCheck::Matched);
    ASSERT_TRUE(image2->finish() && image2->replace(dir / "checked"));
    ASSERT_TRUE(fresh->finish() && fresh->replace(dir / "fresh"));
    EXPECT_EQ(checked->digest, sha256(read_bytes(dir / "checked")));
    EXPECT_EQ(*decrypt_with_secret("k", read_bytes(dir / "checked")), plain);
    EXPECT_EQ(read_bytes(dir / "fresh"), plain);

    // In-memory encryption, read by the streamed decryption.
    write_bytes(dir / "image2", *encrypt_with_secret("k", plain));
    Collected got;
    auto d2 = decrypt_file_into(dir / "image2", "k", got.sink(), "Read");
    ASSERT_TRUE(d2) << d2.error().message;
    EXPECT_EQ(got.bytes, plain);
    EXPECT_EQ(got.restarts, 0);
    EXPECT_EQ(*d2, sha256(read_bytes(dir / "image2")));
  }
}

// The checked pass holds kCheckedPassBlocks blocks at once and its steps run
// side by side: over a file several times that long every buffer is reused
// while the steps behind it still trail, and the image, its digest and the
// fresh plaintext must come out as from one step at a time.
TEST(CheckedPass, AFileLongerThanItsBuffersComesOutWhole) {
  TempDir dir;
  const size_t n = 3 * kCheckedPassBlocks * kFileBlockSize + 4321;
  Bytes plain = pattern(n, 11);
  write_bytes(dir / "plain", plain);
  for (bool with_fresh : {true, false}) {
    SCOPED_TRACE(with_fresh ? "with a fresh plaintext" : "image alone");
    auto image = TemporaryFile::create(dir / "image");
    auto fresh = TemporaryFile::create(dir / "fresh");
    ASSERT_TRUE(image && fresh);
    auto checked = encrypt_file_checked(dir / "plain", "k", *image, with_fresh ? &*fresh : nullptr, "Read");
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->check, ImageCheck::Matched);
    ASSERT_TRUE(image->finish() && image->replace(dir / "image"));
    Bytes written = read_bytes(dir / "image");
    EXPECT_EQ(checked->digest, sha256(written));
    EXPECT_TRUE(*decrypt_with_secret("k", written) == plain);
    ASSERT_TRUE(fresh->finish() && fresh->replace(dir / "fresh"));
    EXPECT_TRUE(read_bytes(dir / "fresh") == (with_fresh ? plain : Bytes{}));
  }
}

// A write that fails midway, with blocks still in every step, ends the whole
// pass with the write's own cause: no step is left waiting for the next
// block. Each case runs in a child, which a pass that never returns cannot
// hold up: the image's write stopped by a file size limit (a full disk), and
// the fresh plaintext's by a file that can no longer be written.
TEST(CheckedPass, AWriteFailingMidwayEndsThePassWithItsCause) {
  TempDir dir;
  write_bytes(dir / "plain", pattern(3 * kCheckedPassBlocks * kFileBlockSize, 12));
  struct Case {
    std::string what;
    std::string error;
  };
  for (const Case& c : {Case{"the image", "Write temporary backup: File too large"},
                        Case{"the fresh plaintext", "Write temporary backup: Bad file descriptor"}}) {
    SCOPED_TRACE(c.what);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto image = TemporaryFile::create(dir / "image");
      auto fresh = TemporaryFile::create(dir / "fresh");
      if (!image || !fresh) ::_exit(2);
      if (c.what == "the image") {
        const uint64_t limit = kCheckedPassBlocks * kFileBlockSize + 100;
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit r{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
      } else if (!fresh->finish()) {
        ::_exit(3);
      }
      auto checked = encrypt_file_checked(dir / "plain", "k", *image, &*fresh, "Read");
      ::_exit(!checked && checked.error().message == c.error ? 0 : 1);
    }
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the pass never returned";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

TEST(StreamedLayout, ReadsTheOlderLayoutByStartingOver) {
  TempDir dir;
  const std::string secret = read_text(fixture("secret.txt"));
  Bytes big = pattern(2 * kFileBlockSize + 77, 9);
  write_bytes(dir / "big", big);
  std::string cmd = "/usr/bin/python3 " + fixture("encrypted_file.py").string() + " encrypt-legacy " + secret + " " +
                    (dir / "big").string() + " " + (dir / "big.enc").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  struct Case {
    fs::path image;
    Bytes plain;
  };
  for (const Case& c :
       {Case{fixture("legacy.bin"), read_bytes(fixture("plaintext.bin"))}, Case{fixture("legacy_empty.bin"), {}},
        Case{dir / "big.enc", big}, Case{fixture("salted.bin"), read_bytes(fixture("plaintext.bin"))}}) {
    SCOPED_TRACE(c.image.filename().string());
    Collected got;
    auto d = decrypt_file_into(c.image, secret, got.sink(), "Read");
    ASSERT_TRUE(d) << d.error().message;
    // The salted attempt's unverified output is gone: exactly the plaintext.
    EXPECT_EQ(got.bytes, c.plain);
    EXPECT_EQ(*d, sha256(read_bytes(c.image)));
  }
}

TEST(StreamedLayout, RefusesDamagedShortAndForeignImages) {
  TempDir dir;
  Bytes plain = pattern(kFileBlockSize + 500, 3);
  Bytes image = *encrypt_with_secret("k", plain);
  struct Case {
    std::string what;
    Bytes data;
    std::string secret;
    std::string error;
  };
  std::vector<Case> cases = {
      {"11 bytes", Bytes(11, 1), "k", "Invalid encrypted file"},
      {"27 bytes", Bytes(27, 1), "k", kWrongMachineText},
      {"43 bytes", Bytes(43, 1), "k", kWrongMachineText},
      {"another machine", image, "other", kWrongMachineText},
  };
  for (size_t pos : {size_t(3), size_t(20), size_t(40), kFileBlockSize + 30, image.size() - 1}) {
    Bytes t = image;
    t[pos] ^= 0x80;
    cases.push_back({"byte " + std::to_string(pos) + " flipped", t, "k", kWrongMachineText});
  }
  cases.push_back({"last byte cut", Bytes(image.begin(), image.end() - 1), "k", kWrongMachineText});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(dir / "image", c.data);
    auto r = decrypt_file_into(dir / "image", c.secret, discard_plaintext(), "Read");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  auto missing = decrypt_file_into(dir / "none", "k", discard_plaintext(), "Read enc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Read enc: No such file or directory");

  // A damaged image never becomes pos.db: the plaintext decrypted before the
  // tag was checked goes with its temporary file.
  Bytes t = image;
  t[image.size() - 5] ^= 1;
  write_bytes(dir / "pos.db.enc", t);
  write_text(dir / "pos.db", "old");
  auto r = read_encrypted_database(EncryptionKey{"k"}, dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kWrongMachineText);
  EXPECT_EQ(read_text(dir / "pos.db"), "old");
  for (auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(StreamedCompare, SameBytesOnlyWhenEveryByteAndTheLengthAgree) {
  TempDir dir;
  Bytes a = pattern(kFileBlockSize + 9, 5);
  write_bytes(dir / "a", a);
  struct Case {
    std::string what;
    Bytes b;
    bool same;
  };
  Bytes last = a;
  last.back() ^= 1;
  Bytes first = a;
  first.front() ^= 1;
  for (const Case& c :
       {Case{"equal", a, true}, Case{"last byte differs", last, false}, Case{"first byte differs", first, false},
        Case{"one byte shorter", Bytes(a.begin(), a.end() - 1), false},
        Case{"one byte longer",
             [&] {
               Bytes x = a;
               x.push_back(0);
               return x;
             }(),
             false},
        Case{"empty", {}, false}}) {
    SCOPED_TRACE(c.what);
    write_bytes(dir / "b", c.b);
    EXPECT_EQ(*same_file_bytes(dir / "a", dir / "b"), c.same);
    EXPECT_EQ(*same_file_bytes(dir / "b", dir / "a"), c.same);
  }
}

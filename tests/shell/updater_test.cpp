// The updater against a real HTTPS server on loopback, with a throwaway
// signing key made here: minisign signature files are built byte for byte
// as the signing tool writes them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>

#include "shell/updater.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace vpos::shell {
namespace {

namespace fs = std::filesystem;

// Standard base64 with padding and no line breaks.
std::string b64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, then a NUL,
  // hence the extra byte. The 42 bytes of a key line need 4 * 14 + 1 = 57; the call returns 56,
  // and the resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Gives the raw 64-byte digest, not hex, because that is what a prehashed signature signs.
std::string blake2b(std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// A fresh Ed25519 key pair with a caller-chosen id. The id is not derived from the key, so two
// instances can share an id and still have different keys, which the impostor cases need. The
// struct owns pkey and frees it in its destructor, so pass it by reference: a copy would free the
// same key again.
struct SigningKey {
  EVP_PKEY* pkey = nullptr;
  std::string key_id;
  std::string public_raw;

  // The id must be exactly 8 characters, since key_line and signature_file join it to the other
  // fields with no separator or length.
  explicit SigningKey(std::string id) : key_id(std::move(id)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
    public_raw.resize(32);
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(public_raw.data()), &len);
  }
  ~SigningKey() { EVP_PKEY_free(pkey); }

  std::string sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument must stay null, and the message has to
    // go through the one-shot EVP_DigestSign rather than update calls.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    std::string sig(64, '\0');
    std::size_t len = 64;
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  // Two bytes of algorithm, 8 of key id and 32 of public key make 42 bytes, which encode to 56
  // characters without padding.
  std::string key_line() const { return b64("Ed" + key_id + public_raw); }
  std::string public_file() const { return "untrusted comment: minisign public key\n" + key_line() + "\n"; }

  // A signature file; prehashed ("ED") or over the data itself ("Ed").
  std::string signature_file(std::string_view data, bool prehashed,
                             std::string trusted = "timestamp:1765843200\tfile:package.tar.zst\tversion:1.7.0") const {
    // The prehashed form signs the 64-byte BLAKE2b digest, the other form the data itself; the tag
    // on the next line has to agree with this choice.
    std::string sig = sign(prehashed ? blake2b(data) : std::string(data));
    std::string line = b64(std::string(prehashed ? "ED" : "Ed") + key_id + sig);
    // The second signature covers the raw 64 signature bytes followed by the comment text, without
    // its "trusted comment: " label. That ties the comment to this one signature, so neither can
    // be exchanged alone.
    std::string global = sign(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" + line + "\ntrusted comment: " + trusted + "\n" +
           b64(global) + "\n";
  }
};

// The explicit length keeps the bytes after the embedded NUL: 14 before the three control bytes, 3
// for them and 17 after make 34. Change it together with the text.
const std::string kPackage("package bytes \x00\x01\x02 of version 1.7.0", 34);

TEST(Minisign, PublicKeyForms) {
  SigningKey key("ABCDEFGH");
  // The same key is accepted as the whole two-line file, as the bare key line, and as the whole
  // file encoded in base64 once more.
  for (const std::string& form : {key.public_file(), key.key_line(), b64(key.public_file())}) {
    auto parsed = parse_minisign_public_key(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(std::string(parsed->key_id.begin(), parsed->key_id.end()), "ABCDEFGH");
  }
  // The last two inputs differ from a good key in one respect each: 42 bytes with an unknown
  // algorithm tag, and the right tag with 41 bytes, one too few.
  for (const std::string& bad :
       {std::string(), std::string("not a key"), b64("Xx" + std::string(40, 'a')), b64("Ed" + std::string(39, 'a'))})
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
}

TEST(Minisign, VerifiesBothAlgorithmsAndTheTrustedComment) {
  // The key called other shares the id of key, so its signatures pass the id comparison and fail
  // only on the mathematics; stranger is turned away by its id.
  SigningKey key("KEYID001"), other("KEYID001"), stranger("KEYID999");
  auto pk = parse_minisign_public_key(key.key_line()).value();

  auto ok_pre = verify_minisign(pk, kPackage, key.signature_file(kPackage, true));
  ASSERT_TRUE(ok_pre) << ok_pre.error().message;
  // Success hands back the trusted comment without its label, so a caller can read signed fields
  // from it.
  EXPECT_EQ(*ok_pre, "timestamp:1765843200\tfile:package.tar.zst\tversion:1.7.0");
  EXPECT_TRUE(verify_minisign(pk, kPackage, key.signature_file(kPackage, false)));

  std::string good = key.signature_file(kPackage, true);
  std::string tampered_comment = good;
  // The replacement has the same length and touches only the comment, so the package signature
  // still holds and just the second signature can fail.
  tampered_comment.replace(tampered_comment.find("package.tar.zst"), 7, "evilpkg");
  std::string crlf;
  for (char c : good) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Swap the signature line of an "ED" file to claim "Ed".
  std::string as_pure = good;
  {
    std::size_t s = as_pure.find('\n') + 1, e = as_pure.find('\n', s);
    // The blob is 2 + 8 + 64 = 74 bytes, or 100 characters with one of padding. EVP_DecodeBlock
    // counts padding as a zero byte and yields 75 bytes; the last zero falls on the string's
    // terminator.
    std::string raw(74, '\0');
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                    reinterpret_cast<const unsigned char*>(as_pure.data() + s), static_cast<int>(e - s));
    // Turns "ED" into "Ed" and leaves id and signature alone, so the signature made over the
    // digest is now checked against the package bytes and must fail.
    raw[1] = 'd';
    as_pure.replace(s, e - s, b64(raw.substr(0, 74)));
  }

  struct Case {
    const char* what;
    std::string data;
    std::string signature;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"windows line ends", kPackage, crlf, nullptr},
      {"changed package", kPackage + "x", good, "The package signature does not match"},
      {"changed trusted comment", kPackage, tampered_comment, "The signature's trusted comment does not match"},
      {"same key id, other key", kPackage, other.signature_file(kPackage, true),
       "The package signature does not match"},
      {"other key id", kPackage, stranger.signature_file(kPackage, true),
       "The package was signed with a different key"},
      {"algorithm changed", kPackage, as_pure, "The package signature does not match"},
      {"truncated", kPackage, good.substr(0, good.size() / 2), "Invalid signature file"},
      {"empty", kPackage, "", "Invalid signature file"},
  };
  for (const Case& c : cases) {
    auto r = verify_minisign(pk, c.data, c.signature);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
    }
  }
}

// Parts compare as numbers, so 1.6.10 is above 1.6.9 and 2.0.0 below 10.0.0. A missing part counts
// as zero, and a suffix such as "-beta.1" does not affect the order. A part that is no number, or
// an empty version, is an error rather than an order.
TEST(Updater, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"1.6.0", "1.6.0", 0}, {"1.7.0", "1.6.0", 1},   {"1.6.10", "1.6.9", 1},
               {"1.6", "1.6.0", 0},   {"2.0.0", "10.0.0", -1}, {"1.7.0-beta.1", "1.7.0", 0}};
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b).value(), c.order) << c.a << " vs " << c.b;
  EXPECT_FALSE(compare_versions("1.x", "1.0"));
  EXPECT_FALSE(compare_versions("", "1.0"));
}

class UpdaterServer : public ::testing::Test {
 protected:
  void SetUp() override {
    config.host = server.base_url();
    config.public_key = key.public_file();
    config.ca_file = server.ca_file().string();
    // The directory is only named here, not created, which is why a later test accepts a missing
    // directory as well as an empty one.
    config.download_dir = dir / "updates";
    config.timeout_seconds = 10;
  }
  // Each call replaces the manifest served before, so a test can offer several versions in turn.
  // An empty url stands for the package path on this server, whose reply the test must register
  // itself.
  void offer(const std::string& version, const std::string& signature, const std::string& url = "") {
    json manifest = {{"version", version},
                     {"notes", "Faster checkout"},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"url", url.empty() ? server.base_url() + "/downloads/pkg.tar.zst" : url},
                     {"signature", signature}};
    server.on("GET", "/updates/vorthanepos", testing::HttpReply::json(200, manifest.dump()));
  }
  testing::HttpsServer server;
  testing::TempDir dir;
  SigningKey key{"UPDATE01"};
  UpdaterConfig config;
};

TEST_F(UpdaterServer, NoUpdateWhenTheEndpointHasNothingNewer) {
  // A 204 without a body is a valid answer meaning no update, not a failure.
  server.on("GET", "/updates/vorthanepos", testing::HttpReply{204, {}, ""});
  auto none = check_for_update(config);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->available);
  offer("1.6.0", key.signature_file(kPackage, true));
  EXPECT_FALSE(check_for_update(config).value().available);
  auto requests = server.requests_to("/updates/vorthanepos");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
}

TEST_F(UpdaterServer, DownloadsAndKeepsOnlyAVerifiedPackage) {
  server.on("GET", "/downloads/pkg.tar.zst", testing::HttpReply{200, {}, kPackage});
  // The signature file is wrapped in base64 here, while other tests send it as plain text; the
  // updater takes both.
  offer("1.7.0", b64(key.signature_file(kPackage, true)));
  auto info = check_for_update(config);
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_TRUE(info->available);
  EXPECT_EQ(info->version, "1.7.0");
  auto path = download_update(config, *info);
  ASSERT_TRUE(path) << path.error().message;
  std::ifstream in(*path, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(saved, kPackage);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask leaves just the permission bits: the saved package is readable and writable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UpdaterServer, TheOfferedVersionMustBeTheSignedOne) {
  server.on("GET", "/downloads/pkg.tar.zst", testing::HttpReply{200, {}, kPackage});
  struct Case {
    const char* what;
    std::string offered;
    std::string trusted;
    const char* error;  // nullptr: saved
  } cases[] = {
      {"signed for this version", "1.7.0", "timestamp:1\tfile:pkg.tar.zst\tversion:1.7.0", nullptr},
      {"fields apart by spaces", "1.7.0", "timestamp:1 version:1.7.0 file:pkg.tar.zst", nullptr},
      {"an old package offered as new", "1.9.0", "timestamp:1\tfile:pkg.tar.zst\tversion:1.7.0",
       "The package's signature is not for version 1.9.0"},
      {"no version signed", "1.7.0", "timestamp:1\tfile:pkg.tar.zst",
       "The package's signature is not for version 1.7.0"},
      {"a longer signed version", "1.7.0", "version:1.7.0.1", "The package's signature is not for version 1.7.0"},
  };
  for (const Case& c : cases) {
    offer(c.offered, key.signature_file(kPackage, true, c.trusted));
    // The check itself succeeds even for a mismatched version; the refusal comes from
    // download_update.
    auto info = check_for_update(config);
    ASSERT_TRUE(info) << c.what << ": " << info.error().message;
    auto r = download_update(config, *info);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
  // The version also names the saved file: anything but a version's
  // characters is refused before a byte is fetched.
  const std::size_t fetched = server.requests_to("/downloads/pkg.tar.zst").size();
  // The signed comment carries the same odd version, so a mismatch cannot be the reason for the
  // refusal.
  offer("1.7.0+/../../evil", key.signature_file(kPackage, true, "version:1.7.0+/../../evil"));
  auto bad = check_for_update(config);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid update manifest");
  EXPECT_EQ(server.requests_to("/downloads/pkg.tar.zst").size(), fetched);
}

TEST_F(UpdaterServer, RefusesPackagesThatDoNotVerify) {
  testing::TempDir other_dir;
  // It has the same id as the real key, so only the signature can tell them apart. Its case signs
  // exactly the bytes the server sends, which leaves the wrong key as the sole flaw in that
  // signature.
  SigningKey impostor("UPDATE01");
  server.on("GET", "/downloads/pkg.tar.zst", testing::HttpReply{200, {}, kPackage + "tampered"});
  struct Case {
    const char* what;
    std::string signature;
    std::string url;
    const char* error;
  } cases[] = {
      {"tampered package", key.signature_file(kPackage, true), "", "The package signature does not match"},
      {"impostor key", impostor.signature_file(kPackage + "tampered", true), "",
       "The package signature does not match"},
      {"plain http", key.signature_file(kPackage, true), "http://127.0.0.1:9/pkg",
       "Update packages are only fetched over HTTPS"},
  };
  for (const Case& c : cases) {
    // The signed comments still say 1.7.0, yet the expected errors concern the signature and the
    // URL, so those have to be reported ahead of the version mismatch.
    offer("1.8.0", c.signature, c.url);
    auto info = check_for_update(config).value();
    auto r = download_update(config, info);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    // Checked after each refusal, so a package left behind by one case is not blamed on the next.
    EXPECT_TRUE(!fs::exists(config.download_dir) || fs::is_empty(config.download_dir)) << c.what;
  }
}

TEST_F(UpdaterServer, UntrustedServerCertificateIsRefused) {
  offer("1.7.0", key.signature_file(kPackage, true));
  config.ca_file.clear();  // the system store does not know the test certificate
  auto r = check_for_update(config);
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the rest describes the TLS failure and its wording may
  // vary.
  EXPECT_TRUE(r.error().message.starts_with("Update request failed: ")) << r.error().message;
}

}  // namespace
}  // namespace vpos::shell

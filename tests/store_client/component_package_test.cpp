// The store component package, its verification and the install, on
// packages made by Python's zipfile and signed by Debian's minisign.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <boost/asio/thread_pool.hpp>

#include "common/app_configuration.hpp"
#include "package_fixture.hpp"
#include "support/kill_before_change.hpp"

namespace vpos {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::PackageMaker;
using testing::slurp;
using testing::spit;

// Builds signed component packages in temporary directories and runs them through reading,
// signature checking, unpacking and later verification, expecting an exact error text when one is
// refused. A package starts in resources(), unpack() installs it in an id directory under
// data()/store-server, and store-component.json names the install in force, which is what
// installed_id() reads. The fixture's maker signs and also supplies the public key, so a test can
// switch keys or break one input at a time. The last test leaves that maker aside and takes the
// package and key of the build itself.
const std::string kExe = *target_executable_name(build_target());

// Returns only the permission bits. The struct starts zeroed, so a path that stat cannot read
// yields 0, which no expected mode in these tests equals.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Every name under dir, recursively, with each file's bytes.
std::set<std::string> tree(const fs::path& dir) {
  // A file becomes its relative path, an equals sign and its bytes; other entries end in a slash.
  // Comparing two sets therefore shows added, removed and rewritten files, but not changed modes
  // or times.
  std::set<std::string> out;
  std::error_code ec;
  // A directory that does not exist sets ec on construction, so the loop never runs and the set is
  // empty. increment(ec) reports a later error the same way, ending the walk instead of throwing.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(fs::relative(it->path(), dir).string() + (it->is_regular_file() ? "=" + slurp(it->path()) : "/"));
  return out;
}

// An executable of some size whose bytes deflate poorly and vary.
std::string exe_bytes(char seed, std::size_t n = 70000) {
  std::string s(n, '\0');
  // An xorshift generator stays at zero once it is zero; this start plus at most 255 neither wraps
  // nor reaches zero. The cast keeps a negative char from being subtracted.
  std::uint32_t x = 2463534242u + static_cast<unsigned char>(seed);
  for (auto& c : s) {
    // x is 32 bits wide, so the left shifts drop their high bits, and a nonzero x stays nonzero.
    // The next line keeps the low 8 bits as the byte.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

class ComponentPackage : public ::testing::Test {
 protected:
  fs::path resources() const { return work_.path() / "resources"; }
  fs::path data() const { return work_.path() / "data"; }
  Result<fs::path> unpack() { return unpack_store_component(resources(), data(), build_target(), maker.public_key); }
  std::string installed_id() { return parse_installed(slurp(data() / "store-component.json")).value().install_id; }

  PackageMaker maker;
  testing::TempDir work_;
};

TEST_F(ComponentPackage, InstallsAVerifiedPackageOnceAndReturnsItAfterwards) {
  const std::string exe = exe_bytes('a');
  maker.make_valid(resources(), exe);
  auto path = unpack();
  ASSERT_TRUE(path) << path.error().message;

  const std::string id = installed_id();
  const fs::path dir = data() / "store-server" / id;
  EXPECT_EQ(*path, dir / kExe);
  EXPECT_EQ(slurp(data() / "store-component.json"),
            "{\"version\":\"1.6.0\",\"target\":\"" + build_target() + "\",\"install_id\":\"" + id + "\"}");
  EXPECT_EQ(id.size(), 36u);
  // A UUID is written 8-4-4-4-12, 36 characters with its hyphens. Index 14 follows 8 + 1 + 4 + 1
  // characters and is the version digit at the head of the third group.
  EXPECT_EQ(id[14], '7') << "a UUID version 7";
  EXPECT_EQ(slurp(*path), exe);
  EXPECT_EQ(slurp(dir / "component.zip"), slurp(resources() / "component.zip"));
  EXPECT_EQ(slurp(dir / "component.sig"), slurp(resources() / "component.zip.sig")) << "kept exactly as read";
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(*path), 0700u);
  EXPECT_EQ(mode_of(dir / "component.zip"), 0600u);

  auto verified = verify_installed_component(data(), build_target(), maker.public_key);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(*verified, *path);

  // A valid install is returned as it is: nothing is written.
  const auto before = tree(data());
  auto again = unpack();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(tree(data()), before);
}

TEST_F(ComponentPackage, RefusesPackagesThatBreakTheFormat) {
  const std::string exe = exe_bytes('b');
  const std::string good = PackageMaker::manifest(exe);
  // 4,100 characters in one value already exceed the 4,096 byte limit, before the rest of the JSON
  // is counted.
  const std::string big_manifest = PackageMaker::manifest(exe, {{"component", std::string(4100, 'x')}});
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  // Format 257 is there because 257 cut to 8 bits is 1, the accepted format. The repeated key
  // replaces the closing brace of good with a second format member of the same value, so only the
  // repetition can be the reason for refusal.
  const std::vector<Case> cases = {
      {"a third entry", {{"component.json", good}, {kExe, exe}, {"README", "x"}}},
      {"a directory entry for a third", {{"component.json", good}, {kExe, exe}, {"bin/", ""}}},
      {"a directory entry in place of the executable", {{"component.json", good}, {kExe + "/", ""}}},
      {"only the manifest", {{"component.json", good}}},
      {"no manifest", {{"manifest.json", good}, {kExe, exe}}},
      {"format 2", {{"component.json", PackageMaker::manifest(exe, {{"format", 2}})}, {kExe, exe}}},
      {"format 257", {{"component.json", PackageMaker::manifest(exe, {{"format", 257}})}, {kExe, exe}}},
      {"format as text", {{"component.json", PackageMaker::manifest(exe, {{"format", "1"}})}, {kExe, exe}}},
      {"an extra key", {{"component.json", PackageMaker::manifest(exe, {{"signed", true}})}, {kExe, exe}}},
      {"a repeated key", {{"component.json", good.substr(0, good.size() - 1) + ",\"format\":1}"}, {kExe, exe}}},
      {"a missing key",
       {{"component.json", json{{"format", 1},
                                {"component", "vorthanepos-store"},
                                {"version", "1.6.0"},
                                {"target", build_target()},
                                {"executable", kExe}}
                               .dump()},
        {kExe, exe}}},
      {"sha256 in upper case",
       {{"component.json",
         [&] {
           std::string sha = PackageMaker::sha256_text(exe);
           // The digest keeps its value and changes only its letters a to f, so the case alone is
           // refused.
           for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           return PackageMaker::manifest(exe, {{"sha256", sha}});
         }()},
        {kExe, exe}}},
      {"sha256 of other bytes", {{"component.json", PackageMaker::manifest("other")}, {kExe, exe}}},
      {"another target",
       {{"component.json",
         PackageMaker::manifest(exe, {}, build_target() == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64")},
        {kExe, exe}}},
      {"another version", {{"component.json", PackageMaker::manifest(exe, {{"version", "1.5.9"}})}, {kExe, exe}}},
      {"another component",
       {{"component.json", PackageMaker::manifest(exe, {{"component", "vorthanepos"}})}, {kExe, exe}}},
      {"another executable name",
       {{"component.json", PackageMaker::manifest(exe, {{"executable", "store"}})}, {"store", exe}}},
      {"an empty executable", {{"component.json", PackageMaker::manifest("")}, {kExe, ""}}},
      {"a manifest over 4,096 bytes", {{"component.json", big_manifest}, {kExe, exe}}},
      {"an encrypted executable", {{"component.json", good}, {kExe, exe, "stored", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir out;
    maker.make(out.path(), c.entries);
    const std::string package = slurp(out / "component.zip");
    // The archive reader runs by itself first, with no signature involved, so a refusal here comes
    // from the format. The same package then goes through the whole install, which has to give the
    // same text.
    auto read = read_component_archive(package, build_target());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "setup_server_package_invalid");
    auto installed = unpack_store_component(out.path(), out / "data", build_target(), maker.public_key);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "setup_server_package_invalid");
    EXPECT_FALSE(fs::exists(out / "data" / "store-component.json"));
    // tree is empty both when store-server was never created and when it was created and cleaned,
    // so either way of refusing passes.
    EXPECT_TRUE(tree(out / "data" / "store-server").empty()) << "no staging left behind";
  }
  // Stored and deflated entries both read; bytes that are no ZIP do not.
  testing::TempDir out;
  maker.make(out.path(), {{"component.json", good, "stored"}, {kExe, exe, "stored"}});
  auto stored = read_component_archive(slurp(out / "component.zip"), build_target());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, exe);
  // These bytes begin with the signature of a ZIP local file header, so looking at the first four
  // bytes is not enough to accept them.
  EXPECT_FALSE(read_component_archive("PK\x03\x04 not really", build_target()));
  EXPECT_FALSE(read_component_archive(slurp(out / "component.zip"), "linux-riscv64"))
      << "a target without an executable";
}

TEST_F(ComponentPackage, SignatureChecks) {
  const std::string exe = exe_bytes('c');
  maker.make_valid(resources(), exe);
  const std::string package = slurp(resources() / "component.zip");
  const std::string sig = slurp(resources() / "component.zip.sig");
  ASSERT_EQ(sig.back(), '\n');
  EXPECT_TRUE(verify_component_signature(package, sig, maker.public_key)) << "a line feed after the Base64";
  // Blanks, tabs and line ends around the Base64 are accepted; a line break inside it is refused
  // in the table below.
  EXPECT_TRUE(verify_component_signature(package, "  \t" + sig + "\r\n ", maker.public_key));

  PackageMaker other;
  std::string flipped = package;
  flipped[flipped.size() / 2] ^= 1;
  std::string sig_text = sig.substr(0, sig.size() - 1);
  auto minisig = decode_component_signature(sig_text).value();
  std::string trusted_changed = minisig;
  // The old text is 5 + 13 = 18 characters and the new one is as long, so just the file name in
  // the trusted comment changes. minisign signs that comment as well, hence the expected refusal.
  // A text not found would make replace throw std::out_of_range.
  trusted_changed.replace(trusted_changed.find("file:component.zip"), 18, "file:component.zap");
  struct Case {
    const char* what;
    std::string package, signature, key;
  };
  const std::vector<Case> cases = {
      {"a changed package byte", flipped, sig, maker.public_key},
      {"another key", package, sig, other.public_key},
      {"a changed trusted comment", package, PackageMaker::base64_of([&] {
         spit(maker.dir() / "t.minisig", trusted_changed);
         return maker.dir() / "t.minisig";
       }()),
       maker.public_key},
      {"Base64 without its padding", package, sig_text.substr(0, sig_text.find_last_not_of('=') + 1), maker.public_key},
      {"Base64 with a line break inside", package, sig_text.substr(0, 40) + "\n" + sig_text.substr(40),
       maker.public_key},
      {"the raw signature file", package, minisig, maker.public_key},
      {"an empty signature", package, "", maker.public_key},
      {"the public key file itself", package, sig, slurp(maker.dir() / "k.pub")},
      {"the key line alone", package, sig,
       [&] {
         std::string pub = slurp(maker.dir() / "k.pub");
         // Skips the comment line and takes the 56 Base64 characters of the key. The key argument
         // has to be the Base64 of the whole public key file, so neither this nor the raw file
         // passes.
         return pub.substr(pub.find('\n') + 1, 56);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = verify_component_signature(c.package, c.signature, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "setup_server_package_invalid");
  }

  // Legacy (not prehashed) signatures are minisign's too.
  maker.sign(resources() / "component.zip", maker.dir() / "legacy.sig", "-l");
  EXPECT_TRUE(verify_component_signature(package, slurp(maker.dir() / "legacy.sig"), maker.public_key));

  // Signature text that is not UTF-8 once decoded, and a signature file over 4,096 bytes.
  EXPECT_FALSE(decode_component_signature("/w=="));
  // Trailing blanks were accepted above, so the 4,096 added here can be refused only for the size
  // of the file.
  spit(resources() / "component.zip.sig", sig + std::string(4096, ' '));
  auto big = unpack();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "setup_server_package_invalid");
}

TEST_F(ComponentPackage, MissingResources) {
  maker.make_valid(resources(), exe_bytes('d'));
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"no signature", [&] { fs::remove(resources() / "component.zip.sig"); }},
      {"no package", [&] { fs::remove(resources() / "component.zip"); }},
      {"a directory for the package",
       [&] {
         fs::remove(resources() / "component.zip");
         fs::create_directory(resources() / "component.zip");
       }},
      {"no resource directory", [&] { fs::remove_all(resources()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    maker.make_valid(resources(), exe_bytes('d'));
    c.change();
    auto r = unpack();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "setup_server_package_missing");
    // One case leaves a directory where component.zip belongs; clearing it lets make_valid write
    // the file again.
    fs::remove_all(resources());
  }
  // The test program has no resources beside it.
  boost::asio::thread_pool pool(1);
  auto r = install_store_component(data(), pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "setup_server_package_missing");
}

TEST_F(ComponentPackage, AnInstallThatNoLongerVerifiesIsReplacedByAFreshOne) {
  const std::string exe = exe_bytes('e');
  maker.make_valid(resources(), exe);
  ASSERT_TRUE(unpack());
  const std::string first = installed_id();
  // The files of the install named now.
  auto current = [&](const std::string& name) { return data() / "store-server" / installed_id() / name; };

  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  // The damage functions look up the installed id when they run, so each turn harms the install
  // made by the turn before it, not the first one.
  const std::vector<Case> cases = {
      {"one byte of the executable changed",
       [&] {
         std::string b = slurp(current(kExe));
         b[100] ^= 1;
         spit(current(kExe), b);
       }},
      {"the executable missing", [&] { fs::remove(current(kExe)); }},
      {"the kept package changed", [&] { spit(current("component.zip"), "not the package"); }},
      {"an install id that is no UUID",
       [&] {
         spit(data() / "store-component.json", encode_installed({"1.6.0", build_target(), "../elsewhere"}));
       }},
      {"another application version",
       [&] {
         spit(data() / "store-component.json", encode_installed({"1.5.0", build_target(), installed_id()}));
       }},
      {"an extra member",
       [&] {
         spit(data() / "store-component.json", "{\"version\":\"1.6.0\",\"target\":\"" + build_target() +
                                                   "\",\"install_id\":\"" + installed_id() + "\",\"x\":1}");
       }},
      {"store-component.json missing", [&] { fs::remove(data() / "store-component.json"); }},
  };
  // Collects the ids seen so far; insert reports false for a repeated one, so a reused id fails
  // the check below.
  std::set<std::string> ids = {first};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = installed_id();
    c.damage();
    auto verified = verify_installed_component(data(), build_target(), maker.public_key);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "setup_server_package_invalid");
    auto fresh = unpack();
    ASSERT_TRUE(fresh) << fresh.error().message;
    const std::string id = installed_id();
    EXPECT_TRUE(ids.insert(id).second) << "a new install id";
    EXPECT_EQ(slurp(*fresh), exe);
    EXPECT_TRUE(verify_installed_component(data(), build_target(), maker.public_key));
    EXPECT_TRUE(fs::exists(data() / "store-server" / before)) << "older installs stay";
  }
}

TEST_F(ComponentPackage, AKillAtEveryStepLeavesStoreComponentJsonNamingACompleteInstall) {
  maker.make_valid(resources(), exe_bytes('f', 20000));
  // Once over a PC without an install, once over an install to be replaced.
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing an install" : "first install");
    testing::ScratchDir base;
    fs::create_directories(base / "data");
    // Stays empty for a first install, so the comparison below treats whatever id is named as a
    // new one.
    fs::path old_id;
    if (replacing) {
      ASSERT_TRUE(unpack_store_component(resources(), base / "data", build_target(), maker.public_key));
      old_id = parse_installed(slurp(base / "data" / "store-component.json")).value().install_id;
      spit(base / "data" / "store-server" / old_id / kExe, "damaged");  // fails the check: a reinstall follows
    }
    int n = 1;
    // There is no upper bound: n grows until a run finishes without being killed, which means it
    // made fewer than n changes.
    for (;; ++n) {
      testing::ScratchDir run;
      fs::copy(base / "data", run / "data", fs::copy_options::recursive);
      bool killed = testing::killed_before_change(
          [&] { (void)unpack_store_component(resources(), run / "data", build_target(), maker.public_key); }, n);
      const fs::path json_file = run / "data" / "store-component.json";
      // An absent file is acceptable, as it names no install; a present one has to parse even
      // after a kill.
      if (fs::exists(json_file)) {
        auto named = parse_installed(slurp(json_file));
        ASSERT_TRUE(named) << "killed before change " << n << ": " << slurp(json_file);
        // While replacing, the old id may still be named, and that install is damaged on purpose,
        // so it is not verified. A new id must already lead to a complete one.
        if (named->install_id != old_id.string()) {
          ASSERT_TRUE(verify_installed_component(run / "data", build_target(), maker.public_key))
              << "killed before change " << n << ": a new install is named only once it is complete";
        }
      }
      // Whatever was left, the next start ends with a valid install.
      auto next = unpack_store_component(resources(), run / "data", build_target(), maker.public_key);
      ASSERT_TRUE(next) << "killed before change " << n << ": " << next.error().message;
      if (!killed) break;
    }
    // With k changes the loop ends at n = k + 1, so more than 8 means at least 8 kill points were
    // tried.
    EXPECT_GT(n, 8) << "the work was stopped before each of its changes";
  }
}

TEST_F(ComponentPackage, TheBuildsOwnPackagePassesMinisignAndInstalls) {
  const fs::path built = fs::path(VORTHANE_BINARY_DIR) / "bin" / "store-component";
  const fs::path stage = fs::path(VORTHANE_BINARY_DIR) / "store-component-stage";
  ASSERT_TRUE(fs::exists(built / "component.zip"));
  auto key = updater_public_key();
  ASSERT_TRUE(key) << "the build configures an updater key";
  // A minisign public key file: a comment line, whose key id minisign writes
  // without leading zeros (so its length varies from key to key), then the
  // key itself, 42 bytes in Base64.
  const std::string pub = decode_component_signature(*key).value();
  const auto line_end = pub.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  EXPECT_EQ(pub.rfind("untrusted comment: ", 0), 0u);
  // 42 bytes take 42 / 3 * 4 = 56 characters with no padding, and the line feed makes 57.
  EXPECT_EQ(pub.size() - line_end - 1, 57u) << "the key line: 56 Base64 characters and its end";
  spit(work_ / "build.pub", pub);
  // Here -V verifies, -H accepts only prehashed signatures, and -p, -m and -x name the key, the
  // package and the signature. An exit status of 0 means valid.
  EXPECT_EQ(testing::run("minisign -V -H -q -p " + (work_ / "build.pub").string() + " -m " +
                         (built / "component.zip").string() + " -x " + (stage / "component.zip.minisig").string()),
            0)
      << "prehashed and valid for minisign itself";
  // The shipped signature is the minisign file in Base64, so decoding it has to give the staged
  // file back byte for byte.
  EXPECT_EQ(decode_component_signature(slurp(built / "component.zip.sig")).value(),
            slurp(stage / "component.zip.minisig"));

  boost::asio::thread_pool pool(1);
  auto path = install_store_component(data(), pool, built);
  ASSERT_TRUE(path) << path.error().message;
  // Less than the size plus 1 means at most the size, so an installed program equal to or smaller
  // than the built one passes.
  EXPECT_LT(fs::file_size(*path), fs::file_size(fs::path(VORTHANE_BINARY_DIR) / "bin" / "vorthane-store") + 1);
  // The literal is split because a hexadecimal escape takes every hex digit that follows; in one
  // piece, the E would join 7f.
  EXPECT_EQ(slurp(*path).substr(0, 4),
            "\x7f"
            "ELF");
  EXPECT_EQ(mode_of(*path), 0700u);
}

}  // namespace
}  // namespace vpos

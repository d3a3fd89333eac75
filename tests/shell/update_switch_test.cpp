// Installing a release beside the running one and switching to it, against
// real files and the real launcher script: killed before any of its changes
// the install leaves one whole version for the next start, a package that
// does not match its release list changes nothing, and a version that never
// reports a healthy start is given up by the next launch.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/app_configuration.hpp"
#include "common/canonical_json.hpp"
#include "common/hex.hpp"
#include "shell/update_install.hpp"
#include "support/kill_before_change.hpp"
#include "support/temp_dir.hpp"

namespace vpos::shell {
namespace {

namespace fs = std::filesystem;

// Builds small release packages and installs them over a temporary installation running 1.6.0.
// release_files makes the contents, release_json lists them with size, mode and SHA-256, and
// zip_of packs both into the bytes install_release takes. The tests then run the launcher to see
// which version starts, and call settle_install_at_start with that version, in this order because
// the launcher makes the choice. The links, the version folders and the trial file show what state
// was left behind.
std::string sha256_hex(std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return to_hex(std::span<const uint8_t>(out, len));
}

// A program that says which version it is: what the launcher starts.
std::string program_of(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

// The path is relative to the version folder. An entry with listed false is still packed by zip_of
// but left out of release.json, which makes a package holding more than it declares.
struct Entry {
  std::string path, bytes;
  bool listed = true;  // named in release.json
};

// Both files carry the version in their bytes, so a file left over from another version would not
// match the hash in the list. The component must stay at index 1, where the tampering case changes
// it.
std::vector<Entry> release_files(const std::string& version) {
  return {{"bin/vorthanepos", program_of(version)},
          {"bin/store-component/component.zip", "component of " + version + std::string(5000, 'z')}};
}

json release_json(const std::string& version, const std::vector<Entry>& files, std::string target = build_target()) {
  json list = json::array();
  for (const Entry& e : files)
    if (e.listed)
      list.push_back({{"path", e.path},
                      {"size", e.bytes.size()},
                      {"mode", e.path == "bin/vorthanepos" ? "0755" : "0644"},
                      {"sha256", sha256_hex(e.bytes)}});
  return {{"format", 1}, {"product", "vorthanepos"}, {"version", version}, {"target", target}, {"files", list}};
}

std::string zip_of(const std::string& manifest, const std::vector<Entry>& files) {
  testing::TempDir dir;
  fs::path path = dir.path() / "p.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // zip_source_buffer does not copy the bytes, and libzip reads them only in zip_close, so they
  // must stay alive and in place until then. All strings are added before the first source is
  // made, because a growing vector would move them.
  std::vector<std::string> keep{manifest};
  for (const Entry& e : files) keep.push_back(e.bytes);
  auto add = [&](const std::string& name, const std::string& bytes) {
    zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  };
  add("release.json", keep[0]);
  // The manifest holds slot 0, so the bytes of file i are at i + 1.
  for (std::size_t i = 0; i < files.size(); ++i) add(files[i].path, keep[i + 1]);
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string package_of(const std::string& version) {
  auto files = release_files(version);
  return zip_of(release_json(version, files).dump(), files);
}

void spit(const fs::path& p, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  // A new file gets no execute bit from ofstream, so the mode is set explicitly; the launcher
  // could not start the program without it.
  fs::permissions(p, mode);
}

// An installation running 1.6.0, as the first install leaves it.
struct Installation {
  testing::TempDir dir;
  InstallLayout layout{dir.path() / "root"};

  Installation() {
    fs::path v = layout.versions() / "1.6.0";
    auto files = release_files("1.6.0");
    for (const Entry& e : files)
      spit(v / e.path, e.bytes, e.path == "bin/vorthanepos" ? fs::perms(0755) : fs::perms(0644));
    spit(v / "release.json", release_json("1.6.0", files).dump());
    // The target is relative, so it resolves from the folder that holds the link, not from the
    // test's working directory.
    fs::create_symlink("versions/1.6.0", layout.current());
    // copy_file carries over the permission bits, so the copy is executable when the source script
    // is.
    fs::copy_file(fs::path(VORTHANE_SOURCE_DIR) / "scripts" / "vorthanepos-launcher", layout.launcher());
  }

  // What the launcher starts now: the program's answer.
  std::string launch() const {
    // Each call is a real start and can change the installation: a second launch may give another
    // version than the first. If popen fails the answer is empty, which matches no version.
    std::string out;
    FILE* p = ::popen(layout.launcher().c_str(), "r");
    char buf[64];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::vector<std::string> version_folders() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(layout.versions())) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(UpdateSwitch, KilledBeforeAnyChangeTheNextStartRunsOneWholeVersion) {
  const std::string package = package_of("1.7.0");
  int points = 0;
  // Run n kills the install before its n-th change, each time on a fresh installation, until one
  // run gets through without being killed.
  for (int n = 1;; ++n) {
    Installation inst;
    bool killed = testing::killed_before_change(
        [&] {
          auto r = install_release(inst.layout, package, "1.7.0");
          // _Exit ends the process running the install at once, with no destructors or exit
          // handlers, so the files stay as the install left them for the launch below.
          std::_Exit(r ? 0 : 1);
        },
        n);
    // The next start: the launcher picks the version, which settles the rest.
    const std::string started = inst.launch();
    ASSERT_TRUE(started == "1.6.0" || started == "1.7.0") << "kill point " << n << ": " << started;
    ASSERT_EQ(linked_version(inst.layout.current()), started) << n;
    ASSERT_TRUE(verify_installed_release(inst.layout, started)) << n;
    InstallStartState state = settle_install_at_start(inst.layout, started);
    EXPECT_EQ(state.on_trial, started == "1.7.0") << n;
    // A start of 1.6.0 must clear away whatever was placed of 1.7.0, while a start of 1.7.0 keeps
    // 1.6.0 as the version to fall back to.
    std::vector<std::string> expected{"1.6.0"};
    if (started == "1.7.0") expected.push_back("1.7.0");
    EXPECT_EQ(inst.version_folders(), expected) << "leftovers after kill point " << n;
    if (started == "1.6.0") {
      EXPECT_FALSE(fs::exists(inst.layout.trial())) << n;
    }
    if (!killed) {
      EXPECT_EQ(started, "1.7.0");
      // The unkilled run is one past the last change: if run 8 completes, there were 7 kill
      // points.
      points = n - 1;
      break;
    }
  }
  // Without this floor the test would pass even if no change were ever intercepted and the first
  // run simply completed.
  EXPECT_GT(points, 5);
}

TEST(UpdateSwitch, AVersionThatNeverStartsHealthyIsGivenUpByTheNextLaunch) {
  Installation inst;
  ASSERT_TRUE(install_release(inst.layout, package_of("1.7.0"), "1.7.0"));
  EXPECT_EQ(inst.launch(), "1.7.0");  // its trial start, which never reports healthy
  EXPECT_EQ(inst.launch(), "1.6.0");
  InstallStartState back = settle_install_at_start(inst.layout, "1.6.0");
  ASSERT_TRUE(back.rolled_back);
  EXPECT_EQ(back.rolled_back->first, "1.7.0");
  EXPECT_EQ(back.rolled_back->second, "1.6.0");
  EXPECT_FALSE(back.on_trial);
  EXPECT_EQ(inst.version_folders(), std::vector<std::string>{"1.6.0"});
  EXPECT_FALSE(settle_install_at_start(inst.layout, "1.6.0").rolled_back) << "said once";

  // A healthy start keeps the new version for good.
  ASSERT_TRUE(install_release(inst.layout, package_of("1.7.1"), "1.7.1"));
  EXPECT_EQ(inst.launch(), "1.7.1");
  ASSERT_TRUE(settle_install_at_start(inst.layout, "1.7.1").on_trial);
  // This ends the trial. Without it the second launch below would fall back, as 1.7.0 did above.
  ASSERT_TRUE(mark_release_healthy(inst.layout));
  EXPECT_EQ(inst.launch(), "1.7.1");
  EXPECT_EQ(inst.launch(), "1.7.1");
  // The version to fall back to is the last one that ran healthy, not the 1.7.0 given up earlier.
  EXPECT_EQ(linked_version(inst.layout.previous()), "1.6.0");
}

TEST(UpdateSwitch, APackageThatDoesNotMatchItsReleaseListChangesNothing) {
  auto files = release_files("1.7.0");
  auto tampered = files;
  // Flipping the lowest bit turns the 'o' of "of" into 'n'. The size still matches the list, so
  // only the hash can tell.
  tampered[1].bytes[10] ^= 1;
  auto extra = files;
  extra.push_back({"bin/unlisted", "x", false});
  auto climbing = files;
  // This entry is listed with its correct size and hash, so the path is the only thing wrong with
  // it.
  climbing.push_back({"../outside", "x"});
  struct Case {
    const char* what;
    std::string package;
    std::string version = "1.7.0";
  } cases[] = {
      {"a file changed after listing", zip_of(release_json("1.7.0", files).dump(), tampered)},
      {"an entry the list does not name", zip_of(release_json("1.7.0", extra).dump(), extra)},
      {"a path out of the version folder", zip_of(release_json("1.7.0", climbing).dump(), climbing)},
      {"another version than offered", package_of("1.8.0")},
      {"another kind of PC", zip_of(release_json("1.7.0", files, "windows-x86_64").dump(), files)},
      {"not an archive", "PK\x03\x04 not really"},
  };
  for (const Case& c : cases) {
    Installation inst;
    EXPECT_FALSE(install_release(inst.layout, c.package, c.version)) << c.what;
    EXPECT_EQ(linked_version(inst.layout.current()), "1.6.0") << c.what;
    EXPECT_EQ(inst.version_folders(), std::vector<std::string>{"1.6.0"}) << c.what;
    EXPECT_FALSE(fs::exists(inst.layout.trial())) << c.what;
    EXPECT_FALSE(fs::exists(inst.dir.path() / "outside")) << c.what;
    EXPECT_EQ(inst.launch(), "1.6.0") << c.what;
  }
}

TEST(UpdateSwitch, AnotherStartLeavesAnInstallInProgressAlone) {
  Installation inst;
  // What a running install has placed so far, under its lock.
  const fs::path placed = inst.layout.versions() / "1.7.0";
  fs::create_directories(placed);
  int held = ::open((inst.layout.root / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // flock belongs to the open file, not to the process, so this descriptor also shuts out the
  // calls below, which open the lock file themselves.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  settle_install_at_start(inst.layout, "1.6.0");
  EXPECT_TRUE(fs::exists(placed));
  auto second = install_release(inst.layout, package_of("1.7.1"), "1.7.1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Another update is being installed");
  ::close(held);
  // Closing the descriptor released the lock, so the same call that spared the folder now removes
  // it.
  settle_install_at_start(inst.layout, "1.6.0");
  EXPECT_FALSE(fs::exists(placed)) << "a leftover once nothing holds the lock";
}

TEST(UpdateSwitch, OnlyAProgramInsideAVersionFolderBelongsToAnInstallation) {
  Installation inst;
  EXPECT_TRUE(install_layout_of(inst.layout.current() / "bin" / "vorthanepos"));
  // The returned root has its links resolved, so it is compared with the canonical form of a
  // temporary path that may itself pass through a link.
  EXPECT_EQ(install_layout_of(inst.layout.versions() / "1.6.0" / "bin" / "vorthanepos")->root,
            fs::canonical(inst.layout.root));
  spit(inst.dir.path() / "build" / "bin" / "vorthanepos", "x");
  // The path ends in bin/vorthanepos just the same, but no version folder stands above it.
  EXPECT_FALSE(install_layout_of(inst.dir.path() / "build" / "bin" / "vorthanepos"));
}

}  // namespace
}  // namespace vpos::shell

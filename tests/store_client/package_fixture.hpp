// Store component packages for tests, made by outside tools: Python's
// zipfile writes the archive (make_package.py) and Debian's minisign signs
// it with a key pair made for the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/canonical_json.hpp"
#include "store_client/component_package.hpp"
#include "support/temp_dir.hpp"

namespace vpos::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void spit(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

inline std::string sha256_hex_of(const std::filesystem::path& p) {
  std::string out = (p.parent_path() / (p.filename().string() + ".sum")).string();
  if (run("sha256sum " + p.string() + " | cut -c1-64 > " + out) != 0) return {};
  std::string s = slurp(out);
  std::filesystem::remove(out);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

struct Entry {
  std::string name;
  std::string text;
  std::string method = "deflate";
  bool encrypted = false;
};

// A key pair, and packages signed with it, in one temporary directory.
class PackageMaker {
 public:
  PackageMaker() {
    const auto& d = dir_.path();
    EXPECT_EQ(run("minisign -G -W -p " + (d / "k.pub").string() + " -s " + (d / "k.key").string() + " >/dev/null"), 0);
    public_key = base64_of(d / "k.pub");
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  // The manifest for an executable of these bytes on target, with members
  // replaced or added from overrides.
  static std::string manifest(const std::string& exe_bytes, const json& overrides = json::object(),
                              const std::string& target = build_target()) {
    json m = {{"format", 1},
              {"component", "vorthanepos-store"},
              {"version", "1.6.0"},
              {"target", target},
              {"executable", *target_executable_name(target)},
              {"sha256", sha256_text(exe_bytes)}};
    for (auto& [k, v] : overrides.items()) m[k] = v;
    return m.dump();
  }

  static std::string sha256_text(const std::string& bytes) {
    testing::TempDir t;
    spit(t / "x", bytes);
    return sha256_hex_of(t / "x");
  }

  // Writes <out>/component.zip from the entries and signs it into
  // component.zip.sig (Base64 of the .minisig, a line feed after it).
  void make(const std::filesystem::path& out, const std::vector<Entry>& entries, const std::string& sign_flags = "") {
    std::filesystem::create_directories(out);
    json spec = {{"out", (out / "component.zip").string()}, {"entries", json::array()}};
    int n = 0;
    for (const auto& e : entries) {
      auto data = dir() / ("entry-" + std::to_string(n++));
      spit(data, e.text);
      spec["entries"].push_back(
          {{"name", e.name}, {"file", data.string()}, {"method", e.method}, {"encrypted", e.encrypted}});
    }
    spit(dir() / "spec.json", spec.dump());
    ASSERT_EQ(run("python3 " + std::string(VORTHANE_SOURCE_DIR) + "/tests/store_client/make_package.py " +
                  (dir() / "spec.json").string()),
              0);
    sign(out / "component.zip", out / "component.zip.sig", sign_flags);
  }

  // The usual two entries.
  void make_valid(const std::filesystem::path& out, const std::string& exe_bytes) {
    make(out, {{"component.json", manifest(exe_bytes)}, {*target_executable_name(build_target()), exe_bytes}});
  }

  void sign(const std::filesystem::path& file, const std::filesystem::path& sig_out, const std::string& flags = "") {
    auto minisig = dir() / "last.minisig";
    ASSERT_EQ(run("minisign -S " + flags + " -s " + (dir() / "k.key").string() + " -m " + file.string() + " -x " +
                  minisig.string() + " -t 'file:component.zip' </dev/null >/dev/null"),
              0);
    spit(sig_out, base64_of(minisig) + "\n");
  }

  static std::string base64_of(const std::filesystem::path& p) {
    auto out = p.parent_path() / (p.filename().string() + ".b64");
    if (run("base64 -w0 " + p.string() + " > " + out.string()) != 0) return {};
    std::string s = slurp(out);
    std::filesystem::remove(out);
    return s;
  }

  std::string public_key;

 private:
  testing::TempDir dir_;
};

}  // namespace vpos::testing

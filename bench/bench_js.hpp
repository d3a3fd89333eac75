// What the benchmarks of the store's JavaScript engine share: a bundle's
// text as the engine runs it (in strict mode), and the time a fresh engine
// (its own context group) takes to evaluate it, the floor under anything
// the store does with a new engine; and the bundle of an earlier commit,
// the anchor some goals are set against.
//
// A bundle that throws while it loads ends the program with status 1, so a
// broken build never prints a figure.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace vpos::bench {

// Made once per bundle; the caller releases it (JSStringRelease).
inline JSStringRef strict_script(std::string_view bundle) {
  std::string text = "\"use strict\";";
  text += bundle;
  return JSStringCreateWithUTF8CString(text.c_str());
}

// Milliseconds for a new context group and context to evaluate script.
inline double ms_to_evaluate_fresh(JSStringRef script) {
  const auto start = std::chrono::steady_clock::now();
  JSContextGroupRef group = JSContextGroupCreate();
  JSGlobalContextRef ctx = JSGlobalContextCreateInGroup(group, nullptr);
  JSValueRef exception = nullptr;
  JSEvaluateScript(ctx, script, nullptr, nullptr, 1, &exception);
  JSGlobalContextRelease(ctx);
  JSContextGroupRelease(group);
  if (exception) {
    std::fprintf(stderr, "the bundle threw while loading\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The anchor bundle's text: the file `given`, or else the bundle of the
// commit `given` names (by default 6678041, the store before its load was
// made cheap), which bench/anchor/build-anchor.sh builds in `dir`; empty
// when it cannot be had (no git history, no node).
inline std::string anchor_bundle_text(const std::string& given, const std::filesystem::path& dir,
                                      const std::string& source_dir) {
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  if (std::filesystem::is_regular_file(given)) return read(given);
  const std::string commit = given.empty() ? "6678041" : given;
  const std::string command = "'" + source_dir + "/bench/anchor/build-anchor.sh' '" + commit + "' '" + dir.string() +
                              "' bundle >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "could not build the anchor bundle of %s\n", commit.c_str());
    return {};
  }
  std::printf("anchor: the bundle of commit %s\n", commit.c_str());
  return read(dir / "store-bundle.js");
}

}  // namespace vpos::bench

// Installing a verified release package beside the running one, and the
// start-up side of that: the trial of a new version and its fallback.
//
// An installation that can update itself has this layout (root R):
//   R/vorthanepos            the launcher the desktop starts (a small script,
//                            written with the first install, never by an update)
//   R/versions/<version>/    one folder per installed version: release.json
//                            and the files it lists (bin/vorthanepos, ...)
//   R/current -> versions/<version>    the version the launcher starts
//   R/previous -> versions/<version>   the one it falls back to
//   R/trial                  text: the version on trial, from just before the
//                            switch until that version reports a healthy start
//   R/trial-started          made by the launcher when it starts that version;
//                            a launcher run that finds it falls back instead
//   R/rolled-back            "<new> <previous>", written by the launcher when
//                            it fell back, read (and removed) by that start
//   R/.install.lock          held by an install for its whole run; a start
//                            that finds it held sweeps nothing
//
// Invariants: the running files are never written; the switch is one rename
// of a symlink over `current`, made only after every file of the new version
// is on disk, flushed and checked against the package; whatever the moment a
// run is killed, `current` names one whole version. What an interrupted
// install leaves (a staging folder, an unused version folder, a stale trial
// mark) is removed by the next start (settle_install_at_start).
//
// Package: a ZIP archive holding release.json and exactly the files it lists:
//   {"format": 1, "product": "vorthanepos", "version": "1.7.0",
//    "target": "linux-x86_64",
//    "files": [{"path": "bin/vorthanepos", "size": 123, "mode": "0755",
//               "sha256": "<64 lowercase hex>"}, ...]}
// Paths are relative, "/"-separated names of letters, digits, ".", "_" and
// "-" (never "." or ".."); bin/vorthanepos is required. The package's
// signature is checked by the updater before it reaches install_release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vpos::shell {

struct InstallLayout {
  std::filesystem::path root;

  std::filesystem::path versions() const { return root / "versions"; }
  std::filesystem::path current() const { return root / "current"; }
  std::filesystem::path previous() const { return root / "previous"; }
  std::filesystem::path trial() const { return root / "trial"; }
  std::filesystem::path trial_started() const { return root / "trial-started"; }
  std::filesystem::path rolled_back() const { return root / "rolled-back"; }
  std::filesystem::path launcher() const { return root / "vorthanepos"; }
};

// The layout a program file belongs to: exe is R/versions/<v>/bin/<name>
// (symlinks resolved) and R/current is a symlink. None for any other place
// (a build folder, a system package).
std::optional<InstallLayout> install_layout_of(const std::filesystem::path& exe);
// The same for the running program (/proc/self/exe).
std::optional<InstallLayout> running_install_layout();

// The version folder name a symlink of the layout names, or none.
std::optional<std::string> linked_version(const std::filesystem::path& link);

struct ReleaseFile {
  std::string path;
  std::uint64_t size = 0;
  bool executable = false;
  std::string sha256;
};

struct ReleaseManifest {
  std::string version;
  std::string target;
  std::vector<ReleaseFile> files;
};

inline constexpr std::uint64_t kMaxReleaseBytes = 1024ull * 1024 * 1024;

// Strict reading of release.json (exactly the members above, none twice).
Result<ReleaseManifest> parse_release_manifest(std::string_view text);

// Installs the package as `version` next to the running version and
// switches `current` to it: unpack into a staging folder, check every file
// on disk against release.json, rename the folder into versions/, point
// `previous` at the version `current` named, mark the trial, switch.
// Refuses a package for another version or target. On failure before the
// switch nothing the running version uses has changed.
Result<void> install_release(const InstallLayout& layout, std::string_view package, std::string_view version);

// Every file of versions/<version> against its release.json.
Result<void> verify_installed_release(const InstallLayout& layout, std::string_view version);

struct InstallStartState {
  bool on_trial = false;  // this start is the new version's trial
  // Set when the launcher fell back from `from` to this version.
  std::optional<std::pair<std::string, std::string>> rolled_back;
};

// Run once at start by the running version: removes what an interrupted
// install or fallback left (staging folders, temporary links, a trial mark
// for another version, version folders other than current, previous and
// the running one) and reads the trial and fallback marks.
InstallStartState settle_install_at_start(const InstallLayout& layout, std::string_view running_version);

// The trial version started healthy: its marks go, so the launcher keeps it.
Result<void> mark_release_healthy(const InstallLayout& layout);

}  // namespace vpos::shell

// A second file system for the tests of backups, which refuse a folder on
// the drive of the data directory: a small tmpfs that own_mount_main.cpp
// mounts in a mount namespace of the test program's own before any test
// runs (as root, or as the root of a user namespace it makes), so nothing
// of it is seen outside the test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace vpos::testing {

inline constexpr const char* kOtherDriveVariable = "VORTHANE_TEST_OTHER_DRIVE";

// The mount point of that file system; a test program built without
// own_mount_main.cpp has none and stops here.
inline std::filesystem::path other_drive() {
  const char* at = std::getenv(kOtherDriveVariable);
  if (!at || !*at) {
    std::fprintf(stderr, "other_drive(): this test program must be built with support/own_mount_main.cpp\n");
    std::abort();
  }
  return at;
}

}  // namespace vpos::testing

#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace vpos::testing {

// A tmpfs of `bytes` at a new directory, for a test that must run out of
// room for real; only in a program built with own_mount_main.cpp (the mount
// stays inside its namespace). Unmounted when it goes. Empty path(): the
// mount was refused, and why is in refusal().
class SmallDrive {
 public:
  explicit SmallDrive(uint64_t bytes) {
    std::string point = (other_drive() / "small-XXXXXX").string();
    if (!::mkdtemp(point.data())) {
      refusal_ = "make the mount point";
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      refusal_ = "mount a tmpfs";
      ::rmdir(point.c_str());
      return;
    }
    path_ = point;
  }
  SmallDrive(const SmallDrive&) = delete;
  SmallDrive& operator=(const SmallDrive&) = delete;
  ~SmallDrive() {
    if (path_.empty()) return;
    ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  const std::string& refusal() const { return refusal_; }

 private:
  std::filesystem::path path_;
  std::string refusal_;
};

}  // namespace vpos::testing

#include "db_crypto/role_files.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "db_crypto/db_files.hpp"

namespace vpos {
namespace fs = std::filesystem;
namespace {
bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
}  // namespace

Result<fs::path> application_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("HOME is not set");
    base = fs::path(home) / ".local" / "share";
  }
  return base / "com.vorthanetech.vorthanepos";
}

bool store_main_exists(const fs::path& dir) { return present(dir / "store-main.json"); }
bool store_register_exists(const fs::path& dir) { return present(dir / "store-register.enc"); }

bool local_database_exists(const fs::path& dir) {
  for (const char* n : {kDbFile, kEncFile, kWalFile, kJournalFile, kMarkerFile})
    if (present(dir / n)) return true;
  return false;
}

bool store_setup_required(const fs::path& dir) {
  if (store_register_exists(dir)) return false;
  if (store_main_exists(dir)) return true;
  return !local_database_exists(dir);
}

Result<> ensure_clean_setup_directory(const fs::path& dir) {
  if (store_register_exists(dir) || store_main_exists(dir) || local_database_exists(dir) ||
      present(dir / "store-requests.enc"))
    return fail("setup_existing_data");
  return {};
}

Result<fs::path> business_database_path(const Result<fs::path>& data_dir) {
  if (!data_dir) return fail("Failed to get app data dir: " + data_dir.error().message);
  if (store_setup_required(*data_dir)) return fail("Choose this PC role before opening the database");
  if (store_register_exists(*data_dir)) return fail("The store service owns the business database");
  return *data_dir / kDbFile;
}

}  // namespace vpos

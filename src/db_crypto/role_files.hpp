// The PC's role as its data directory shows it, and where the business
// database lives. These only look at files and never fail.
#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace vpos {

// ${XDG_DATA_HOME:-$HOME/.local/share}/com.vorthanetech.vorthanepos
Result<std::filesystem::path> application_data_dir();

bool store_main_exists(const std::filesystem::path& dir);      // store-main.json
bool store_register_exists(const std::filesystem::path& dir);  // store-register.enc
// Any of pos.db, pos.db.enc, pos.db-wal, pos.db-journal, pos.db.runtime-recovery.
bool local_database_exists(const std::filesystem::path& dir);
// false with store-register.enc; else true with store-main.json; else true
// exactly when no local database file exists.
bool store_setup_required(const std::filesystem::path& dir);

// Setup that starts from nothing (a new main PC without data, a join) may
// only begin in a directory that holds no role file, no local database file
// and no request journal: "setup_existing_data" otherwise.
Result<> ensure_clean_setup_directory(const std::filesystem::path& dir);

// Full path of pos.db, or "Failed to get app data dir: " + cause, "Choose this
// PC role before opening the database", "The store service owns the business
// database", checked in that order.
Result<std::filesystem::path> business_database_path(const Result<std::filesystem::path>& data_dir);

}  // namespace vpos

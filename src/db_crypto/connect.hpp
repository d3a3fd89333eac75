// The one way native code connects to the shop database: foreign keys on,
// synchronous FULL, 5 s busy time-out. A missing file is never created here:
// a failure between re-encryption steps must not let an empty database appear
// and later be encrypted over the real one.
#pragma once

#include <filesystem>

#include "common/sqlite.hpp"

namespace vpos {

// sqlite_connect_options on path; with wal the journal mode is set to WAL,
// otherwise the file's own mode applies.
Result<SqliteDb> sqlite_connect(const std::filesystem::path& path, bool wal = false);

}  // namespace vpos

// The register's identity in its database: the terminal id stamped on
// shifts, sales and replicated events, the fingerprint of the PC the
// database belongs to, and the terminal code that prefixes receipt numbers.
//
// ensure_terminal_identity runs once per start, right after the migrations,
// before any task or command can touch the database, so it takes no lock.
// A database moved to another PC (a different fingerprint) gets a new id; the
// rows already written keep the old one. Only the "legacy" marker of a
// database that never had an id is re-tagged. All writes are one
// transaction: a failure leaves the three settings and every row as before.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vpos {

// Lower-case hex SHA-256 of the machine identifier, or "" when it is empty.
std::string machine_fingerprint(std::string_view machine_uid);

Result<> ensure_terminal_identity(sqlite3* db, std::string_view machine_uid);
// The same with this host's machine identifier.
Result<> ensure_terminal_identity(sqlite3* db);

}  // namespace vpos

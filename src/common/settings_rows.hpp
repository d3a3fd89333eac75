// Rows of the settings table read and written as text, in the caller's
// connection and transaction.
//
// setting_text gives nullopt for a missing row and for a NULL value alike;
// a failed statement is an error, never taken for a missing row. It is the
// one reader of a settings value: the StatementCache form reuses the
// connection's kept statement for a reader called once per sale or round.
// setting_decimal reads a whole decimal number (an optional '-', digits and
// nothing else); anything else, an empty text or none, is nullopt.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vpos {

class StatementCache;

Result<std::optional<std::string>> setting_text(sqlite3* db, std::string_view key);
Result<std::optional<std::string>> setting_text(StatementCache& db, std::string_view key);
// Inserts the row or replaces its value.
Result<> put_setting_text(sqlite3* db, std::string_view key, std::string_view value);
std::optional<int64_t> setting_decimal(const std::optional<std::string>& text);

}  // namespace vpos

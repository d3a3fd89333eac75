#include "common/settings_rows.hpp"

#include <charconv>

#include "common/sql_statements.hpp"

namespace vpos {

namespace {

constexpr std::string_view kReadSetting = "SELECT value FROM settings WHERE key = $1";

}  // namespace

Result<std::optional<std::string>> setting_text(sqlite3* db, std::string_view key) {
  return sql_text(db, kNoLabel, kReadSetting, key);
}

Result<std::optional<std::string>> setting_text(StatementCache& db, std::string_view key) {
  return sql_text(db, kNoLabel, kReadSetting, key);
}

Result<> put_setting_text(sqlite3* db, std::string_view key, std::string_view value) {
  return sql_run(db, kNoLabel,
                 "INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = "
                 "excluded.value",
                 key, value);
}

std::optional<int64_t> setting_decimal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

}  // namespace vpos

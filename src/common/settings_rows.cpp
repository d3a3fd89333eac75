#include "common/settings_rows.hpp"

#include <charconv>

#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"

namespace vpos {

namespace {

constexpr std::string_view kReadSetting = "SELECT value FROM settings WHERE key = $1";

Result<std::optional<std::string>> value_of(Stmt& s, std::string_view key) {
  s.bind(1, key);
  VPOS_TRY_ASSIGN(const bool row, s.step());
  std::optional<std::string> value;
  if (row) value = s.opt_text(0);
  s.reset();
  return value;
}

}  // namespace

Result<std::optional<std::string>> setting_text(sqlite3* db, std::string_view key) {
  VPOS_TRY_ASSIGN(auto s, Stmt::prepare(db, kReadSetting));
  return value_of(s, key);
}

Result<std::optional<std::string>> setting_text(StatementCache& db, std::string_view key) {
  VPOS_TRY_ASSIGN(Stmt* s, db.get(kReadSetting));
  return value_of(*s, key);
}

Result<> put_setting_text(sqlite3* db, std::string_view key, std::string_view value) {
  VPOS_TRY_ASSIGN(auto s, Stmt::prepare(db,
                                        "INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = "
                                        "excluded.value"));
  s.bind(1, key).bind(2, value);
  return s.run();
}

std::optional<int64_t> setting_decimal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

}  // namespace vpos

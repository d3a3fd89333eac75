#include "common/settings_rows.hpp"

#include <charconv>

#include "common/sqlite.hpp"

namespace vpos {

Result<std::optional<std::string>> setting_text(sqlite3* db, std::string_view key) {
  VPOS_TRY_ASSIGN(auto s, Stmt::prepare(db, "SELECT value FROM settings WHERE key = $1"));
  s.bind(1, key);
  VPOS_TRY_ASSIGN(auto row, s.step());
  if (!row) return std::optional<std::string>();
  return s.opt_text(0);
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

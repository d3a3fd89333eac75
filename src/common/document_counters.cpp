#include "common/document_counters.hpp"

#include <limits>
#include <string>

#include "common/settings_rows.hpp"
#include "common/sqlite.hpp"

namespace vpos {

namespace {

// $terminal the terminal id, $low and $high the range of this terminal's
// numbers, each bound where the statement names it.
Result<std::optional<int64_t>> highest(sqlite3* db, std::string_view sql, const std::string& terminal, int64_t low,
                                       int64_t high) {
  VPOS_TRY_ASSIGN(auto s, Stmt::prepare(db, sql));
  if (int i = sqlite3_bind_parameter_index(s.raw(), "$terminal")) s.bind(i, terminal);
  if (int i = sqlite3_bind_parameter_index(s.raw(), "$low")) s.bind(i, low);
  if (int i = sqlite3_bind_parameter_index(s.raw(), "$high")) s.bind(i, high);
  VPOS_TRY_ASSIGN(auto row, s.step());
  return row ? s.opt_int64(0) : std::nullopt;
}

Result<> raise(sqlite3* db) {
  VPOS_TRY_ASSIGN(auto terminal, setting_text(db, "terminal_id"));
  VPOS_TRY_ASSIGN(auto code_text, setting_text(db, "terminal_code"));
  const std::optional<int64_t> code = setting_decimal(code_text);
  const std::string own = terminal.value_or("legacy");
  // Purchases and purchase returns carry no terminal: this terminal's are
  // those of its block. Without a code the counter runs unprefixed, past
  // every number below the renumbered range.
  const bool prefixed = code && *code > 0 && *code < kRenumberedFirst / kTerminalBlock;
  const int64_t low = prefixed ? *code * kTerminalBlock + 1 : std::numeric_limits<int64_t>::min();
  const int64_t high = prefixed ? *code * kTerminalBlock + kTerminalBlock - 1 : kRenumberedFirst - 1;
  struct Source {
    std::string_view key, sql;
  };
  constexpr Source sources[] = {
      {"receipt_no", "SELECT MAX(receipt_no) FROM sales WHERE terminal_id = $terminal"},
      {"purchase_no", "SELECT MAX(purchase_no) FROM purchases WHERE purchase_no BETWEEN $low AND $high"},
      {"purchase_return_no",
       "SELECT MAX(n) FROM (SELECT MAX(return_no) AS n FROM purchase_returns WHERE return_no BETWEEN $low AND $high "
       "UNION ALL SELECT MAX(return_no) FROM supplier_returns WHERE terminal_id = $terminal)"},
  };
  for (const Source& source : sources) {
    VPOS_TRY_ASSIGN(auto top, highest(db, source.sql, own, low, high));
    if (!top) continue;
    VPOS_TRY_ASSIGN(auto stored, setting_text(db, source.key));
    auto counter = setting_decimal(stored);
    if (counter && document_counter_part(*counter, code) >= document_counter_part(*top, code)) continue;
    if (auto r = put_setting_text(db, source.key, std::to_string(*top)); !r) return r;
  }
  return {};
}

}  // namespace

int64_t document_counter_part(int64_t counter, std::optional<int64_t> code) {
  if (code && *code > 0 && counter / kTerminalBlock == *code && counter % kTerminalBlock >= 1)
    return counter % kTerminalBlock;
  return counter;
}

Result<> raise_document_counters(sqlite3* db) {
  if (auto r = raise(db); !r) return wrap("Raise document counters", r.error());
  return {};
}

}  // namespace vpos

#include "lan_sync/document_numbers.hpp"

#include <string>

#include "common/document_counters.hpp"
#include "common/sha256.hpp"
#include "common/sql_statements.hpp"

namespace vpos {

namespace {

// Far more than two documents ever meet under one number; a chain longer
// than this is refused rather than followed.
constexpr int kCandidates = 32;

struct NumberedTable {
  std::string_view table, column;
};
constexpr NumberedTable kNumbered[] = {{"purchases", "purchase_no"}, {"purchase_returns", "return_no"}};

const NumberedTable* numbered(std::string_view table) {
  for (const NumberedTable& t : kNumbered)
    if (t.table == table) return &t;
  return nullptr;
}

// The candidate after `current` for document `id`: the first when current is
// none of them (the number it was given).
std::optional<int64_t> next_candidate(std::string_view id, int64_t current) {
  for (int k = 1; k < kCandidates; ++k)
    if (renumbered_candidate(id, current, k) == current) return renumbered_candidate(id, current, k + 1);
  if (renumbered_candidate(id, current, kCandidates) == current) return std::nullopt;
  return renumbered_candidate(id, current, 1);
}

Result<std::optional<std::string>> holder(StatementCache& db, const NumberedTable& t, std::string_view id,
                                          int64_t number) {
  const std::string name(t.table);
  return sql_text(db, "Check " + name + " number",
                  "SELECT id FROM \"" + name + "\" WHERE \"" + std::string(t.column) + "\" = $1 AND id <> $2", number,
                  id);
}

Result<int64_t> settle(StatementCache& db, const NumberedTable& t, std::string_view id, int64_t wanted, int depth) {
  const std::string name(t.table);
  for (int step = 0; step <= kCandidates; ++step) {
    VPOS_TRY_ASSIGN(auto other, holder(db, t, id, wanted));
    if (!other) return wanted;
    if (id < *other) {
      // The stored document yields: it moves on to its next candidate.
      auto next = next_candidate(*other, wanted);
      if (!next || depth >= kCandidates) break;
      auto moved = settle(db, t, *other, *next, depth + 1);
      if (!moved) return moved;
      VPOS_TRY(sql_run(db, "Renumber " + name + " row",
                       "UPDATE \"" + name + "\" SET \"" + std::string(t.column) + "\" = $1 WHERE id = $2", *moved,
                       *other));
      return wanted;
    }
    auto next = next_candidate(id, wanted);
    if (!next) break;
    wanted = *next;
  }
  return fail("Renumber " + name + " row: no free number for " + std::string(id));
}

}  // namespace

std::optional<std::string_view> shop_unique_number_column(std::string_view table) {
  const NumberedTable* t = numbered(table);
  return t ? std::optional(t->column) : std::nullopt;
}

int64_t renumbered_candidate(std::string_view id, int64_t number, int k) {
  std::string input(id);
  input.push_back('\0');
  input += std::to_string(k);
  const Sha256Digest digest = sha256_of(input);
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = (h << 8) | digest[i];
  const int64_t first = kRenumberedFirst / kTerminalBlock, blocks = kRenumberedLast / kTerminalBlock - first + 1;
  const int64_t part = ((number % kTerminalBlock) + kTerminalBlock) % kTerminalBlock;
  return (first + int64_t(h % uint64_t(blocks))) * kTerminalBlock + part;
}

Result<int64_t> settle_document_number(StatementCache& db, std::string_view table, std::string_view id,
                                       int64_t wanted) {
  const NumberedTable* t = numbered(table);
  if (!t) return wanted;
  return settle(db, *t, id, wanted, 0);
}

}  // namespace vpos

// Numbers that the schema keeps unique over the whole shop (purchase_no of
// purchases, return_no of purchase returns) and that registers give out
// apart. A current register numbers in its own terminal block, but a
// register of an earlier version, or one that kept its own history before it
// joined the shop, may send a document under a number another document
// already holds here. Refusing it would fail the round, and every round after
// it, for good; so both documents are kept and one of them moves.
//
// The rule depends on the two documents only, never on which arrived first
// or where, so every register ends with the same number on each: the
// document with the smaller id (the earlier made, for time-ordered ids) keeps
// the number; the other takes the first free of its own candidates in the
// renumbered range (kRenumberedFirst..kRenumberedLast), each derived from its
// id and keeping the low six digits of its number. A document that already
// stands on one of its candidates goes on to the next; a stored document
// that must yield is moved the same way, its row otherwise unchanged, so no
// register emits an event for it: every register moves it alike.
//
// Runs inside the caller's open transaction; failures are one text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/stmt_cache.hpp"

namespace vpos {

// The unique number column of a replicated table, or none.
std::optional<std::string_view> shop_unique_number_column(std::string_view table);

// The number the row `id` of `table` is to be written with when it asks for
// `wanted`, after moving any stored row that yields it.
Result<int64_t> settle_document_number(StatementCache& db, std::string_view table, std::string_view id, int64_t wanted);

// The k-th (from 1) candidate of document `id` whose number is `number`.
int64_t renumbered_candidate(std::string_view id, int64_t number, int k);

}  // namespace vpos

// The one write path by which rows from another register (an event or a
// pairing snapshot) reach the business tables.
//
// Only the tables and columns of replicated_table_columns are ever written,
// names always quoted. A stored row is replaced only by an incoming one whose
// updated_at is not older (tables with updated_at), or always (tables
// without); an incoming row of a known product leaves the local stock alone
// unless overwrite_stock. A row with only an id is inserted when new and
// never changes a stored one. JSON values bind by type: null, booleans as 0/1,
// integers, reals, texts, and arrays or objects as their compact text. An
// integer beyond the signed 64-bit range is refused rather than stored as
// NULL, so no value is silently blanked. A purchase or purchase return
// under a number another one holds here is kept too: the two settle the
// number as document_numbers.hpp says, before the row is written.
//
// Works inside the caller's open transaction on the caller's statement cache;
// every failure is one text and the caller rolls back.
#pragma once

#include <span>
#include <string_view>

#include "common/canonical_json.hpp"
#include "common/error.hpp"
#include "common/stmt_cache.hpp"

namespace vpos {

struct ReplicatedTable {
  std::string_view name;
  std::span<const std::string_view> columns;
};
// The 21 tables, in no particular order.
std::span<const ReplicatedTable> replicated_table_columns();
const ReplicatedTable* find_replicated_table(std::string_view name);

// The entities whose LAN events are copies of rows: an event's payload is its
// entity's own row, with arrays of child rows under named members. What the
// applier does once the rows are written is the entity's follow-up. (A stock
// movement is no row copy: it goes through the stock tracker instead.)
struct ReplicatedChildRows {
  std::string_view member;  // the payload's array
  std::string_view table;
};
enum class EntityFollowUp {
  None,
  ProductBarcodes,      // the payload's "barcodes" texts become product_barcodes rows
  CustomerBalance,      // the customer's balance is reconciled with its ledger
  SaleCustomerBalance,  // so is the balance of the sale's customer, if any
};
struct ReplicatedEntity {
  std::string_view name;                          // the event's entity
  std::string_view table;                         // where the payload's own row goes
  bool overwrite_stock;                           // false: a product known here keeps its stock
  std::span<const ReplicatedChildRows> children;  // written in this order
  // The payload's "returns": each a row of return_table with its "items" as
  // rows of return_item_table (none when return_table is empty).
  std::string_view return_table, return_item_table;
  EntityFollowUp follow_up = EntityFollowUp::None;
};
// The entity named `name`, or null for one that is no row copy.
const ReplicatedEntity* find_replicated_entity(std::string_view name);
// An event's payload: its own row, then each child array, then its returns.
Result<> upsert_replicated_entity(StatementCache& db, const ReplicatedEntity& entity, const json& payload);

Result<> upsert_replicated_row(StatementCache& db, std::string_view table, const json& row, bool overwrite_stock);
// Each element of an array value through upsert_replicated_row (overwrite
// true), in order; any other value, or none, writes nothing.
Result<> upsert_child_rows(StatementCache& db, std::string_view table, const json* value);

// Binds one JSON value by its type; false for an integer beyond i64.
bool bind_json_value(Stmt& s, int index, const json& v);

}  // namespace vpos

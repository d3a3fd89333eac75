// Sync snapshots of a recorded sale, and the outbox upsert that queues them.
//
// Every sale leaves, in its own transaction, the latest full picture of the
// changed records in sync_outbox: the sale, and the customer when the sale
// charged the customer's account. The outbox triggers copy each upsert into
// the LAN event log, so the writer feeds synchronisation without calling it.
//
// Snapshots are built from the values just inserted (only the customer is read
// back) and serialised as canonical JSON: compact, keys in byte order at every
// depth. The sale snapshot has the same keys as the one the business
// operations write, so a reader cannot tell which side wrote it.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/canonical_json.hpp"
#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"
#include "sales/checkout.hpp"
#include "sales/sale_input.hpp"

namespace vpos {

// The ids and values the writer inserted for one sale, in insertion order.
struct RecordedSale {
  const CommitSaleInput* input = nullptr;
  int64_t receipt_no = 0;
  std::string terminal_id;
  std::string stamp;                     // the commit time stamp of every row
  std::vector<std::string> item_ids;     // one per line
  std::vector<std::string> payment_ids;  // one per payment
  std::vector<int64_t> payment_change;   // change_given of each payment row
  struct CashMovement {
    std::string id;
    int64_t amount = 0;
    std::string kind;                   // "sale_cash", "change_due" or "cash_out"
    std::optional<std::string> reason;  // "refund" on the refund movement
  };
  std::vector<CashMovement> cash_movements;
  std::optional<json> ledger_entry;  // the sale_charge entry, when credit was charged
};

// The sale snapshot (entity "sale") as its canonical JSON text. Fails with
// "Build sale snapshot: text is not valid UTF-8" when a text is not UTF-8.
Result<std::string> sale_sync_snapshot(const RecordedSale& sale);

// One ledger entry object from a customer_ledger row read with the columns
// id, customer_id, delta, kind, reference_id, employee_id, note, created_at.
Result<json> customer_ledger_row_json(const Stmt& row);

// The customer snapshot (entity "customer") read back after the balance
// update, with its whole ledger; nullopt when the customer row is missing.
Result<std::optional<json>> customer_sync_snapshot(sqlite3* db, std::string_view customer_id);
// On the caller's kept statements (see common/stmt_cache.hpp); the customer
// row's statement is left on its row until the caller resets the cache.
Result<std::optional<json>> customer_sync_snapshot(StatementCache& statements, std::string_view customer_id);

// Inserts or replaces the record's pending upsert in sync_outbox (attempts
// back to 0, last_error cleared). Failure: "Queue <entity> sync: <cause>",
// the cause "text is not valid UTF-8" for a payload holding such text.
Result<> enqueue_sale_sync(sqlite3* db, std::string_view entity, std::string_view record_id, const json& payload,
                           std::string_view stamp);
// The same on the caller's kept statements.
Result<> enqueue_sale_sync(StatementCache& statements, std::string_view entity, std::string_view record_id,
                           const json& payload, std::string_view stamp);
// The same with the payload's canonical JSON text already made.
Result<> enqueue_sale_sync_text(StatementCache& statements, std::string_view entity, std::string_view record_id,
                                std::string_view payload, std::string_view stamp);

}  // namespace vpos

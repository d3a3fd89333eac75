/*
 * Decides by command names and JSON arguments alone whether a pending entry bears on a recovery
 * read, and whether a command is a draft save. is_related_pending_entry first handles the reads
 * tied to fixed entry commands; for the rest, record_key draws a record id from the read's
 * arguments and the entry must carry the same id in one of its own. It keeps no state and reads no
 * journal, so the caller passes in each entry to be judged.
 */
#include "store_client/recovery_reads.hpp"

#include <array>

#include "store_service/policy/operation_names.hpp"

namespace vpos {
namespace {

// The order is the precedence: {"id":"a","saleId":"s1"} yields "s1", because the general "id" is
// tried last.
constexpr std::array<std::string_view, 7> kRecordIdMembers = {"saleId",     "returnId", "purchaseId", "paymentId",
                                                              "movementId", "entryId",  "id"};

// Every operation named here is checked against the command policy table
// while this file compiles (see store_service/policy/operation_names.hpp).
consteval std::string_view op(std::string_view name) { return store_operation(name); }

// These match by full name, and record_key takes the record id from their first argument.
constexpr std::string_view kRecordedReads[] = {
    op("sales.getRecordedLinkedReturn"),
    op("purchases.getRecordedPurchase"),
    op("purchases.getRecordedPurchaseReturn"),
    op("purchases.getRecordedSupplierPayment"),
    op("supplierReturns.getRecordedSupplierStockReturn"),
    op("products.inventoryWorkspaceOutcome"),
    op("customers.customerSetupOutcome"),
};

// Operation names (after the area's point) that settle their record.
consteval std::string_view suffix(std::string_view name) { return store_operation_suffix(name); }
// Matched against the end of a command, whatever its area. The leading point makes the whole
// operation name count, so ".cancelReceiving" does not match a longer name that merely ends in the
// same letters.
constexpr std::string_view kCancelOrResolve[] = {
    suffix(".cancelExpenseAttempt"),
    suffix(".cancelExpenseCategoryAttempt"),
    suffix(".cancelLedgerEntry"),
    suffix(".cancelLinkedReturn"),
    suffix(".cancelReceiving"),
    suffix(".cancelPurchaseReturn"),
    suffix(".cancelSupplierPayment"),
    suffix(".cancelSupplierStockReturn"),
    suffix(".resolveLinkedReturn"),
    suffix(".resolveReceiving"),
    suffix(".resolvePurchaseReturn"),
    suffix(".resolveSupplierPayment"),
    suffix(".resolveSupplierStockReturn"),
    suffix(".resolveCashMovement"),
};

constexpr std::string_view kDraftSaves[] = {
    op("activeCart.saveActiveCartDraft"),
    op("products.saveInventoryWorkspaceDraft"),
    op("customers.saveCustomerSetupDraft"),
    op("settings.setSettings"),
    op("store.setPrinterEnabled"),
    op("store.setPrinterPreferences"),
    op("receiptPrintJobs.markReceiptJobSent"),
    op("receiptPrintJobs.markReceiptJobForReview"),
    op("receiptPrintJobs.markInterruptedReceiptJobs"),
};

template <size_t N>
bool listed(const std::string_view (&names)[N], std::string_view command) {
  for (std::string_view n : names)
    if (n == command) return true;
  return false;
}

// The id may sit in any argument, but only at that argument's top level. Values are compared, not
// member names, so a saleId of "x" matches an id of "x".
bool has_argument_with_record_id(const json& entry_args, const std::string& key) {
  if (!entry_args.is_array()) return false;
  for (const json& a : entry_args)
    if (record_id_of(a) == key) return true;
  return false;
}

// Null stands for both a list that is too short and arguments that are not a list, so callers need
// no bounds check of their own.
const json* argument(const json& args, size_t i) { return args.is_array() && args.size() > i ? &args[i] : nullptr; }

// The record a record-id read is about, or none (then nothing is related).
std::optional<std::string> record_key(std::string_view command, const json& args) {
  // This read passes its id as a bare string: ["s1"] gives "s1", while [{"saleId":"s1"}] gives
  // none.
  if (command == op("sales.isCheckoutAttemptRecorded")) {
    const json* first = argument(args, 0);
    if (first && first->is_string()) return first->get<std::string>();
    return std::nullopt;
  }
  bool by_record = listed(kRecordedReads, command);
  for (std::string_view suffix : kCancelOrResolve) by_record = by_record || command.ends_with(suffix);
  if (!by_record) return std::nullopt;
  // This one command carries its record in the second argument: [x, {"movementId":"m1"}] gives
  // "m1". Using position 0 for it would look for the id in the wrong value.
  const size_t position = command == op("shiftCashAttempts.resolveCashMovement") ? 1 : 0;
  const json* keyed = argument(args, position);
  return keyed ? record_id_of(*keyed) : std::nullopt;
}

}  // namespace

// A member that is not a string is passed over and the search goes on:
// {"saleId":7,"returnId":"r1"} gives "r1".
std::optional<std::string> record_id_of(const json& value) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view name : kRecordIdMembers) {
    auto it = value.find(name);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

bool is_related_pending_entry(std::string_view command, const json& args, std::string_view entry_command,
                              const json& entry_args) {
  if (command == op("activeCart.loadActiveCartDraft")) {
    if (entry_command != op("heldSales.recallCart")) return false;
    // The value sits first in the load but second in the recall, so ["c1"] is related to
    // ["h9","c1"]. Two absent values also match; one absent value does not. Whole JSON values are
    // compared, so "1" and 1 differ.
    const json* wanted = argument(args, 0);
    const json* held = argument(entry_args, 1);
    if (!wanted || !held) return !wanted && !held;
    return *wanted == *held;
  }
  // The expense reads look only at the entry's command, not at its arguments, so any pending entry
  // of a named kind is related.
  if (command == op("expenses.getPendingExpense"))
    return entry_command == op("expenses.retainExpenseAttempt") || entry_command == op("expenses.cancelExpenseAttempt");
  if (command == op("expenses.getPendingExpenseCategory"))
    return entry_command == op("expenses.retainExpenseCategoryAttempt") ||
           entry_command == op("expenses.cancelExpenseCategoryAttempt");
  if (command == op("expenses.getExpenseHistory")) return entry_command == op("expenses.voidExpense");
  // Commands that are not recovery reads get no key here and so end as unrelated. A
  // getRecordedLinkedReturn with [{"returnId":"r1"}] has the key "r1" and matches an entry with
  // [5, {"returnId":"r1"}].
  auto key = record_key(command, args);
  return key && has_argument_with_record_id(entry_args, *key);
}

// The full name decides and the arguments play no part, so settings.setSettings counts whichever
// settings it writes.
bool is_draft_save(std::string_view command) { return listed(kDraftSaves, command); }

}  // namespace vpos

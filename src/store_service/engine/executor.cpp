#include "store_service/engine/executor.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/sql_json.hpp"
#include "common/sql_statements.hpp"
#include "negative_stock/negative_stock.hpp"
#include "pos_auth/permissions.hpp"
#include "store_service/engine/store_transaction.hpp"
#include "store_service/policy/command_policy.hpp"

namespace vpos {
namespace {

using Failure = std::unexpected<StoreCommandFailure>;

Failure refused(std::string message) {
  return std::unexpected(StoreCommandFailure{StoreCommandFailureKind::refused, std::move(message)});
}
Failure refused(const Error& e) { return refused(e.message); }

// Failures here pass SQLite's text up as it is (kNoLabel), as the store's
// refusals always have.

// The settings that make the store's data look like the calling register's
// own for the run, in the order they are swapped and put back.
constexpr std::array<const char*, 3> kSwappedSettings = {"terminal_id", "terminal_code", "receipt_no"};

constexpr const char* kUpsertSetting =
    "INSERT INTO settings(key,value) VALUES($1,$2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

Result<json> employee_row(StatementCache& sc, const std::string& employee_id) {
  VPOS_TRY_ASSIGN(Stmt * st, sql_row(sc, kNoLabel,
                                     "SELECT id, full_name, role, system_access, access_policy, denied_permissions, "
                                     "active, created_at, updated_at, deleted_at, is_synced FROM employees WHERE id=$1 "
                                     "AND active=1 AND system_access=1 AND deleted_at IS NULL",
                                     employee_id));
  if (!st) return fail("Cashier authorization required");
  return row_to_json(st->raw());
}

// The keys the employee holds, in the order the permissions table returns them.
Result<json> granted_permissions(StatementCache& sc, const std::string& employee_id) {
  VPOS_TRY_ASSIGN(Stmt * st, sql_prepare(sc, kNoLabel, "SELECT key,min_role FROM permissions"));
  std::vector<std::string> keys;
  for (;;) {
    VPOS_TRY_ASSIGN(bool row, sql_step(*st, kNoLabel));
    if (!row) break;
    keys.push_back(st->text(0));
  }
  json granted = json::array();
  for (const auto& key : keys) {
    auto held = has_permission(sc, employee_id, key);
    if (!held) return std::unexpected(held.error());
    if (*held) granted.push_back(key);
  }
  return granted;
}

struct Recorded {
  std::string register_id, employee_id, request_json, result_json, status;
};

Result<std::optional<Recorded>> recorded_operation(StatementCache& sc, const std::string& id) {
  VPOS_TRY_ASSIGN(Stmt * st, sql_row(sc, kNoLabel,
                                     "SELECT register_id,employee_id,request_json,result_json,status FROM "
                                     "store_operations WHERE id=$1",
                                     id));
  if (!st) return std::optional<Recorded>();
  Stmt& s = *st;
  return std::optional<Recorded>(Recorded{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4)});
}

Result<json> parse_result(const std::string& text) {
  auto value = parse_json_strict(text);
  if (!value) return fail("Read store command result: " + value.error().message);
  return std::move(*value);
}

}  // namespace

bool valid_store_command_request(const CommandRequest& request) {
  return is_uuid_text(request.operation_id) && request.command.size() <= 100 && valid_utf8(request.command) &&
         request.args.is_array() && request.args.size() <= 12;
}

Result<> check_store_command_metadata(SessionTable& sessions, const StoreCaller& caller, std::string_view) {
  if (auto r = recheck_store_session(sessions, caller.session_token, caller.session); !r) return r;
  if (auto table = store_command_allowlist(); !table) return std::unexpected(table.error());
  return {};
}

StoreCommandResult execute_store_command(StatementCache& connection, SessionTable& sessions, const StoreCaller& caller,
                                         const CommandRequest& request, const DomainRunLimits& limits,
                                         const EngineDisposal& disposal) {
  const std::string& register_id = caller.register_id;
  const std::string& employee_id = caller.session.employee_id;
  // The policy table is parsed once for the command, here: its text is the
  // program's own and cannot change while the command runs, so the later
  // checks re-check the session and use this parse.
  auto recheck = [&]() { return recheck_store_session(sessions, caller.session_token, caller.session); };

  if (auto r = recheck(); !r) return refused(r.error());
  auto table = store_command_allowlist();
  if (!table) return refused(table.error());
  if (!valid_store_command_request(request)) return refused("Invalid store command request");

  auto begun = StoreTransaction::begin(connection);
  if (!begun) return refused(begun.error());
  StoreTransaction tx = std::move(*begun);
  StatementCache& sc = tx.statements();

  // The touch takes the database's write lock from the first statement on.
  if (auto r = sql_run(sc, kNoLabel, "UPDATE store_registers SET updated_at=updated_at WHERE id=$1 AND active=1",
                       register_id);
      !r)
    return refused(r.error());
  auto registered = sql_row(
      sc, kNoLabel, "SELECT terminal_code, receipt_counter FROM store_registers WHERE id=$1 AND active=1", register_id);
  if (!registered) return refused(registered.error());
  if (!*registered) return refused("Register authorization required");
  const std::string terminal_code = std::to_string((*registered)->int64(0));
  const std::string receipt_counter = (*registered)->text(1);
  (*registered)->reset();

  auto employee = employee_row(sc, employee_id);
  if (!employee) return refused(employee.error());
  auto permissions = granted_permissions(sc, employee_id);
  if (!permissions) return refused(permissions.error());

  const StoreCommandPolicy* policy = find_store_command(*table, request.command);
  if (!policy) return refused("Unsupported store command");
  if (policy->permission &&
      std::find(permissions->begin(), permissions->end(), *policy->permission) == permissions->end())
    return refused("Store command permission required");

  if (auto r = recheck(); !r) return refused(r.error());

  const std::string request_json = canonical_command_request(request);
  auto recorded = recorded_operation(sc, request.operation_id);
  if (!recorded) return refused(recorded.error());
  if (*recorded) {
    const Recorded& op = **recorded;
    if (op.register_id != register_id || op.employee_id != employee_id || op.request_json != request_json)
      return refused("Operation ID was already used for a different request");
    if (op.status == "canceled") return refused("Operation was canceled before commit");
    // The recorded answer; the transaction is abandoned, which undoes the touch.
    auto result = parse_result(op.result_json);
    if (!result) return refused(result.error());
    return std::move(*result);
  }

  auto shift = sql_text(sc, kNoLabel,
                        "SELECT id FROM shifts WHERE terminal_id=$1 AND status='open' AND deleted_at IS NULL "
                        "ORDER BY opened_at DESC LIMIT 1",
                        register_id);
  if (!shift) return refused(shift.error());

  const std::array<std::string, 3> register_values = {register_id, terminal_code, receipt_counter};
  std::array<std::optional<std::string>, 3> saved;
  for (size_t i = 0; i < kSwappedSettings.size(); ++i) {
    auto old = sql_text(sc, kNoLabel, "SELECT value FROM settings WHERE key=$1", kSwappedSettings[i]);
    if (!old) return refused(old.error());
    saved[i] = std::move(*old);
    if (saved[i] == register_values[i]) continue;  // already the register's
    if (auto r = sql_run(sc, kNoLabel, kUpsertSetting, kSwappedSettings[i], register_values[i]); !r)
      return refused(r.error());
  }

  json context = {{"employee", std::move(*employee)},
                  {"shiftId", *shift ? json(**shift) : json(nullptr)},
                  {"permissions", std::move(*permissions)}};
  sc.reset_all();
  SharedTransactionHandle shared = share_transaction(std::move(tx));
  SaleSession sale_session{[&]() -> Result<std::string> {
    if (auto r = recheck_store_session(sessions, caller.session_token, caller.session); !r)
      return std::unexpected(r.error());
    return employee_id;
  }};
  Result<std::string> outcome =
      run_domain_runtime(context, DomainHost{shared, sale_session, disposal}, request, limits);
  auto reclaimed = reclaim_transaction(std::move(shared));
  if (!reclaimed) return refused(reclaimed.error());
  tx = std::move(*reclaimed);

  if (!outcome) {
    if (auto r = tx.rollback(); !r) return refused(r.error());
    return refused(outcome.error());
  }
  // SQLite ended the transaction during the run (and the domain carried
  // on): its work is gone, and nothing more may be written in autocommit.
  if (tx.ended_by_database()) return refused(kTransactionEndedByDatabase);
  // Read before anything is recorded: a result the store could not hand back
  // after its commit must not be committed.
  auto result = parse_result(*outcome);
  if (!result) return refused(result.error());
  if (auto r = recheck(); !r) {
    (void)tx.rollback();
    return refused(r.error());
  }

  auto counter = sql_text(sc, kNoLabel, "SELECT value FROM settings WHERE key='receipt_no'");
  if (!counter) return refused(counter.error());
  if (!*counter) return refused("Read register receipt counter: the receipt_no setting is missing");
  const bool counter_moved = **counter != receipt_counter;
  if (counter_moved)
    if (auto r =
            sql_run(sc, kNoLabel, "UPDATE store_registers SET receipt_counter=$1 WHERE id=$2", **counter, register_id);
        !r)
      return refused(r.error());

  // A value the run left as the store had it is not written again.
  for (size_t i = 0; i < kSwappedSettings.size(); ++i) {
    auto r = saved[i] ? sql_run(sc, kNoLabel, "UPDATE settings SET value=$1 WHERE key=$2 AND value IS NOT $1",
                                *saved[i], kSwappedSettings[i])
                      : sql_run(sc, kNoLabel, "DELETE FROM settings WHERE key=$1", kSwappedSettings[i]);
    if (!r) return refused(r.error());
  }

  if (policy->mutation) {
    if (auto r = sql_run(sc, kNoLabel,
                         "INSERT INTO store_operations(id,register_id,employee_id,command,request_json,result_json,"
                         "created_at) VALUES($1,$2,$3,$4,$5,$6,$7)",
                         request.operation_id, register_id, employee_id, request.command, request_json, *outcome,
                         format_rfc3339_offset(std::chrono::system_clock::now()));
        !r)
      return refused(r.error());
  }

  const int64_t changes_before_refresh = sqlite3_total_changes64(tx.db());
  if (auto r = recompute_negative_stock(sc); !r) return refused(r.error());
  const bool refresh_wrote = sqlite3_total_changes64(tx.db()) != changes_before_refresh;
  if (auto r = recheck(); !r) return refused(r.error());

  // A command that changed nothing (a read whose domain ran only reading
  // statements) leaves the database as it found it: the touch changed no
  // value and the settings are back. Committing it would only write the
  // pages the swap dirtied and wait for the disk; ending it is the same
  // outcome.
  if (!policy->mutation && !tx.domain_may_have_written() && !counter_moved && !refresh_wrote) {
    if (auto r = tx.rollback(); !r) return refused(r.error());
    return std::move(*result);
  }
  if (auto r = tx.commit(); !r)
    return std::unexpected(StoreCommandFailure{StoreCommandFailureKind::commit_outcome_unknown,
                                               kCommitOutcomeUnknown + r.error().message});
  return std::move(*result);
}

}  // namespace vpos

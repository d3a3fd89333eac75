// The command executor: one business operation a register sent, run inside
// one transaction, exactly once per operation id.
//
// execute_store_command checks the register and the cashier against the
// database, resolves the cashier's permissions afresh, enforces the command
// policy table, answers a repeated operation id from its record (or refuses
// it), makes the store's settings terminal_id, terminal_code and receipt_no
// the calling register's own for the run, runs the domain in a fresh engine,
// writes the register's receipt counter back, puts the store's settings
// back, records every mutation's result by operation id, refreshes the
// negative-stock tracking and commits. A read whose domain ran only reading
// statements, and whose refresh found nothing to do, has changed nothing: it
// is ended without a commit, so it does not wait for the disk. The policy
// table is parsed once per call. The cashier session is re-checked
// before the transaction, after the permission checks, after the domain run
// and just before the commit, so a logout or a new login at the register
// stops a running operation from committing.
//
// Every failure before the commit leaves the database exactly as it was. A
// failed commit is its own kind of failure: the operation may or may not
// have committed, and the register must confirm it (its text begins "Store
// commit outcome requires confirmation: ").
//
// The caller holds the store write lock for the whole call and hands over one
// of the store's connections with the statements it keeps; the call runs on
// the calling thread (a blocking-pool thread: the engine runs JavaScript on
// it).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/canonical_json.hpp"
#include "common/error.hpp"
#include "common/stmt_cache.hpp"
#include "store_service/engine/domain_runtime.hpp"
#include "store_service/protocol/command_request.hpp"
#include "store_service/sessions/session_table.hpp"

namespace vpos {

// Who sends the command: the register the credential check found, and the
// cashier session the session guard returned (its token and a copy of it).
struct StoreCaller {
  std::string register_id;
  std::string session_token;
  CashierSession session;
};

enum class StoreCommandFailureKind {
  refused,                 // nothing was committed
  commit_outcome_unknown,  // the commit failed: it may have happened
};

struct StoreCommandFailure {
  StoreCommandFailureKind kind = StoreCommandFailureKind::refused;
  std::string message;
};

using StoreCommandResult = std::expected<json, StoreCommandFailure>;

inline constexpr const char* kCommitOutcomeUnknown = "Store commit outcome requires confirmation: ";

// The session re-check, then the policy table must parse. Failures: the
// re-check's texts, "Invalid store command metadata".
Result<> check_store_command_metadata(SessionTable& sessions, const StoreCaller& caller, std::string_view command);

// The request limits: a UUID operation id (hyphenated, 32 digits, braced or
// urn:uuid:, any version), a command of at most 100 bytes, at most 12
// arguments.
bool valid_store_command_request(const CommandRequest& request);

// `disposal` is where the run's spent engine is destroyed (run_domain_runtime).
StoreCommandResult execute_store_command(StatementCache& connection, SessionTable& sessions, const StoreCaller& caller,
                                         const CommandRequest& request, const DomainRunLimits& limits = {},
                                         const EngineDisposal& disposal = {});

}  // namespace vpos

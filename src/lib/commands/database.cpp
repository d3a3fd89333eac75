// The native commands of the database file and its protection (path, start-up warning, re-encryption) and the page's
// frontend transaction on the business database: each row of the command table with the handler that reads its decoded
// arguments and states and calls the module's command function. Part of the desktop program's command surface (see
// lib/commands/wiring.hpp), so the modules it calls, which the store server links too, never depend on the desktop.
#include "lib/commands/wiring.hpp"

#include "db_crypto/recovery.hpp"
#include "db_crypto/reencrypt.hpp"
#include "db_crypto/startup_warning.hpp"
#include "db_crypto/crypto.hpp"
#include "frontend_transaction/frontend_transaction.hpp"
#include "db_crypto/role_files.hpp"

namespace vpos {

namespace {

using namespace wiring;

Result<json> get_db_path_cmd(Call& c) { return get_db_path(c.state<SW>(), application_data_dir()); }
Result<json> get_startup_warning_cmd(Call& c) { return get_startup_warning(c.state<SW>()); }
Result<json> reencrypt_db_cmd(Call& c) {
  return reencrypt_db(c.state<EK>(), c.state<DbLock>(), c.state<SW>(), application_data_dir());
}

Result<json> begin_transaction_cmd(Call& c) {
  return begin_transaction(c.state<FTS>(), c.state<DbLock>(), c.state<DAG>(), c.optional_text("sessionToken"),
                           business_database_path(application_data_dir()));
}
Result<json> transaction_execute_cmd(Call& c) {
  auto request = parse_transaction_request(c.value("request"));
  if (!request) return std::unexpected(c.invalid("request", request.error().message));
  return transaction_execute(c.state<FTS>(), c.state<DAG>(), *request);
}
Result<json> transaction_select_cmd(Call& c) {
  auto request = parse_transaction_request(c.value("request"));
  if (!request) return std::unexpected(c.invalid("request", request.error().message));
  return transaction_select(c.state<FTS>(), c.state<DAG>(), *request);
}
Result<json> commit_transaction_cmd(Call& c) {
  return commit_transaction(c.state<FTS>(), c.state<DAG>(), c.text("token"));
}
Result<json> rollback_transaction_cmd(Call& c) { return rollback_transaction(c.state<FTS>(), c.text("token")); }

}  // namespace

std::vector<CommandSpec> database_commands() {
  using namespace wiring;
  return {
      {"get_db_path", kI, {sw()}, {}, get_db_path_cmd},
      {"begin_transaction", kA, {tx(), lock(), grant()}, {{"sessionToken", OT}}, begin_transaction_cmd},
      {"transaction_execute", kA, {tx(), grant()}, {{"request", O}}, transaction_execute_cmd, kOnOpenTransaction},
      {"transaction_select", kA, {tx(), grant()}, {{"request", O}}, transaction_select_cmd, kOnOpenTransaction},
      {"commit_transaction", kA, {tx(), grant()}, {{"token", T}}, commit_transaction_cmd, kOnOpenTransaction},
      {"rollback_transaction", kA, {tx()}, {{"token", T}}, rollback_transaction_cmd, kOnOpenTransaction},
      {"get_startup_warning", kI, {sw()}, {}, get_startup_warning_cmd},
      {"reencrypt_db", kA, {ek(), lock(), sw()}, {}, reencrypt_db_cmd},
  };
}

}  // namespace vpos

// The pieces every group of native commands is wired with, and the groups.
//
// Each subsystem's commands are wired in one file of this folder, named for
// the subsystem: its rows of the command table and their handlers. The folder
// is the desktop program's command surface, part of vpos_lib with the
// dispatcher, so the subsystem libraries, which the store server links too,
// never depend on the desktop. The command table is the groups below, joined
// in this order.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/db_lock.hpp"
#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/role_files.hpp"
#include "db_crypto/startup_warning.hpp"
#include "frontend_transaction/frontend_transaction.hpp"
#include "diagnostics/spool.hpp"
#include "lib/ipc_dispatch.hpp"
#include "lib/lan_sync_runtime.hpp"
#include "lib/setup_states.hpp"
#include "pos_auth/grant.hpp"
#include "sales/sale_writer.hpp"
#include "shell/runtime.hpp"
#include "store_client/register_client.hpp"

namespace vpos {

// The groups of rows, each in its fixed order.
std::vector<CommandSpec> database_commands();      // Database and data protection: database.cpp
std::vector<CommandSpec> xlsx_export_commands();   // Application shell and command surface: xlsx_export.cpp
std::vector<CommandSpec> sales_commands();         // Checkout, sales and receipts: sales.cpp
std::vector<CommandSpec> catalog_commands();       // Catalog, stock, purchasing and imports: catalog.cpp
std::vector<CommandSpec> access_commands();        // Employees, customers and access: access.cpp
std::vector<CommandSpec> store_client_commands();  // Store client, setup and pairing: store_client.cpp
std::vector<CommandSpec> sync_commands();          // Register synchronisation: sync.cpp
std::vector<CommandSpec> backup_commands();        // Backups: backup.cpp
std::vector<CommandSpec> diagnostics_commands();   // Maker services and diagnostics: diagnostics.cpp

namespace wiring {

using SW = StartupWarning;
using EK = EncryptionKey;
using FTS = FrontendTransactionState;
using DAG = DataAccessGrant;
using LSR = LanSyncRuntime;
using ordered_json = nlohmann::ordered_json;

// The managed states a row may take, each under its parameter name.
inline StateSpec sw() { return state_param<SW>("startupWarning"); }
inline StateSpec ek() { return state_param<EK>("encryptionKey"); }
inline StateSpec lock() { return state_param<DbLock>("dbLock"); }
inline StateSpec tx() { return state_param<FTS>("transactionState"); }
inline StateSpec grant() { return state_param<DAG>("dataAccess"); }
inline StateSpec lan() { return state_param<LSR>("lanRuntime"); }
inline StateSpec sale_connection() { return state_param<SaleConnection>("saleConnection"); }
inline StateSpec diag() { return state_param<Runtime>("runtime"); }
inline StateSpec setup_rt() { return state_param<StoreSetupRuntime>("runtime"); }
inline StateSpec pairing() { return state_param<PairingLock>("pairing"); }
inline StateSpec client() { return state_param<RegisterClient>("client"); }

// Short names that keep each row on a line.
inline constexpr ArgShape T = ArgShape::Text;
inline constexpr ArgShape OT = ArgShape::OptionalText;
inline constexpr ArgShape B = ArgShape::Boolean;
inline constexpr ArgShape OB = ArgShape::OptionalBoolean;
inline constexpr ArgShape I = ArgShape::Integer;
inline constexpr ArgShape A = ArgShape::Array;
inline constexpr ArgShape O = ArgShape::Object;
inline constexpr CommandKind kI = CommandKind::Inline;
inline constexpr CommandKind kA = CommandKind::Async;
inline constexpr CommandKind kW = CommandKind::WritePath;
inline constexpr bool kOnOpenTransaction = true;  // CommandSpec::on_open_transaction

// No path the page gives (a printer target, a file to export into or to
// import from) ever points into the data directory.
std::filesystem::path page_protected_dir();

// A file the page names (argument "path") for an export, as the path to
// replace whole; `step` leads the refusal text.
Result<std::string> page_export_target(Call& c, const std::string& step);

// A file the page names (argument "path") for an import, opened and checked;
// the module reads it through `path`, the descriptor's own name.
struct PageSource {
  UniqueFd fd;
  std::string path;
};
Result<PageSource> page_import_source(Call& c, const std::string& step);

// Ends the frontend transaction of a session that has just ended.
std::function<void()> rollback_of(Call& c);

}  // namespace wiring
}  // namespace vpos

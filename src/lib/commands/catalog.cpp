// The native commands of the products CSV preview, import, undo and export, and the supplier invoice reader: each row
// of the command table with the handler that reads its decoded arguments and states and calls the module's command
// function. Part of the desktop program's command surface (see lib/commands/wiring.hpp), so the modules it calls, which
// the store server links too, never depend on the desktop.
#include "lib/commands/wiring.hpp"

#include "csv_import/csv_import.hpp"
#include "invoice_import/invoice_import.hpp"
#include "lib/lan_sync_runtime.hpp"
#include "lan_sync/sync_rounds.hpp"

namespace vpos {

namespace {

using namespace wiring;

// The products CSV commands open the application's own pos.db; the import and
// the undo wake LAN sync after they commit.
CsvCommandEnv csv_env(Call& c) {
  CsvCommandEnv env;
  env.notify_lan_sync = [&lan = c.state<LSR>()] { notify_lan_sync(lan); };
  return env;
}
Result<CommandReply> preview_products_csv_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto source, page_import_source(c, "Open CSV: "));
  VPOS_TRY_ASSIGN(auto r, preview_products_csv(source.path, c.text("sessionToken"), c.state<DAG>(), CsvCommandEnv{}));
  return r;
}
Result<CommandReply> import_products_csv_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto source, page_import_source(c, "Open CSV: "));
  VPOS_TRY_ASSIGN(
      auto r, import_products_csv(source.path, c.text("sessionToken"), c.state<DAG>(), c.state<DbLock>(), csv_env(c)));
  return r;
}
Result<CommandReply> import_products_csv_with_undo_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto source, page_import_source(c, "Open CSV: "));
  VPOS_TRY_ASSIGN(auto r, import_products_csv_with_undo(source.path, c.text("sessionToken"), c.state<DAG>(),
                                                        c.state<DbLock>(), csv_env(c)));
  return r;
}
Result<json> undo_products_csv_import_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto r, undo_products_csv_import(c.text("snapshotId"), c.text("sessionToken"), c.state<DAG>(),
                                                   c.state<DbLock>(), csv_env(c)));
  return json(r);
}
Result<json> export_products_csv_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto target, page_export_target(c, "Create CSV: "));
  VPOS_TRY_ASSIGN(auto r, export_products_csv(target, c.text("sessionToken"), c.state<DAG>(), CsvCommandEnv{}));
  return json(r);
}

// A supplier's invoice file: read on this PC whatever its role (on a register
// the file lies here too), without a session, since the reader only extracts
// content and touches no database. The path is checked as every page path.
Result<CommandReply> preview_invoice_file_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto r, preview_invoice_file(c.text("path"), page_protected_dir()));
  return CommandReply(r);
}

}  // namespace

std::vector<CommandSpec> catalog_commands() {
  using namespace wiring;
  return {
      {"import_products_csv",
       kA,
       {grant(), lock(), lan()},
       {{"path", T}, {"sessionToken", T}},
       import_products_csv_cmd},
      {"export_products_csv", kA, {grant()}, {{"path", T}, {"sessionToken", T}}, export_products_csv_cmd},
      {"preview_products_csv", kA, {grant()}, {{"path", T}, {"sessionToken", T}}, preview_products_csv_cmd},
      {"preview_invoice_file", kA, {}, {{"path", T}}, preview_invoice_file_cmd},
      {"import_products_csv_with_undo",
       kA,
       {grant(), lock(), lan()},
       {{"path", T}, {"sessionToken", T}},
       import_products_csv_with_undo_cmd},
      {"undo_products_csv_import",
       kA,
       {grant(), lock(), lan()},
       {{"snapshotId", T}, {"sessionToken", T}},
       undo_products_csv_import_cmd},
  };
}

}  // namespace vpos

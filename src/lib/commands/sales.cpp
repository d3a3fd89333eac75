// The native commands of the native sale writer's commit, the receipt's print plan, printing and the cash drawer: each
// row of the command table with the handler that reads its decoded arguments and states and calls the module's command
// function. Part of the desktop program's command surface (see lib/commands/wiring.hpp), so the modules it calls, which
// the store server links too, never depend on the desktop.
#include "lib/commands/wiring.hpp"

#include "sales/sale_input.hpp"
#include "sales/sale_writer.hpp"
#include "printer/printer_commands.hpp"
#include "lib/lan_sync_runtime.hpp"
#include "lan_sync/sync_rounds.hpp"

namespace vpos {

namespace {

using namespace wiring;

Result<json> get_receipt_print_plan_cmd(Call& c) { return get_receipt_print_plan(c.text("dataJson")); }

// Reprints and reports send kickDrawer false so that they never open the drawer.
Result<json> print_receipt_cmd(Call& c) {
  return print_receipt(c.text("target"), c.text("dataJson"), c.optional_boolean("kickDrawer"), {},
                       page_protected_dir());
}
Result<json> kick_cash_drawer_cmd(Call& c) { return kick_cash_drawer(c.text("target"), {}, page_protected_dir()); }

Result<CommandReply> commit_sale_cmd(Call& c) {
  auto input = decode_commit_sale_input(c.value("input"));
  if (!input) return std::unexpected(c.invalid("input", input.error().message));
  SaleCommandEnv env;
  env.notify_lan_sync = [&lan = c.state<LSR>()] { notify_lan_sync(lan); };
  VPOS_TRY_ASSIGN(auto result,
                  commit_sale(*input, c.text("sessionToken"), c.state<SaleConnection>(), c.state<DAG>(), env));
  return commit_sale_result_json(result);  // saleId, receiptNo, changeGiven in that order
}

}  // namespace

std::vector<CommandSpec> sales_commands() {
  using namespace wiring;
  return {
      // In turn on the write path: the sale connection is written by one
      // command at a time under DbLock's write side anyway.
      {"commit_sale", kW, {sale_connection(), grant(), lan()}, {{"input", O}, {"sessionToken", T}}, commit_sale_cmd},
      {"get_receipt_print_plan", kI, {}, {{"dataJson", T}}, get_receipt_print_plan_cmd},
      // On the worker pool, not inline: a printer that does not answer must
      // never freeze the window (the page awaits the answer either way).
      {"print_receipt", kA, {}, {{"target", T}, {"dataJson", T}, {"kickDrawer", OB}}, print_receipt_cmd},
      {"kick_cash_drawer", kA, {}, {{"target", T}}, kick_cash_drawer_cmd},
  };
}

}  // namespace vpos

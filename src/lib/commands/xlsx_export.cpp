// The native commands of the sales and purchases workbooks the page exports: each row of the command table with the
// handler that reads its decoded arguments and states and calls the module's command function. Part of the desktop
// program's command surface (see lib/commands/wiring.hpp), so the modules it calls, which the store server links too,
// never depend on the desktop.
#include "lib/commands/wiring.hpp"

#include "xlsx_export/xlsx_export.hpp"

namespace vpos {

namespace {

using namespace wiring;

// A workbook's path: a blank one is refused as the writer words it, before
// the checks every page path gets.
Result<std::string> workbook_target(Call& c) {
  VPOS_TRY(require_export_path(c.text("path")));
  return page_export_target(c, "Excel export failed: ");
}

// Every row is decoded before the workbook is started, so a bad row writes nothing.
Result<json> export_sales_xlsx_cmd(Call& c) {
  auto rows = decode_sale_export_rows(c.value("rows"));
  if (!rows) return std::unexpected(c.invalid("rows", rows.error().message));
  VPOS_TRY_ASSIGN(auto target, workbook_target(c));
  VPOS_TRY_ASSIGN(auto written, export_sales_xlsx(target, *rows));
  return json(written);
}
Result<json> export_purchases_xlsx_cmd(Call& c) {
  auto rows = decode_purchase_export_rows(c.value("rows"));
  if (!rows) return std::unexpected(c.invalid("rows", rows.error().message));
  VPOS_TRY_ASSIGN(auto target, workbook_target(c));
  VPOS_TRY_ASSIGN(auto written, export_purchases_xlsx(target, *rows));
  return json(written);
}

}  // namespace

std::vector<CommandSpec> xlsx_export_commands() {
  using namespace wiring;
  return {
      {"export_sales_xlsx", kI, {}, {{"path", T}, {"rows", A}}, export_sales_xlsx_cmd},
      {"export_purchases_xlsx", kI, {}, {{"path", T}, {"rows", A}}, export_purchases_xlsx_cmd},
  };
}

}  // namespace vpos

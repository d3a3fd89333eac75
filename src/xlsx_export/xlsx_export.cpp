/*
 * Writes a list of report rows into a new workbook and puts it in place of the target file. An
 * exported function supplies the column table and a callback; write_report does the rest in a
 * fixed order: check the path, build the workbook under a temporary name, write the header row,
 * let the callback write the data, close, sync and rename. The callback makes one RowWriter per
 * row, which moves one cell to the right with each call and remembers the first error, so the
 * order of its calls must match the column table.
 */
#include "xlsx_export/xlsx_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include <xlsxwriter.h>

#include "common/durable_write.hpp"
#include "common/utf8.hpp"

namespace vpos {

namespace {

std::unexpected<Error> writer_failure(lxw_error e) {
  return fail(std::string("Excel export failed: ") + lxw_strerror(e));
}
std::unexpected<Error> failure(const std::string& cause) { return fail("Excel export failed: " + cause); }

// An empty string counts as blank too, since the search finds nothing in it.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

struct Column {
  const char* header;
  double width;
};

// The workbook owns these formats and frees them when it is closed. In a report without quantities
// the quantity format stays null, which the writer takes as the default format.
struct Formats {
  lxw_format* bold = nullptr;
  lxw_format* money = nullptr;
  lxw_format* quantity = nullptr;
};

// The cells of one data row, through the worksheet's own calls.
class RowWriter {
 public:
  RowWriter(lxw_worksheet* sheet, const Formats& formats, lxw_row_t row) : sheet_(sheet), f_(formats), row_(row) {}

  void number(int64_t value) { put(worksheet_write_number(sheet_, row_, col_++, double(value), nullptr)); }
  // 12345 minor units are stored as 123.45. The format only governs the display, so 500 is stored
  // as 5 and shown as 5.00.
  void money(int64_t minor) { put(worksheet_write_number(sheet_, row_, col_++, double(minor) / 100.0, f_.money)); }
  void quantity(int64_t milli) {
    // 1250 thousandths are stored as 1.25 and shown as 1.250.
    put(worksheet_write_number(sheet_, row_, col_++, double(milli) / 1000.0, f_.quantity));
  }
  // Text is always a string cell: a name beginning with "=" stays a name.
  // Only characters XML allows reach the sheet (a title read from a CSV may
  // hold any), or the workbook would not open at all.
  void text(const std::string& value) {
    put(worksheet_write_string(sheet_, row_, col_++, xml_safe_text(value).c_str(), nullptr));
  }
  lxw_error error() const { return error_; }

 private:
  // Cells after a failed one are still tried, but the first code is the one kept, so a caller can
  // write a whole row and ask once.
  void put(lxw_error e) {
    if (error_ == LXW_NO_ERROR && e != LXW_NO_ERROR) error_ = e;
  }
  lxw_worksheet* sheet_;
  const Formats& f_;
  lxw_row_t row_;
  lxw_col_t col_ = 0;
  lxw_error error_ = LXW_NO_ERROR;
};

// Makes a finished file durable before it replaces the old one.
Result<void> sync_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(std::strerror(errno));
  int r = ::fsync(fd);
  // Saved before the close, which may set errno itself and hide why the sync failed.
  int e = errno;
  ::close(fd);
  if (r != 0) return failure(std::strerror(e));
  return {};
}

using WriteRows = std::function<lxw_error(lxw_worksheet*, const Formats&)>;

// The row_count is only the number handed back; the rows come from write_rows, which must start at
// sheet row 1 and go down in rising order, because a streamed row cannot be reached again once a
// later one has begun.
Result<int64_t> write_report(const std::string& path, const char* sheet_name, std::span<const Column> columns,
                             bool with_quantities, size_t row_count, const WriteRows& write_rows) {
  VPOS_TRY(require_export_path(path));
  const std::filesystem::path target(path);
  // A path such as "reports/" ends in a separator and has an empty file name.
  if (target.filename().empty()) return failure("the path names no file");
  auto tmp = temporary_sibling(target);
  if (!tmp) return failure(tmp.error().message);

  // Strings are written inline and rows streamed, so memory stays flat however
  // long the report. The writer's own temporary files go beside the target:
  // it does not check their writes, so they must run out of room where the
  // workbook itself would, and a full disk fail the save rather than the
  // content.
  lxw_workbook_options options = {};
  options.constant_memory = LXW_TRUE;
  // A bare "report.xlsx" has no parent path, so the current directory is named instead.
  std::string scratch = target.parent_path().empty() ? std::string(".") : target.parent_path().string();
  options.tmpdir = scratch.data();
  lxw_workbook* book = workbook_new_opt(tmp->c_str(), &options);
  if (!book) return failure("the workbook could not be created");
  // For use only while the workbook is open. Closing also frees it, so the steps after the regular
  // close below remove the temporary themselves and must not come through here.
  auto abandon = [&](std::unexpected<Error> why) {
    // Closing writes the temporary; it is removed again, the target untouched.
    workbook_close(book);
    std::remove(tmp->c_str());
    return why;
  };

  lxw_worksheet* sheet = workbook_add_worksheet(book, sheet_name);
  if (!sheet) return abandon(failure("the worksheet could not be named"));
  Formats formats;
  formats.bold = workbook_add_format(book);
  format_set_bold(formats.bold);
  formats.money = workbook_add_format(book);
  format_set_num_format(formats.money, "0.00");
  if (with_quantities) {
    formats.quantity = workbook_add_format(book);
    format_set_num_format(formats.quantity, "0.000");
  }
  // One row and no columns: the header stays in view while the data scrolls.
  worksheet_freeze_panes(sheet, 1, 0);
  for (size_t c = 0; c < columns.size(); ++c) {
    if (lxw_error e = worksheet_set_column(sheet, lxw_col_t(c), lxw_col_t(c), columns[c].width, nullptr); e)
      return abandon(writer_failure(e));
    if (lxw_error e = worksheet_write_string(sheet, 0, lxw_col_t(c), columns[c].header, formats.bold); e)
      return abandon(writer_failure(e));
  }
  // Runs after the header loop because rows are streamed downwards and row 0 has to be complete
  // first.
  if (lxw_error e = write_rows(sheet, formats); e) return abandon(writer_failure(e));

  if (lxw_error e = workbook_close(book); e) {
    std::remove(tmp->c_str());
    return writer_failure(e);
  }
  // The sync comes before the rename; the other way round, a power cut could leave the target's
  // name on a file whose content never reached the disk.
  if (auto s = sync_file(*tmp); !s) {
    std::remove(tmp->c_str());
    return std::unexpected(s.error());
  }
  std::error_code ec;
  // Source and target are siblings, so the rename replaces an existing workbook in one step. The
  // error_code form reports a failure as a value, which lets the temporary be removed.
  std::filesystem::rename(*tmp, target, ec);
  if (ec) {
    std::remove(tmp->c_str());
    return failure(ec.message());
  }
  return int64_t(row_count);
}

// Eleven columns in the order in which export_sales_xlsx writes its cells. Nothing but that order
// ties a header to its values, so a column added or moved here needs the same change there.
constexpr Column kSaleColumns[] = {
    {"Receipt No", 12},       {"Date & Time", 23},    {"Cashier", 22},   {"Customer", 22},
    {"Subtotal (EGP)", 16},   {"Discount (EGP)", 16}, {"Tax (EGP)", 14}, {"COGS (EGP)", 14},
    {"Net Profit (EGP)", 18}, {"Total (EGP)", 14},    {"Status", 14},
};

// Eighteen columns, tied by order alone to the cell calls in export_purchases_xlsx.
constexpr Column kPurchaseColumns[] = {
    {"Purchase No", 12},
    {"Date & Time", 23},
    {"Supplier", 22},
    {"Received By", 22},
    {"Product", 28},
    {"Quantity", 13},
    {"Unit", 10},
    {"Unit Cost (EGP)", 16},
    {"Line Total (EGP)", 18},
    {"Returned Qty", 13},
    {"Returned Value (EGP)", 20},
    {"Paid (EGP)", 16},
    {"Balance Due (EGP)", 18},
    {"Status", 14},
    {"Payment Status", 20},
    {"Due Date", 28},
    {"Supplier Reference", 28},
    {"Void Reason", 28},
};

}  // namespace

Result<void> require_export_path(const std::string& path) {
  if (blank(path)) return fail("Export path is required");
  return {};
}

Result<int64_t> export_sales_xlsx(const std::string& path, const std::vector<DetailedSaleExportRow>& rows) {
  return write_report(path, "Sales Report", kSaleColumns, false, rows.size(),
                      [&](lxw_worksheet* sheet, const Formats& f) {
                        for (size_t i = 0; i < rows.size(); ++i) {
                          const DetailedSaleExportRow& r = rows[i];
                          // Sheet row 0 holds the header, so rows[0] goes to sheet row 1, which a
                          // spreadsheet program shows as row 2.
                          RowWriter w(sheet, f, lxw_row_t(i + 1));
                          w.number(r.receipt_no);
                          w.text(r.created_at);
                          w.text(r.cashier_name);
                          w.text(r.customer_name);
                          w.money(r.subtotal);
                          w.money(r.discount_total);
                          w.money(r.tax_total);
                          w.money(r.cogs);
                          w.money(r.net_profit);
                          w.money(r.total);
                          w.text(r.status);
                          // Stops at the first bad row and fails the whole export. A list longer
                          // than a worksheet can hold ends here too: beside the header there is
                          // room for 1048575 rows.
                          if (w.error()) return w.error();
                        }
                        return LXW_NO_ERROR;
                      });
}

Result<int64_t> export_purchases_xlsx(const std::string& path, const std::vector<PurchaseExportRow>& rows) {
  return write_report(path, "Purchases Report", kPurchaseColumns, true, rows.size(),
                      [&](lxw_worksheet* sheet, const Formats& f) {
                        for (size_t i = 0; i < rows.size(); ++i) {
                          const PurchaseExportRow& r = rows[i];
                          RowWriter w(sheet, f, lxw_row_t(i + 1));
                          w.number(r.purchase_no);
                          w.text(r.created_at);
                          w.text(r.supplier_name);
                          w.text(r.employee_name);
                          w.text(r.product_title);
                          w.quantity(r.qty_milli);
                          w.text(r.unit);
                          w.money(r.unit_cost);
                          w.money(r.line_total);
                          w.quantity(r.returned_qty_milli);
                          w.money(r.returned_total);
                          w.money(r.paid_total);
                          w.money(r.balance_due);
                          w.text(r.status);
                          w.text(r.payment_status);
                          // The call is made even without a due date, because each call moves one
                          // column on; skipping it would shift the supplier reference and the void
                          // reason to the left.
                          w.text(r.due_at.value_or(""));
                          w.text(r.supplier_reference.value_or(""));
                          w.text(r.void_reason);
                          if (w.error()) return w.error();
                        }
                        return LXW_NO_ERROR;
                      });
}

}  // namespace vpos

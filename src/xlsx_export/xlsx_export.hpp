// The sales and purchases reports as XLSX workbooks: one worksheet each, a
// bold header row frozen at the top, the report's column widths, money in
// "0.00" and quantities in "0.000", every text written as text (never as a
// formula), with the characters XML 1.0 does not allow replaced by U+FFFD.
// The workbook is written to a temporary sibling of the path and
// renamed over it only once it is complete, so a failed export leaves what
// was at the path before, byte for byte, and no temporary behind.
//
// Failures: "Export path is required" for a blank path (trimmed only for this
// test; the path is otherwise used exactly as given); "Excel export failed: "
// and the writer's description for anything else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "xlsx_export/export_rows.hpp"

namespace vpos {

// "Export path is required" for a blank path; the commands ask it first,
// before any other check of the path, and both exports ask it again.
Result<void> require_export_path(const std::string& path);

// Both return the number of data rows written.
Result<int64_t> export_sales_xlsx(const std::string& path, const std::vector<DetailedSaleExportRow>& rows);
Result<int64_t> export_purchases_xlsx(const std::string& path, const std::vector<PurchaseExportRow>& rows);

}  // namespace vpos

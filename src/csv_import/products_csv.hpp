// The products CSV file: the format the import, the preview, the export and
// the UI's template share.
//
// The first record is the header; its first 11 fields, each trimmed, must be
// exactly kProductsCsvHeader (more fields may follow and are ignored). Every
// later record is one product row of any length: a missing cell reads as
// empty text, cells after the eleventh are ignored, and every cell is trimmed
// of Unicode white space (a no-break space too) before use. Text cells are
// used as written; Arabic-Indic digits in them are not converted.
//
// Numbers: money and quantities are plain decimals (parse_decimal_scaled),
// the tax rate and the low-stock threshold whole numbers (parse_whole_number).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vpos {

inline constexpr std::array<std::string_view, 11> kProductsCsvHeader = {
    "sku", "barcode", "scale_prefix", "title", "category", "cost_price", "selling_price",
    "tax_rate_bp", "stock_qty", "low_stock_threshold", "unit"};

// The column positions of a product row.
enum ProductsCsvColumn : size_t {
  kColSku = 0,
  kColBarcode,
  kColScalePrefix,
  kColTitle,
  kColCategory,
  kColCostPrice,
  kColSellingPrice,
  kColTaxRateBp,
  kColStockQty,
  kColLowStockThreshold,
  kColUnit,
};

// "Unexpected CSV header. Expected columns starting with: sku,barcode,..."
// when the header does not start with the 11 names.
Result<> check_products_csv_header(const std::vector<std::string>& header);

// The 11 cells of a record, trimmed; missing ones empty.
std::array<std::string, 11> product_row_cells(const std::vector<std::string>& fields);

// A decimal number scaled to an integer: scale 2 gives minor units of money,
// scale 3 thousandths of a quantity. One leading "-" (or else "+"), ASCII
// digits, at most one "." with a non-empty integer part before it and at most
// `scale` digits after it; the magnitude must stay below 2^53. Any other text
// fails with "Bad money value: " (scale 2) or "Bad quantity value: " (scale 3)
// followed by the trimmed cell. 12 -> 1200, 12.5 -> 1250, "12." -> 1200; ".5"
// and "" fail.
Result<int64_t> parse_decimal_scaled(std::string_view cell, int scale);

// A signed 64-bit decimal integer with an optional "+" or "-"; anything else
// fails with "Bad " + label + ": " + the cell.
Result<int64_t> parse_whole_number(std::string_view cell, std::string_view label);

// Thousandths as the quantity text the export writes and the import reads
// back: 1500 -> "1.5", 1000 -> "1", 1234 -> "1.234", 50 -> "0.05", -250 -> "-0.25".
std::string format_quantity_milli(int64_t milli);

// The header line of the format with its line break, as the export and the
// template write it.
std::string products_csv_header_line();

}  // namespace vpos

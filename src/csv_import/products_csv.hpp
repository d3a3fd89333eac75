// The products CSV file: the format the import, the preview, the export and
// the UI's template share.
//
// The first record is the header; its first 11 fields, each trimmed, must be
// exactly kProductsCsvHeader (more fields may follow and are ignored). Every
// later record is one product row of any length: a missing cell reads as
// empty text, cells after the eleventh are ignored, and every cell is trimmed
// of Unicode white space (a no-break space too) before use. Text cells are
// used as written (but for the apostrophe that guards a formula-like text,
// below); Arabic-Indic digits in them are not converted.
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
    "sku",         "barcode",   "scale_prefix",        "title", "category", "cost_price", "selling_price",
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

// The columns of free text. A spreadsheet opening the file would evaluate
// such a cell that begins with "=", "+", "-" or "@" (a formula, or a link
// that starts a program), so the export writes it with an apostrophe in
// front, which spreadsheets read as "this is text", and the import takes that
// apostrophe back: an exported text imports as exactly the same text.
inline constexpr std::array<size_t, 5> kProductsCsvTextColumns = {kColSku, kColBarcode, kColScalePrefix, kColTitle,
                                                                  kColCategory};

// Whether the export guards the text: after any leading apostrophes and
// white space it begins with "=", "+", "-" or "@", and it is not a plain
// number ("-5", "+1.5"). Leading apostrophes are looked through so that a
// text that itself begins with one survives the round trip too.
bool needs_formula_guard(std::string_view text);
// The text as the export writes it: "'" + text when it needs the guard.
std::string formula_guarded(std::string_view text);
// The cell as the import reads it: without the apostrophe that guards it.
std::string formula_unguarded(std::string_view cell);

// The 11 cells of a record, trimmed, the text columns unguarded; missing
// ones empty.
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

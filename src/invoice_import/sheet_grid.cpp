/*
 * Gathers the cells of each sheet in a sparse list and at the end lays them out as dense rows, one
 * sheet after the other. Cells are charged to a memory count shared by all sheets as they arrive,
 * and closing a sheet adds the gaps in its range. Shared strings are charged per use just before
 * the rows are built, so the budget is checked before that memory is taken.
 */
#include "invoice_import/sheet_grid.hpp"

#include <algorithm>

#include "invoice_import/invoice_import.hpp"

namespace vpos {

std::string cell_name(uint64_t row, uint64_t col) {
  std::string letters;
  // Letters have no zero digit, hence the c - 1: column 25 gives "Z", column 26 gives "A" and then
  // "A" again, so "AA".
  for (uint64_t c = col + 1; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), char('A' + (c - 1) % 26));
  return letters + std::to_string(row + 1);
}

Error too_many_rows() { return Error{"Invoice has more than 500 rows"}; }
Error too_much_text() { return Error{"the cells take more than 64 MiB"}; }

Result<void> SheetGrid::check_rows(uint64_t first, uint64_t last) const {
  if (!cells_.empty()) {
    first = std::min(min_row_, first);
    last = std::max(max_row_, last);
  }
  if (rows_before_ + (last - first + 1) > kInvoiceMaxRows) return std::unexpected(too_many_rows());
  return {};
}

Result<void> SheetGrid::add(uint64_t row, uint64_t col, std::string text, uint32_t shared) {
  if (auto r = check_rows(row, row); !r) return r;
  text_bytes_ += text.size() + kCellBytes;
  if (text_bytes_ > kDocumentMaxTextBytes) return std::unexpected(too_much_text());
  if (cells_.empty()) {
    min_row_ = max_row_ = row;
    min_col_ = max_col_ = col;
  } else {
    min_row_ = std::min(min_row_, row);
    max_row_ = std::max(max_row_, row);
    min_col_ = std::min(min_col_, col);
    max_col_ = std::max(max_col_, col);
  }
  cells_.push_back({row, col, std::move(text), shared});
  return {};
}

Result<void> SheetGrid::check_range() const {
  if (cells_.empty()) return {};
  // Cells at A1 and C2 span an area of 6, so 4 more are charged. Duplicates can make the list
  // longer than the area; the min keeps the unsigned subtraction from wrapping.
  const uint64_t area = (max_row_ - min_row_ + 1) * (max_col_ - min_col_ + 1);
  // The cells already counted are part of the area.
  text_bytes_ += (area - std::min<uint64_t>(area, cells_.size())) * kCellBytes;
  if (text_bytes_ > kDocumentMaxTextBytes) return std::unexpected(too_much_text());
  return {};
}

void SheetGrid::move_to(InvoiceRows& rows, const std::unordered_map<uint32_t, std::string>* strings) {
  if (cells_.empty()) return;
  const size_t first = rows.size();
  const size_t width = static_cast<size_t>(max_col_ - min_col_ + 1);
  rows.resize(first + static_cast<size_t>(max_row_ - min_row_ + 1), std::vector<std::string>(width));
  // A cell written twice (a malformed file) keeps its last value.
  for (Cell& c : cells_) {
    std::string& slot = rows[first + (c.row - min_row_)][c.col - min_col_];
    if (c.shared != kNoShared && strings) slot = strings->at(c.shared);
    else slot = std::move(c.text);
  }
}

// The grid copies rows_held_ now, so the sheet before must be closed first. A deque keeps
// references to earlier grids valid as it grows.
SheetGrid& DocumentGrids::next_sheet() { return grids_.emplace_back(rows_held_, text_bytes_); }

Result<void> DocumentGrids::close_sheet() {
  if (auto r = grids_.back().check_range(); !r) return r;
  rows_held_ += grids_.back().row_count();
  return {};
}

std::vector<uint32_t> DocumentGrids::shared_indices() const {
  std::vector<uint32_t> out;
  for (const SheetGrid& g : grids_) g.shared_indices(out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<InvoiceRows> DocumentGrids::rows(const SharedStrings* strings) {
  if (strings) {
    std::vector<uint32_t> named;
    // Indices stay unsorted and repeated here: a 100-byte string named by three cells is charged
    // 300 bytes.
    for (const SheetGrid& g : grids_) g.shared_indices(named);
    for (uint32_t i : named) text_bytes_ += strings->at(i).size();
    if (text_bytes_ > kDocumentMaxTextBytes) return fail("Read invoice sheet: " + too_much_text().message);
  }
  InvoiceRows out;
  for (SheetGrid& g : grids_) g.move_to(out, strings);
  return out;
}

Error sheet_failure(const std::string& name, const Error& cause) {
  // The row limit is recognised by its text, so both sides take it from too_many_rows().
  if (cause.message == too_many_rows().message) return cause;
  return Error{"Read invoice sheet: " + name + ": " + cause.message};
}

void SheetGrid::shared_indices(std::vector<uint32_t>& out) const {
  for (const Cell& c : cells_)
    if (c.shared != kNoShared) out.push_back(c.shared);
}

}  // namespace vpos

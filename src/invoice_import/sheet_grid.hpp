// One sheet's cells as they are read, kept sparse, and its used range: the
// rectangle from the first to the last row and column that hold a value.
// Cells are added in any order; leading empty rows and columns never reach
// the document, empty cells inside the range become "".
//
// The row limit is checked as cells arrive: once the range would make the
// document (earlier sheets' rows plus this one's) pass 500 rows, add()
// fails, so a reader can stop at the first row too many.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "invoice_import/readers.hpp"

namespace vpos {

// The largest sheets spreadsheet programs make.
inline constexpr uint64_t kSheetMaxRows = 1'048'576;
inline constexpr uint64_t kSheetMaxColumns = 16'384;

class SheetGrid {
 public:
  static constexpr uint32_t kNoShared = std::numeric_limits<uint32_t>::max();

  // text_bytes: the document's running count of the memory its cells take
  // (their text and a fixed cost per cell), shared by its sheets; a value
  // repeated across cells (ODS) counts once per cell.
  SheetGrid(size_t rows_before, uint64_t& text_bytes) : rows_before_(rows_before), text_bytes_(text_bytes) {}

  // A cell holding a value, 0-based; shared is an index into the workbook's
  // shared strings whose text is filled in later (see shared_indices()).
  Result<void> add(uint64_t row, uint64_t col, std::string text, uint32_t shared = kNoShared);
  // Fails when values in rows first to last would pass the row limit (for
  // a reader that repeats a row and wants to know before it copies it).
  Result<void> check_rows(uint64_t first, uint64_t last) const;
  bool empty() const { return cells_.empty(); }
  // Rows of the used range.
  size_t row_count() const { return cells_.empty() ? 0 : static_cast<size_t>(max_row_ - min_row_ + 1); }

  // The used range's rows appended to rows, the cells' texts moved there;
  // a cell still naming a shared string gets a copy of strings[index] (the
  // caller checked every index).
  void move_to(InvoiceRows& rows, const std::unordered_map<uint32_t, std::string>* strings = nullptr);
  // Counts the empty cells the used range will add (a value at A1 and one
  // at XFD500 make a range of eight million cells); fails past the budget.
  Result<void> check_range() const;
  // Every shared-string index the cells name.
  void shared_indices(std::vector<uint32_t>& out) const;

 private:
  struct Cell {
    uint64_t row, col;
    std::string text;
    uint32_t shared;
  };
  size_t rows_before_;
  uint64_t& text_bytes_;
  std::vector<Cell> cells_;
  uint64_t min_row_ = 0, max_row_ = 0, min_col_ = 0, max_col_ = 0;
};

// At most this much memory for the cells of one document: their text, every
// copy counted, and kCellBytes for each cell of the used ranges.
inline constexpr uint64_t kDocumentMaxTextBytes = 64ull << 20;
inline constexpr uint64_t kCellBytes = 48;

using SharedStrings = std::unordered_map<uint32_t, std::string>;

// The sheets of one document, read one after the other in workbook order,
// and the document they make: every reader of a workbook format goes
// through it, so the row limit and the cell budget are counted alike.
class DocumentGrids {
 public:
  DocumentGrids() = default;
  DocumentGrids(const DocumentGrids&) = delete;
  DocumentGrids& operator=(const DocumentGrids&) = delete;

  // The grid of the next sheet, its rows counted after the earlier sheets'.
  SheetGrid& next_sheet();
  // The sheet just read is complete: its used range is counted against the
  // budget and its rows against the row limit of the sheets after it.
  Result<void> close_sheet();
  // Every shared-string index the cells name, sorted, each once.
  std::vector<uint32_t> shared_indices() const;
  // Every sheet's rows in order, shared strings filled in from strings
  // (which holds every index named); each use of a string counts against
  // the budget. The cells' texts move to the rows: called once, at the end.
  Result<InvoiceRows> rows(const SharedStrings* strings = nullptr);

 private:
  std::deque<SheetGrid> grids_;
  size_t rows_held_ = 0;
  uint64_t text_bytes_ = 0;
};

// A sheet's failure as the document's: the row limit's text as it is,
// anything else as "Read invoice sheet: <name>: " and the cause.
Error sheet_failure(const std::string& name, const Error& cause);

// A cell's name in failure texts: "C5" for row 4, column 2 (0-based).
std::string cell_name(uint64_t row, uint64_t col);

// "Invoice has more than 500 rows".
Error too_many_rows();
// The reader's text when the cells pass kDocumentMaxTextBytes.
Error too_much_text();

}  // namespace vpos

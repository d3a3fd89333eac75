// XLSB workbooks: the package of an XLSX workbook with binary parts. Each
// part is a run of records, a record being its type and its size (each a
// little-endian number of 7-bit groups) and then its data. The workbook
// part (xl/workbook.bin) lists the sheets in order (BrtBundleSh: a
// relationship id and a name); each sheet part holds rows (BrtRowHdr) and
// cells inside its sheet data; the shared strings part holds BrtSSTItem
// records. As for XLSX, the sheets are streamed and the shared strings the
// cells name are read last, keeping only those.
//
// Cell texts: numbers (BrtCellRk, BrtCellReal) as the other formats give
// them, a formula by its cached result, booleans and errors as "true" /
// "false" and the error code. Each value cell record but the formulas also
// comes in a compact form without its column (BrtShortRk and its kin, which
// current writers use for every cell after a row's first): its column is one
// past the previous cell's in the row, and a row that starts with one is
// refused. A date is a number in a date style, and its text is the serial
// day number as stored, so the styles part is not read.
//
// Bounds: the parts inflate under the archive's budget; a record is held
// only when it is one the reader decodes and no larger than 1 MiB (a cell
// or string record is far smaller), any other is passed over as it
// inflates; cells go through the same row limit and cell budget as the
// other formats.
#include <cmath>

#include "invoice_import/binary_cells.hpp"
#include "invoice_import/ooxml.hpp"
#include "invoice_import/sheet_grid.hpp"

namespace vpos {

namespace {

enum : uint32_t {
  kRowHeader = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellString = 6,
  kCellShared = 7,
  kFormulaString = 8,
  kFormulaNumber = 9,
  kFormulaBool = 10,
  kFormulaError = 11,
  // The compact forms of kCellBlank to kCellShared, in the same order: the
  // same data without the column, which is one past the previous cell's.
  kShortBlank = 12,
  kShortShared = 18,
  kSharedItem = 19,
  kBeginSheetData = 145,
  kEndSheetData = 146,
  kSheetEntry = 156,
  kEndSst = 160,
};

constexpr size_t kMaxHeldRecord = 1 << 20;

// The records of one part, read as the part inflates.
class Records {
 public:
  explicit Records(XmlStream::Source source) : source_(std::move(source)) {}

  // False at the end of the part. A record too large to hold, or of a
  // type not in `held`, is passed over and comes back with no data.
  template <class Held>
  Result<bool> next(uint32_t& type, std::string& data, Held held) {
    data.clear();
    VPOS_TRY_ASSIGN(auto first, byte());
    if (first < 0) return false;
    type = static_cast<uint32_t>(first & 0x7F);
    if (first & 0x80) {
      VPOS_TRY_ASSIGN(auto b, byte());
      if (b < 0 || (b & 0x80)) return fail("a record's type is damaged");
      type |= static_cast<uint32_t>(b) << 7;
    }
    uint64_t size = 0;
    for (int i = 0;; ++i) {
      VPOS_TRY_ASSIGN(auto b, byte());
      if (b < 0 || i == 4) return fail("a record's size is damaged");
      size |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    const bool keep = size <= kMaxHeldRecord && held(type);
    while (size > 0) {
      if (pos_ == buf_.size()) {
        VPOS_TRY_ASSIGN(auto r, fill());
        if (!r) return fail("a record is cut short");
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, buf_.size() - pos_));
      if (keep) data.append(buf_, pos_, n);
      pos_ += n;
      size -= n;
    }
    if (!keep && held(type)) return fail("a record is too large");
    return true;
  }

 private:
  Result<bool> fill() {
    buf_.resize(64 * 1024);
    VPOS_TRY_ASSIGN(auto n, source_(buf_.data(), buf_.size()));
    buf_.resize(n);
    pos_ = 0;
    return n > 0;
  }
  Result<int> byte() {
    if (pos_ == buf_.size()) {
      VPOS_TRY_ASSIGN(auto r, fill());
      if (!r) return -1;
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  XmlStream::Source source_;
  std::string buf_;
  size_t pos_ = 0;
};

const unsigned char* bytes_of(const std::string& d, size_t at) {
  return reinterpret_cast<const unsigned char*>(d.data() + at);
}

// An XLWideString at `at` (a count of characters, then UTF-16LE), which
// moves past it; nullable allows the count 0xFFFFFFFF of a missing string.
bool wide_string(const std::string& d, size_t& at, std::string& out, bool nullable = false) {
  if (at + 4 > d.size()) return false;
  const uint32_t cch = le32(bytes_of(d, at));
  at += 4;
  if (nullable && cch == 0xFFFFFFFF) return true;
  if (cch > (d.size() - at) / 2) return false;
  char16_t pending = 0;
  append_utf16le(out, bytes_of(d, at), cch, pending);
  finish_utf16(out, pending);
  at += 2 * size_t(cch);
  return true;
}

Result<XmlStream::Source> part_stream(ZipArchive& zip, const std::string& part) {
  VPOS_TRY_ASSIGN(auto source, zip.stream(part));
  if (!source) return fail("the file holds no part " + part);
  return std::move(*source);
}

Result<std::vector<PackageSheet>> sheet_list(ZipArchive& zip, const std::string& workbook) {
  VPOS_TRY_ASSIGN(auto source, part_stream(zip, workbook));
  Records records(std::move(source));
  std::vector<PackageSheet> out;
  uint32_t type = 0;
  std::string d;
  for (;;) {
    VPOS_TRY_ASSIGN(auto more, records.next(type, d, [](uint32_t t) { return t == kSheetEntry; }));
    if (!more) return out;
    if (type != kSheetEntry) continue;
    PackageSheet e;
    size_t at = 8;  // after the sheet's state and tab id
    if (!wide_string(d, at, e.rel_id, true) || !wide_string(d, at, e.name)) return fail("a sheet entry is damaged");
    out.push_back(std::move(e));
  }
}

bool is_cell(uint32_t t) { return t <= kShortShared; }

// A cell record's data: the column (4 bytes) and the style (4 bytes), then
// the value; in the compact forms the style alone comes before the value.
Result<void> read_sheet(Records& records, SheetGrid& grid) {
  uint32_t type = 0;
  std::string d;
  bool in_data = false;
  uint64_t row = 0;
  // The column after the row's last cell, a compact cell's own; none at the
  // start of a row, where a compact cell has no column to follow.
  constexpr uint64_t kNoColumn = ~uint64_t{0};
  uint64_t next_col = kNoColumn;
  for (;;) {
    VPOS_TRY_ASSIGN(auto more, records.next(type, d, [&](uint32_t t) { return in_data && is_cell(t); }));
    if (!more) return {};
    if (type == kBeginSheetData) in_data = true;
    if (type == kEndSheetData) return {};  // the rest holds no cell
    if (!in_data || !is_cell(type)) continue;
    if (type == kRowHeader) {
      if (d.size() < 4 || le32(bytes_of(d, 0)) >= kSheetMaxRows) return fail("a row header is damaged");
      row = le32(bytes_of(d, 0));
      next_col = kNoColumn;
      continue;
    }
    const bool compact = type >= kShortBlank;
    const size_t v = compact ? 4 : 8;  // where the value starts
    if (d.size() < v) return fail("a cell record is damaged");
    const uint64_t col = compact ? next_col : le32(bytes_of(d, 0));
    // A row's first cell in the compact form would have to be placed by a
    // guess, and a value in the wrong column is a wrong invoice: refused.
    if (col >= kSheetMaxColumns) return fail("a cell record is damaged");
    next_col = col + 1;
    if (compact) type -= kShortBlank - kCellBlank;
    auto bad = [&](std::string_view what) {
      return fail("cell " + cell_name(row, col) + " holds " + std::string(what) + " that cannot be read");
    };
    auto number = [&](double value) -> Result<void> {
      if (!std::isfinite(value)) return bad("a number");
      return grid.add(row, col, number_text(value));
    };
    auto error = [&]() -> Result<void> {
      auto e = d.size() > v ? error_code_text(static_cast<uint8_t>(d[v])) : std::nullopt;
      if (!e) return bad("an error code");
      return grid.add(row, col, *e);
    };
    auto boolean = [&]() -> Result<void> {
      if (d.size() < v + 1) return bad("a boolean");
      return grid.add(row, col, d[v] ? "true" : "false");
    };
    auto string = [&]() -> Result<void> {
      size_t at = v;
      std::string text;
      if (!wide_string(d, at, text)) return bad("a text");
      return grid.add(row, col, std::move(text));
    };
    Result<void> added;
    switch (type) {
      case kCellBlank: break;
      case kCellRk:
        if (d.size() < v + 4) return bad("a number");
        added = number(rk_value(le32(bytes_of(d, v))));
        break;
      case kCellReal:
      case kFormulaNumber:
        if (d.size() < v + 8) return bad("a number");
        added = number(le_double(bytes_of(d, v)));
        break;
      case kCellError:
      case kFormulaError: added = error(); break;
      case kCellBool:
      case kFormulaBool: added = boolean(); break;
      case kCellString:
      case kFormulaString: added = string(); break;
      case kCellShared: {
        if (d.size() < v + 4) return bad("a shared string index");
        const uint32_t index = le32(bytes_of(d, v));
        if (index == SheetGrid::kNoShared) return bad("a shared string index");
        added = grid.add(row, col, {}, index);
        break;
      }
    }
    if (!added) return added;
  }
}

// The shared strings at the given indices (sorted, unique): the part is
// streamed only as far as the last of them.
Result<SharedStrings> read_shared_strings(ZipArchive& zip, const std::string& part,
                                          const std::vector<uint32_t>& wanted) {
  SharedStrings out;
  if (wanted.empty()) return out;
  auto missing = [&](size_t next) {
    return fail("a cell names shared string " + std::to_string(wanted[next]) + ", which the workbook does not hold");
  };
  if (part.empty()) return fail("the workbook has no shared strings, yet its cells name them");
  VPOS_TRY_ASSIGN(auto source, part_stream(zip, part));
  Records records(std::move(source));
  uint32_t type = 0, index = 0;
  size_t next = 0;
  std::string d;
  while (next < wanted.size()) {
    VPOS_TRY_ASSIGN(auto more,
                    records.next(type, d, [&](uint32_t t) { return t == kSharedItem && index == wanted[next]; }));
    if (!more || type == kEndSst) return missing(next);
    if (type != kSharedItem) continue;
    if (index == wanted[next]) {
      std::string text;
      size_t at = 1;  // after the flags of runs and phonetic guides
      if (!wide_string(d, at, text)) return fail("shared string " + std::to_string(index) + " is damaged");
      out.emplace(index, std::move(text));
      ++next;
    }
    ++index;
  }
  return out;
}

}  // namespace

Result<InvoiceRows> read_xlsb(ZipArchive& zip) {
  auto workbook_error = [](const Error& e) { return wrap("Read invoice workbook", e); };
  auto main_part = package_main_part(zip, "xl/workbook.bin");
  if (!main_part) return workbook_error(main_part.error());
  const std::string& workbook = *main_part;
  auto list = sheet_list(zip, workbook);
  if (!list) return workbook_error(list.error());
  return read_package_sheets(
      zip, workbook, *list,
      [](XmlStream::Source part, SheetGrid& grid) {
        Records records(std::move(part));
        return read_sheet(records, grid);
      },
      [&](const std::string& part, const std::vector<uint32_t>& wanted) {
        return read_shared_strings(zip, part, wanted);
      });
}

}  // namespace vpos

// ODS workbooks: content.xml holds every sheet (<table:table>) in workbook
// order and is streamed once. Repeated rows and cells
// (number-rows-repeated, number-columns-repeated) are counted, never copied
// while empty: spreadsheet programs close a sheet with a run of a million
// empty rows. A repeated cell or row that holds a value is copied, within
// the row limit and the text budget.
#include <charconv>

#include "invoice_import/ooxml.hpp"
#include "invoice_import/sheet_grid.hpp"

namespace vpos {

namespace {

constexpr std::string_view kTable = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr std::string_view kOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr std::string_view kCalcExt = "urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0";

// Spaces one <text:s text:c="n"/> may stand for; no cell needs more.
constexpr uint64_t kMaxSpaces = 1024;

using Event = XmlStream::Event;

Result<uint64_t> repeat_count(XmlStream& x, std::string_view attr) {
  auto v = x.attr(kTable, attr);
  if (!v) return 1;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || n < 1)
    return fail("a repeat count is not a positive number");
  return n;
}

// The paragraphs of the cell just started, joined by line breaks; notes and
// drawings anchored in the cell are left out.
Result<void> cell_paragraphs(XmlStream& x, std::string& out) {
  const size_t cell_depth = x.depth();
  size_t p_depth = 0;  // depth of the open paragraph, 0 when none
  bool first = true;
  for (;;) {
    VPOS_TRY_ASSIGN(auto e, x.next());
    if (e == Event::Done) return fail("the XML ends inside a cell");
    if (e == Event::End) {
      if (x.depth() < cell_depth) return {};
      if (p_depth && x.depth() < p_depth) p_depth = 0;
      continue;
    }
    if (e == Event::Text) {
      if (p_depth) out += x.text();
      continue;
    }
    // A start tag.
    if (!p_depth) {
      if (x.ns() == kText && (x.local() == "p" || x.local() == "h")) {
        if (!first) out += '\n';
        first = false;
        p_depth = x.depth();
      } else if (auto r = x.skip_element(); !r) {
        return r;
      }
      continue;
    }
    if (x.ns() == kText && x.local() == "s") {
      uint64_t n = 1;
      if (auto c = x.attr(kText, "c")) {
        auto [end, ec] = std::from_chars(c->data(), c->data() + c->size(), n);
        if (ec != std::errc() || end != c->data() + c->size()) n = 1;
      }
      out.append(static_cast<size_t>(std::min(n, kMaxSpaces)), ' ');
      if (auto r = x.skip_element(); !r) return r;
    } else if (x.ns() == kText && x.local() == "tab") {
      out += '\t';
      if (auto r = x.skip_element(); !r) return r;
    } else if (x.ns() == kText && x.local() == "line-break") {
      out += '\n';
      if (auto r = x.skip_element(); !r) return r;
    } else if (x.ns() == kOffice && x.local() == "annotation") {
      if (auto r = x.skip_element(); !r) return r;
    } else if (x.ns() == kText && (x.local() == "note" || x.local() == "ruby-text")) {
      if (auto r = x.skip_element(); !r) return r;
    }
    // Spans, links and the like: their text is the paragraph's.
  }
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// One cell just started: its value's text, or nullopt when it holds none.
Result<std::optional<std::string>> cell_value(XmlStream& x) {
  auto type = owned(x.attr(kOffice, "value-type"));
  auto calc_type = owned(x.attr(kCalcExt, "value-type"));
  auto value = owned(x.attr(kOffice, "value"));
  auto date = owned(x.attr(kOffice, "date-value"));
  auto time = owned(x.attr(kOffice, "time-value"));
  auto boolean = owned(x.attr(kOffice, "boolean-value"));
  auto string = owned(x.attr(kOffice, "string-value"));
  std::string paragraphs;
  VPOS_TRY(cell_paragraphs(x, paragraphs));
  using Out = std::optional<std::string>;
  // A formula's error shows its code (#DIV/0!, #N/A, ...) as the cell's text.
  if (calc_type == "error") return Out(std::move(paragraphs));
  if (!type) return Out();
  if (*type == "float" || *type == "percentage" || *type == "currency") {
    if (!value) return fail("a number cell holds no value");
    auto text = decimal_number_text(*value);
    if (!text) return fail("a number cell holds the unreadable value " + *value);
    return Out(std::move(*text));
  }
  if (*type == "date") return Out(date.value_or(""));
  if (*type == "time") return Out(time.value_or(""));
  if (*type == "boolean") {
    if (boolean == "true" || boolean == "1") return Out("true");
    if (boolean == "false" || boolean == "0") return Out("false");
    return fail("a boolean cell holds the unreadable value " + boolean.value_or(""));
  }
  if (string) return Out(std::move(*string));
  return Out(std::move(paragraphs));  // "string" and any newer type
}

// One row just started, at sheet row `row` (0-based); returns how many rows
// it stands for.
Result<uint64_t> read_row(XmlStream& x, SheetGrid& grid, uint64_t row) {
  VPOS_TRY_ASSIGN(auto repeat, repeat_count(x, "number-rows-repeated"));
  struct Value {
    uint64_t col;
    std::string text;
  };
  std::vector<Value> values;
  uint64_t col = 0;
  const size_t depth = x.depth();
  for (;;) {
    VPOS_TRY_ASSIGN(auto e, x.next());
    if (e == Event::Done) return fail("the XML ends inside a row");
    if (e == Event::End && x.depth() < depth) break;
    if (e != Event::Start) continue;
    if (x.ns() != kTable || (x.local() != "table-cell" && x.local() != "covered-table-cell")) {
      VPOS_TRY(x.skip_element());
      continue;
    }
    VPOS_TRY_ASSIGN(auto cols, repeat_count(x, "number-columns-repeated"));
    VPOS_TRY_ASSIGN(auto v, cell_value(x));
    if (v) {
      if (col + cols > kSheetMaxColumns) return fail("a row has more than 16384 cells");
      for (uint64_t k = 0; k < cols; ++k) values.push_back({col + k, *v});
    }
    col = std::min(col + cols, kSheetMaxColumns + 1);  // empty runs only move on
  }
  if (values.empty()) return repeat;
  VPOS_TRY(grid.check_rows(row, row + repeat - 1));
  if (row + repeat > kSheetMaxRows) return fail("the sheet has more than 1048576 rows");
  for (uint64_t k = 0; k < repeat; ++k)
    for (const Value& v : values) VPOS_TRY(grid.add(row + k, v.col, v.text));
  return repeat;
}

// One <table:table> just started.
Result<void> read_table(XmlStream& x, SheetGrid& grid) {
  const size_t depth = x.depth();
  uint64_t row = 0;
  for (;;) {
    VPOS_TRY_ASSIGN(auto e, x.next());
    if (e == Event::Done) return fail("the XML ends inside a sheet");
    if (e == Event::End && x.depth() < depth) return {};
    if (e != Event::Start) continue;
    if (x.ns() == kTable && x.local() == "table-row") {
      VPOS_TRY_ASSIGN(auto n, read_row(x, grid, row));
      row = std::min(row + n, kSheetMaxRows + 1);
    } else if (x.ns() == kTable &&
               (x.local() == "table-header-rows" || x.local() == "table-row-group" || x.local() == "table-rows")) {
      // Groups of rows: their rows are the sheet's, read as they come.
    } else if (auto r = x.skip_element(); !r) {
      return r;
    }
  }
}

}  // namespace

Result<InvoiceRows> read_ods(ZipArchive& zip) {
  auto manifest = zip.read("META-INF/manifest.xml");
  if (!manifest) return wrap("Read invoice workbook", manifest.error());
  if (*manifest && (*manifest)->find("encryption-data") != std::string::npos)
    return fail("Read invoice workbook: the workbook is protected by a password");
  auto source = zip.stream("content.xml");
  if (!source) return wrap("Read invoice workbook", source.error());
  if (!*source) return fail("Read invoice workbook: the file holds no content.xml");
  XmlStream x(std::move(**source));
  DocumentGrids grids;
  for (;;) {
    auto e = x.next();
    if (!e) return wrap("Read invoice workbook", e.error());
    if (*e == Event::Done) break;
    if (*e != Event::Start || x.ns() != kTable || x.local() != "table") continue;
    std::string name(x.attr(kTable, "name").value_or(""));
    if (auto r = read_table(x, grids.next_sheet()); !r) return std::unexpected(sheet_failure(name, r.error()));
    if (auto r = grids.close_sheet(); !r) return std::unexpected(sheet_failure(name, r.error()));
  }
  return grids.rows();
}

}  // namespace vpos

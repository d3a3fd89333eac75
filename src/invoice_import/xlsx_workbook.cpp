// XLSX workbooks: the package's relationships lead to the workbook part,
// whose sheet list gives the order; each worksheet is streamed up to the end
// of its sheetData (or the first row too many), and the shared strings the
// cells name are read last, keeping only those.
//
// Element names are matched by their local name, whatever prefix and
// namespace a writer gives them (strict and transitional OOXML alike); the
// <dimension> a sheet declares is never trusted, the used range comes from
// the cells themselves.
#include <algorithm>
#include <charconv>
#include <unordered_map>

#include <pugixml.hpp>

#include "invoice_import/ooxml.hpp"
#include "invoice_import/sheet_grid.hpp"

namespace vpos {

namespace {

pugi::xml_node child(pugi::xml_node node, std::string_view local) {
  for (pugi::xml_node c : node.children())
    if (ooxml_local_name(c.name()) == local) return c;
  return {};
}

// Column and row, 0-based, of a reference such as "C5"; the row part may be
// missing in a malformed file, and is then taken from the row element.
bool parse_reference(std::string_view ref, uint64_t& col, std::optional<uint64_t>& row) {
  size_t i = 0;
  uint64_t c = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
    c = c * 26 + static_cast<uint64_t>(ref[i] - 'A' + 1);
    if (c > kSheetMaxColumns) return false;
    ++i;
  }
  if (i == 0) return false;
  col = c - 1;
  if (i == ref.size()) return true;
  uint64_t r = 0;
  auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  if (ec != std::errc() || end != ref.data() + ref.size() || r < 1 || r > kSheetMaxRows) return false;
  row = r - 1;
  return true;
}

// The character data of the element just started, its children's included.
Result<void> element_text(XmlStream& x, std::string& out) {
  const size_t depth = x.depth();
  for (;;) {
    VPOS_TRY_ASSIGN(auto e, x.next());
    if (e == XmlStream::Event::Text) out += x.text();
    else if (e == XmlStream::Event::End && x.depth() < depth) return {};
    else if (e == XmlStream::Event::Done) return fail("the XML ends inside an element");
  }
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// One <c> element, just started.
Result<void> read_cell(XmlStream& x, SheetGrid& grid, uint64_t row, uint64_t col) {
  std::string type(x.attr("", "t").value_or("n"));
  std::string value, inline_text;
  bool has_value = false, has_inline = false;
  const size_t depth = x.depth();
  for (;;) {
    VPOS_TRY_ASSIGN(auto e, x.next());
    if (e == XmlStream::Event::End && x.depth() < depth) break;
    if (e == XmlStream::Event::Done) return fail("the XML ends inside a cell");
    if (e != XmlStream::Event::Start) continue;
    if (x.local() == "v") {
      has_value = true;
      if (auto r = element_text(x, value); !r) return r;
    } else if (x.local() == "is") {
      has_inline = true;
      if (auto r = ooxml_rich_text(x, inline_text); !r) return r;
    } else {
      if (auto r = x.skip_element(); !r) return r;  // the formula, extensions
    }
  }
  auto bad = [&](std::string_view what) {
    return fail("cell " + cell_name(row, col) + " holds " + std::string(what) + " that cannot be read");
  };
  if (type == "inlineStr" || (has_inline && !has_value)) {
    if (!has_inline) return {};
    return grid.add(row, col, std::move(inline_text));
  }
  if (!has_value) return {};  // a cell with a style and no value is empty
  if (type == "s") {
    std::string_view digits = trim_ascii(value);
    uint32_t index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || index == SheetGrid::kNoShared)
      return bad("a shared string index");
    return grid.add(row, col, {}, index);
  }
  if (type == "b") {
    std::string_view b = trim_ascii(value);
    if (b == "1" || b == "true") return grid.add(row, col, "true");
    if (b == "0" || b == "false") return grid.add(row, col, "false");
    return bad("a boolean");
  }
  if (type == "n") {
    std::string_view digits = trim_ascii(value);
    if (digits.empty()) return {};
    auto text = decimal_number_text(digits);
    if (!text) return bad("a number");
    return grid.add(row, col, std::move(*text));
  }
  // "str" (a formula's text), "e" (an error code such as #DIV/0!), "d" (an
  // ISO date) and anything newer: the text as stored.
  return grid.add(row, col, std::move(value));
}

// One worksheet, streamed to the end of its sheetData.
Result<void> read_sheet(XmlStream& x, SheetGrid& grid) {
  for (;;) {
    VPOS_TRY_ASSIGN(auto e, x.next());
    if (e == XmlStream::Event::Done) return {};  // no sheetData: an empty sheet
    if (e == XmlStream::Event::Start && x.local() == "sheetData") break;
  }
  const size_t data_depth = x.depth();
  uint64_t row = 0, next_row = 0, next_col = 0;
  for (;;) {
    VPOS_TRY_ASSIGN(auto e, x.next());
    if (e == XmlStream::Event::Done) return fail("the XML ends inside the sheet data");
    if (e == XmlStream::Event::End && x.depth() < data_depth) return {};  // the rest is no cell
    if (e != XmlStream::Event::Start) continue;
    if (x.depth() == data_depth + 1 && x.local() == "row") {
      row = next_row;
      if (auto r = x.attr("", "r")) {
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(r->data(), r->data() + r->size(), n);
        if (ec != std::errc() || end != r->data() + r->size() || n < 1 || n > kSheetMaxRows)
          return fail("a row has the bad number " + std::string(*r));
        row = n - 1;
      }
      next_row = row + 1;
      next_col = 0;
      continue;
    }
    if (x.depth() == data_depth + 2 && x.local() == "c") {
      uint64_t col = next_col;
      std::optional<uint64_t> at_row;
      if (auto ref = x.attr("", "r")) {
        if (!parse_reference(*ref, col, at_row)) return fail("a cell has the bad reference " + std::string(*ref));
      } else if (col >= kSheetMaxColumns) {
        return fail("a row has more than 16384 cells");
      }
      next_col = col + 1;
      if (auto r = read_cell(x, grid, at_row.value_or(row), col); !r) return r;
      continue;
    }
    if (auto r = x.skip_element(); !r) return r;
  }
}

// The shared strings at the given indices (sorted, unique): the part is
// streamed only as far as the last of them.
Result<SharedStrings> read_shared_strings(ZipArchive& zip, const std::string& part,
                                          const std::vector<uint32_t>& wanted) {
  SharedStrings out;
  if (wanted.empty()) return out;
  VPOS_TRY_ASSIGN(auto source, zip.stream(part));
  if (!source) return fail("the workbook has no shared strings, yet its cells name them");
  XmlStream x(std::move(*source));
  uint32_t index = 0;
  size_t next_wanted = 0;
  while (next_wanted < wanted.size()) {
    VPOS_TRY_ASSIGN(auto e, x.next());
    if (e == XmlStream::Event::Done) break;
    if (e != XmlStream::Event::Start || x.depth() != 2) continue;
    if (x.local() != "si") {
      VPOS_TRY(x.skip_element());
      continue;
    }
    if (index == wanted[next_wanted]) {
      std::string text;
      VPOS_TRY(ooxml_rich_text(x, text));
      out.emplace(index, std::move(text));
      ++next_wanted;
    } else if (auto r = x.skip_element(); !r) {
      return std::unexpected(r.error());
    }
    ++index;
  }
  if (next_wanted < wanted.size())
    return fail("a cell names shared string " + std::to_string(wanted[next_wanted]) +
                ", which the workbook does not hold");
  return out;
}

}  // namespace

Result<void> ooxml_rich_text(XmlStream& x, std::string& out) {
  const size_t depth = x.depth();
  size_t t_depth = 0;  // depth of the open <t>, 0 when none is open
  for (;;) {
    VPOS_TRY_ASSIGN(auto e, x.next());
    switch (e) {
      case XmlStream::Event::Start:
        if (t_depth) {
          if (auto r = x.skip_element(); !r) return r;
        } else if (x.local() == "t") {
          t_depth = x.depth();
        } else if (x.local() == "rPh" || x.local() == "rPr" || x.local() == "phoneticPr") {
          // Phonetic guides and run formatting are no part of the text.
          if (auto r = x.skip_element(); !r) return r;
        }
        break;
      case XmlStream::Event::End:
        if (x.depth() < depth) return {};
        if (t_depth && x.depth() < t_depth) t_depth = 0;
        break;
      case XmlStream::Event::Text:
        if (t_depth) out += x.text();
        break;
      case XmlStream::Event::Done: return fail("the XML ends inside a text");
    }
  }
}

Result<InvoiceRows> read_xlsx(ZipArchive& zip) {
  auto workbook_error = [](const Error& e) { return wrap("Read invoice workbook", e); };
  // The package's main part; xl/workbook.xml when the package names none.
  auto main_part = package_main_part(zip, "xl/workbook.xml");
  if (!main_part) return workbook_error(main_part.error());
  const std::string& workbook = *main_part;
  // A name in lower case is taken at its word, and this content is not XLSX.
  if (workbook.ends_with(".bin") || zip.has("xl/workbook.bin"))
    return fail("Read invoice workbook: the workbook is in the binary XLSB format, not XLSX");
  auto text = zip.read(workbook);
  if (!text) return workbook_error(text.error());
  if (!*text) return fail("Read invoice workbook: the file holds no workbook part");
  pugi::xml_document doc;
  if (auto r = doc.load_buffer((*text)->data(), (*text)->size(), pugi::parse_default); !r)
    return fail("Read invoice workbook: the workbook part is not well-formed XML: " + std::string(r.description()));
  std::vector<PackageSheet> sheets;
  for (pugi::xml_node s : child(doc.document_element(), "sheets").children())
    if (ooxml_local_name(s.name()) == "sheet")
      sheets.push_back({std::string(ooxml_attribute(s, "name")), std::string(ooxml_attribute(s, "id", true))});
  return read_package_sheets(
      zip, workbook, sheets,
      [](XmlStream::Source part, SheetGrid& grid) {
        XmlStream x(std::move(part));
        return read_sheet(x, grid);
      },
      [&](const std::string& part, const std::vector<uint32_t>& wanted) {
        return read_shared_strings(zip, part, wanted);
      });
}

}  // namespace vpos

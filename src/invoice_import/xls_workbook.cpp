// XLS workbooks: BIFF8 (Excel 97 to 2003) in the compound file's
// "Workbook" stream, or BIFF5 (Excel 5 and 95) in its "Book" stream.
//
// The stream is a run of records. The workbook globals come first, from a
// BOF record to its EOF: the sheet list (BOUNDSHEET, each with the offset
// of its sheet's own BOF), the shared strings (SST, continued in CONTINUE
// records) and the code page of 8-bit texts (BIFF5). Each sheet is then a
// substream of cell records; a chart embedded in a sheet is a substream
// nested inside it and holds no cells of the sheet.
//
// Cell texts: a number (NUMBER, RK, MULRK) as the other formats give it; a
// formula by its cached result, a text result coming in the STRING record
// that follows it; booleans and errors (BOOLERR) as "true"/"false" and the
// error code. A date is a number in a date style, and its text is the
// serial day number as stored, in the workbook's own date system, so the
// styles are not read. BLANK and MULBLANK cells hold no value and leave the
// used range alone.
//
// Bounds: the stream is no larger than the file; sheets are walked once
// each and together never further than the stream is long (two sheets
// naming the same offset fail), cells go through the same row limit and
// cell budget as the other formats, and only the shared strings the cells
// name are decoded, after the sheets.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "invoice_import/binary_cells.hpp"
#include "invoice_import/compound_file.hpp"
#include "invoice_import/sheet_grid.hpp"

namespace vpos {

namespace {

enum : uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kCodePage = 0x0042,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kRString = 0x00D6,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kArray = 0x0221,
  kTable = 0x0236,
  kRk = 0x027E,
  kSharedFormula = 0x04BC,
  kBof = 0x0809,
};

constexpr uint16_t kWorksheetBof = 0x0010;

uint16_t u16(std::string_view s, size_t at) { return le16(reinterpret_cast<const unsigned char*>(s.data() + at)); }
uint32_t u32(std::string_view s, size_t at) { return le32(reinterpret_cast<const unsigned char*>(s.data() + at)); }

// One record and the CONTINUE records that follow it.
struct Record {
  uint16_t type = 0;
  std::vector<std::string_view> parts;
  std::string_view data() const { return parts.front(); }
};

class Records {
 public:
  Records(std::string_view stream, size_t at) : s_(stream), at_(at) {}
  size_t offset() const { return at_; }

  // False at the end of the stream.
  Result<bool> next(Record& r) {
    if (at_ + 4 > s_.size()) return false;
    r.parts.clear();
    r.type = u16(s_, at_);
    for (;;) {
      const size_t len = u16(s_, at_ + 2);
      if (at_ + 4 + len > s_.size()) return fail("a record runs past the end of the workbook stream");
      r.parts.push_back(s_.substr(at_ + 4, len));
      at_ += 4 + len;
      if (at_ + 4 > s_.size() || u16(s_, at_) != kContinue) return true;
    }
  }

 private:
  std::string_view s_;
  size_t at_;
};

// Reads across a record and its continuations, as SST and long texts need.
class Pieces {
 public:
  Pieces(const std::vector<std::string_view>& parts, size_t skip) : parts_(parts), pos_(skip) {}

  bool at_end() {
    while (i_ < parts_.size() && pos_ >= parts_[i_].size()) {
      if (i_ + 1 == parts_.size()) return true;
      ++i_;
      pos_ = 0;
    }
    return i_ >= parts_.size();
  }

  bool bytes(size_t n, std::string* out) {
    while (n > 0) {
      if (at_end()) return false;
      size_t k = std::min(n, parts_[i_].size() - pos_);
      if (out) out->append(parts_[i_].substr(pos_, k));
      pos_ += k;
      n -= k;
    }
    return true;
  }

  template <class T>
  bool number(T& v) {
    std::string b;
    if (!bytes(sizeof(T), &b)) return false;
    v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<uint8_t>(b[i])) << (8 * i);
    return true;
  }

  // cch characters, one or two bytes each as wide says; where the
  // characters go on in a CONTINUE record, its first byte gives the width
  // anew. out may be null to skip them.
  bool chars(uint32_t cch, bool wide, std::string* out) {
    char16_t pending = 0;
    while (cch > 0) {
      if (i_ < parts_.size() && pos_ >= parts_[i_].size()) {
        if (++i_ >= parts_.size() || parts_[i_].empty()) return false;
        wide = parts_[i_][0] & 1;
        pos_ = 1;
        continue;
      }
      if (i_ >= parts_.size()) return false;
      const size_t width = wide ? 2 : 1;
      const size_t n = std::min<size_t>(cch, (parts_[i_].size() - pos_) / width);
      if (n == 0) return false;  // half a character before the record ends
      const auto* p = reinterpret_cast<const unsigned char*>(parts_[i_].data() + pos_);
      if (out && wide) append_utf16le(*out, p, n, pending);
      if (out && !wide)
        for (size_t k = 0; k < n; ++k) append_utf8(*out, p[k]);
      pos_ += n * width;
      cch -= static_cast<uint32_t>(n);
    }
    if (out) finish_utf16(*out, pending);
    return true;
  }

 private:
  const std::vector<std::string_view>& parts_;
  size_t i_ = 0, pos_;
};

// The iconv name of a Windows code page of 8-bit texts (BIFF5).
std::optional<std::string> codepage_name(uint16_t cp) {
  if (cp == 367) return "ASCII";
  if (cp == 1200) return "UTF-16LE";
  if (cp == 10000 || cp == 32768) return "MACINTOSH";
  if (cp == 32769) return "CP1252";
  if ((cp >= 1250 && cp <= 1258) || cp == 874 || cp == 932 || cp == 936 || cp == 949 || cp == 950 ||
      (cp >= 437 && cp <= 869))
    return "CP" + std::to_string(cp);
  return std::nullopt;
}

struct IconvClose {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

class Workbook {
 public:
  explicit Workbook(std::string_view stream) : s_(stream) {}

  Result<InvoiceRows> read() {
    if (auto r = globals(); !r) return wrap("Read invoice workbook", r.error());
    DocumentGrids grids;
    uint64_t walked = 0;
    for (const Bound& b : bound_) {
      auto name = sheet_name(b);
      if (!name) return wrap("Read invoice workbook", name.error());
      SheetGrid& grid = grids.next_sheet();
      // Only worksheets hold cells; charts, macro and module sheets none.
      if (b.type != 0) continue;
      if (auto r = read_sheet(b.offset, grid, walked); !r) return std::unexpected(sheet_failure(*name, r.error()));
      if (auto r = grids.close_sheet(); !r) return std::unexpected(sheet_failure(*name, r.error()));
    }
    auto strings = shared_strings(grids.shared_indices());
    if (!strings) return fail("Read invoice sheet: " + strings.error().message);
    return grids.rows(&*strings);
  }

 private:
  struct Bound {
    uint32_t offset;
    uint8_t type;
    std::string_view raw_name;  // as stored, decoded once the code page is known
  };

  Result<void> globals() {
    Records records(s_, 0);
    Record r;
    VPOS_TRY_ASSIGN(auto first, records.next(r));
    if (!first || r.type != kBof || r.data().size() < 4)
      return fail("the workbook stream does not start with a BOF record");
    const uint16_t version = u16(r.data(), 0);
    if (version == 0x0600) biff8_ = true;
    else if (version == 0x0500) biff8_ = false;
    else return fail("the workbook is in an Excel format older than Excel 5, which cannot be read");
    for (;;) {
      VPOS_TRY_ASSIGN(auto more, records.next(r));
      if (!more || r.type == kEof) break;
      const std::string_view d = r.data();
      switch (r.type) {
        case kFilePass: return fail("the workbook is protected by a password");
        case kCodePage:
          if (d.size() >= 2) codepage_ = u16(d, 0);
          break;
        case kBoundSheet:
          if (d.size() < 7) return fail("a sheet entry is damaged");
          bound_.push_back({u32(d, 0), static_cast<uint8_t>(d[5]), d.substr(6)});
          break;
        case kSst:
          if (biff8_) sst_ = r.parts;
          break;
        default: break;
      }
    }
    return {};
  }

  Result<std::string> byte_text(std::string_view bytes) {
    if (!converter_) {
      auto name = codepage_name(codepage_);
      iconv_t cd = name ? iconv_open("UTF-8", name->c_str()) : reinterpret_cast<iconv_t>(-1);
      if (cd == reinterpret_cast<iconv_t>(-1))
        return fail("the workbook's texts are in code page " + std::to_string(codepage_) + ", which cannot be read");
      converter_.reset(cd);
    }
    iconv_t cd = static_cast<iconv_t>(converter_.get());
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char buf[1024];
    while (in_left > 0) {
      char* o = buf;
      size_t o_left = sizeof buf;
      size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
      out.append(buf, static_cast<size_t>(o - buf));
      if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
        // A byte the code page does not define, or a sequence cut short.
        append_utf8(out, 0xFFFD);
        ++in;
        --in_left;
      }
    }
    return out;
  }

  // A text as BIFF8 (count, flags, characters) or BIFF5 (count, bytes in
  // the code page) stores it, the count being count_bytes wide.
  Result<std::string> text(Pieces& p, size_t count_bytes) {
    uint32_t cch = 0;
    if (count_bytes == 1) {
      uint8_t c;
      if (!p.number(c)) return fail("a text is cut short");
      cch = c;
    } else {
      uint16_t c;
      if (!p.number(c)) return fail("a text is cut short");
      cch = c;
    }
    if (!biff8_) {
      std::string raw;
      if (!p.bytes(cch, &raw)) return fail("a text is cut short");
      return byte_text(raw);
    }
    uint8_t flags;
    std::string out;
    if (!p.number(flags) || !p.chars(cch, flags & 1, &out)) return fail("a text is cut short");
    return out;
  }

  Result<std::string> sheet_name(const Bound& b) {
    std::vector<std::string_view> parts{b.raw_name};
    Pieces p(parts, 0);
    return text(p, 1);
  }

  Result<void> read_sheet(uint32_t offset, SheetGrid& grid, uint64_t& walked) {
    if (offset >= s_.size()) return fail("the workbook names sheet data past the end of its stream");
    Records records(s_, offset);
    Record r;
    VPOS_TRY_ASSIGN(auto first, records.next(r));
    if (!first || r.type != kBof || r.data().size() < 4)
      return fail("the sheet's data does not start where the workbook says");
    if (u16(r.data(), 2) != kWorksheetBof) return {};  // a chart or macro sheet
    int depth = 1;
    std::optional<std::pair<uint16_t, uint16_t>> formula_text;  // a formula whose text result comes next
    for (;;) {
      const size_t before = records.offset();
      VPOS_TRY_ASSIGN(auto more, records.next(r));
      if (!more) return {};
      walked += records.offset() - before;
      if (walked > s_.size()) return fail("the workbook's sheets overlap");
      if (r.type == kBof) {
        ++depth;
        continue;
      }
      if (r.type == kEof) {
        if (--depth == 0) return {};
        continue;
      }
      if (depth > 1) continue;
      if (r.type != kString && r.type != kSharedFormula && r.type != kArray && r.type != kTable) formula_text.reset();
      if (auto c = cell(r, grid, formula_text); !c) return c;
    }
  }

  Result<void> cell(const Record& r, SheetGrid& grid, std::optional<std::pair<uint16_t, uint16_t>>& formula_text) {
    const std::string_view d = r.data();
    auto need = [&](size_t n) -> Result<void> {
      if (d.size() < n) return fail("a cell record is cut short");
      return {};
    };
    auto row = [&] { return u16(d, 0); };
    auto col = [&] { return u16(d, 2); };
    auto bad = [&](uint64_t rw, uint64_t cl, std::string_view what) {
      return fail("cell " + cell_name(rw, cl) + " holds " + std::string(what) + " that cannot be read");
    };
    auto number = [&](uint64_t rw, uint64_t cl, double v) -> Result<void> {
      if (!std::isfinite(v)) return bad(rw, cl, "a number");
      return grid.add(rw, cl, number_text(v));
    };
    switch (r.type) {
      case kNumber:
        if (auto n = need(14); !n) return n;
        return number(row(), col(), le_double(reinterpret_cast<const unsigned char*>(d.data() + 6)));
      case kRk:
        if (auto n = need(10); !n) return n;
        return number(row(), col(), rk_value(u32(d, 6)));
      case kMulRk: {
        if (d.size() < 6 || (d.size() - 6) % 6 != 0) return fail("a cell record is cut short");
        const size_t count = (d.size() - 6) / 6;
        for (size_t i = 0; i < count; ++i)
          if (auto a = number(row(), uint64_t(col()) + i, rk_value(u32(d, 4 + 6 * i + 2))); !a) return a;
        return {};
      }
      case kLabelSst: {
        if (auto n = need(10); !n) return n;
        const uint32_t index = u32(d, 6);
        if (index == SheetGrid::kNoShared) return bad(row(), col(), "a shared string index");
        return grid.add(row(), col(), {}, index);
      }
      case kLabel:
      case kRString: {
        if (auto n = need(6); !n) return n;
        Pieces p(r.parts, 6);
        auto t = text(p, 2);
        if (!t) return bad(row(), col(), "a text");
        return grid.add(row(), col(), std::move(*t));
      }
      case kBoolErr: {
        if (auto n = need(8); !n) return n;
        const uint8_t value = static_cast<uint8_t>(d[6]);
        if (d[7] == 0) return grid.add(row(), col(), value ? "true" : "false");
        auto e = error_code_text(value);
        if (!e) return bad(row(), col(), "an error code");
        return grid.add(row(), col(), *e);
      }
      case kFormula: {
        if (auto n = need(20); !n) return n;
        if (u16(d, 12) != 0xFFFF)
          return number(row(), col(), le_double(reinterpret_cast<const unsigned char*>(d.data() + 6)));
        const uint8_t kind = static_cast<uint8_t>(d[6]), value = static_cast<uint8_t>(d[8]);
        switch (kind) {
          case 0: formula_text = {row(), col()}; return {};
          case 1: return grid.add(row(), col(), value ? "true" : "false");
          case 2: {
            auto e = error_code_text(value);
            if (!e) return bad(row(), col(), "an error code");
            return grid.add(row(), col(), *e);
          }
          case 3: return grid.add(row(), col(), "");
          default: return bad(row(), col(), "a formula result");
        }
      }
      case kString: {
        if (!formula_text) return {};  // no formula waits for it
        auto [rw, cl] = *formula_text;
        formula_text.reset();
        Pieces p(r.parts, 0);
        auto t = text(p, 2);
        if (!t) return bad(rw, cl, "a formula's text");
        return grid.add(rw, cl, std::move(*t));
      }
      default: return {};
    }
  }

  // The shared strings at the given indices (sorted, unique), decoded as
  // far as the last of them.
  Result<SharedStrings> shared_strings(const std::vector<uint32_t>& wanted) {
    SharedStrings out;
    if (wanted.empty()) return out;
    auto missing = [&](size_t next) {
      return fail("a cell names shared string " + std::to_string(wanted[next]) + ", which the workbook does not hold");
    };
    if (sst_.empty()) return missing(0);
    Pieces p(sst_, 8);  // after the counts of references and strings
    size_t next = 0;
    for (uint32_t index = 0; next < wanted.size(); ++index) {
      if (p.at_end()) return missing(next);
      uint16_t cch;
      uint8_t flags;
      uint16_t runs = 0;
      uint32_t ext = 0;
      if (!p.number(cch) || !p.number(flags) || ((flags & 8) && !p.number(runs)) || ((flags & 4) && !p.number(ext)))
        return fail("the shared strings are damaged");
      const bool keep = index == wanted[next];
      std::string text;
      if (!p.chars(cch, flags & 1, keep ? &text : nullptr) || !p.bytes(4 * size_t(runs), nullptr) ||
          !p.bytes(ext, nullptr))
        return fail("the shared strings are damaged");
      if (keep) {
        out.emplace(index, std::move(text));
        ++next;
      }
    }
    return out;
  }

  std::string_view s_;
  bool biff8_ = true;
  uint16_t codepage_ = 1252;
  std::vector<Bound> bound_;
  std::vector<std::string_view> sst_;
  std::unique_ptr<void, IconvClose> converter_;
};

}  // namespace

Result<InvoiceRows> read_xls_workbook(std::string_view bytes) {
  // Excel 97 and later write "Workbook"; Excel 5 and 95 wrote "Book".
  auto stream = compound_file_stream(bytes, {"Workbook", "Book"});
  if (!stream) return wrap("Read invoice workbook", stream.error());
  if (!*stream) return fail("Read invoice workbook: the file holds no workbook stream");
  Workbook book(**stream);
  return book.read();
}

}  // namespace vpos

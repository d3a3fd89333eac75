#include "printer/receipt_encoder.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "printer/receipt_text.hpp"

namespace vpos {

namespace {

constexpr size_t kMargin = 2;
constexpr size_t kDotsPerColumn = 12;
constexpr uint32_t kMaxLogoWidth = 384;
constexpr uint32_t kMaxLogoHeight = 160;
constexpr size_t kMaxLogoBase64 = 10240;
constexpr uint32_t kMaxTextRasterHeight = 96;

struct Cell {
  std::u32string text;
  size_t x;
  size_t width;
  uint8_t align;
  bool ellipsis;
};

class Encoder {
 public:
  Encoder(const ReceiptData& data, const std::vector<CheckedRaster>* rasters)
      : columns_(receipt_columns(data.paper_mm)),
        w_(columns_ - 4),
        rasters_(rasters),
        windows_1256_(data.codepage.has_value()),
        rtl_(data.rtl) {}

  size_t columns() const { return columns_; }
  size_t content_width() const { return w_; }
  std::vector<uint8_t>& bytes() { return out_; }
  std::vector<ReceiptTextRow>& rows() { return rows_; }

  void raw(std::initializer_list<uint8_t> b) { out_.insert(out_.end(), b); }

  void set_align(uint8_t a) {
    raw({0x1B, 0x61, a});
    align_ = a;
  }
  void set_double_size(bool on) {
    raw({0x1D, 0x21, static_cast<uint8_t>(on ? 0x11 : 0x00)});
    double_size_ = on;
  }
  void set_bold(bool on) {
    raw({0x1B, 0x45, static_cast<uint8_t>(on ? 0x01 : 0x00)});
    bold_ = on;
  }

  void raster(uint32_t width, uint32_t height, std::span<const uint8_t> bits) {
    const uint32_t xb = width / 8;
    raw({0x1D, 0x76, 0x30, 0x00, static_cast<uint8_t>(xb & 0xFF), static_cast<uint8_t>(xb >> 8 & 0xFF),
         static_cast<uint8_t>(height & 0xFF), static_cast<uint8_t>(height >> 8 & 0xFF)});
    out_.insert(out_.end(), bits.begin(), bits.end());
  }

  void write_line(std::u32string_view text) {
    auto b = encode_receipt_line(text, windows_1256_);
    out_.insert(out_.end(), b.begin(), b.end());
    out_.push_back(0x0A);
  }

  std::u32string visual(std::u32string_view t) const { return rtl_ ? reorder_rtl_text(t) : std::u32string(t); }

  void emit(std::vector<Cell> cells, std::u32string_view printed) {
    ReceiptTextRow row{.cells = {}, .bold = bold_, .double_size = double_size_, .rule = false};
    for (auto& c : cells)
      row.cells.push_back(ReceiptTextCell{.text = u32_to_utf8(c.text),
                                          .x = static_cast<uint32_t>(c.x + kMargin),
                                          .width = static_cast<uint32_t>(c.width),
                                          .align = c.align,
                                          .ellipsis = c.ellipsis});
    const size_t k = rows_.size();
    rows_.push_back(std::move(row));
    if (rasters_ && k < rasters_->size()) {
      const CheckedRaster& r = (*rasters_)[k];
      raw({0x1B, 0x61, 0x00});
      raster(r.width, r.height, r.bits);
      return;
    }
    std::u32string line(double_size_ ? 1 : 2, U' ');
    line += printed;
    write_line(line);
  }

  void text_line(std::u32string_view raw_text) {
    std::u32string t = normalize_receipt_text(raw_text);
    std::u32string printed = visual(fit_receipt_text(t, double_size_ ? w_ / 2 : w_));
    emit({Cell{t, 0, w_, align_, true}}, printed);
  }

  void rule() {
    text_line(std::u32string(w_, U'-'));
    rows_.back().rule = true;
  }

  void two_column(std::u32string_view label, std::u32string_view value) {
    std::u32string l = normalize_receipt_text(label);
    std::u32string v = normalize_receipt_text(value);
    const size_t d = std::min(w_ >= 2 ? w_ - 2 : 0, v.size());
    const size_t f = w_ >= d + 2 ? w_ - d - 2 : 0;
    std::u32string lc = cut_receipt_text(l, f);
    std::u32string vc = cut_receipt_text(v, d);
    const size_t used = lc.size() + vc.size();
    std::u32string gap(w_ > used ? w_ - used : 0, U' ');
    if (!rtl_) {
      emit({Cell{l, 0, f, 0, true}, Cell{v, w_ - d, d, 2, false}}, lc + gap + vc);
    } else {
      emit({Cell{v, 0, d, 0, false}, Cell{l, d + 2, f, 2, true}}, visual(vc) + gap + visual(lc));
    }
  }

  void three_column(std::u32string_view title, std::u32string_view quantity, std::u32string_view amount) {
    std::u32string q = trim(quantity);
    while (!q.empty() && q.back() == U'x') q.pop_back();
    q = normalize_receipt_text(trim(q));
    std::u32string t = normalize_receipt_text(title);
    std::u32string a = normalize_receipt_text(amount);

    const size_t h = std::min(w_ >= 6 ? w_ - 6 : 0, std::max<size_t>(a.size(), 8));
    size_t l = w_ >= h + 5 ? w_ - h - 5 : 0;
    if (l == 0) l = 1;
    l = std::min(l, std::max<size_t>(q.size(), 6));
    const size_t m = h + l + 4;
    const size_t o = m < w_ ? w_ - m : 1;

    std::vector<Cell> cells;
    if (!rtl_) {
      cells = {Cell{t, 0, o, 0, true}, Cell{q, o + 2, l, 1, false}, Cell{a, w_ - h, h, 2, false}};
    } else {
      cells = {Cell{a, 0, h, 0, false}, Cell{q, h + 2, l, 1, false}, Cell{t, m, o, 2, true}};
    }
    std::u32string line(w_, U' ');
    for (const Cell& c : cells) {
      std::u32string shown = visual(c.ellipsis ? fit_receipt_text(c.text, c.width) : cut_receipt_text(c.text, c.width));
      const size_t spare = c.width > shown.size() ? c.width - shown.size() : 0;
      const size_t offset = c.align == 2 ? spare : c.align == 1 ? spare / 2 : 0;
      for (size_t i = 0; i < shown.size(); ++i) {
        const size_t col = c.x + offset + i;
        if (col < w_) line[col] = shown[i];
      }
    }
    emit(std::move(cells), line);
  }

 private:
  static std::u32string trim(std::u32string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_unicode_whitespace(s[b])) ++b;
    while (e > b && is_unicode_whitespace(s[e - 1])) --e;
    return std::u32string(s.substr(b, e - b));
  }

  size_t columns_;
  size_t w_;
  const std::vector<CheckedRaster>* rasters_;
  bool windows_1256_;
  bool rtl_;
  bool bold_ = false;
  bool double_size_ = false;
  uint8_t align_ = 0;
  std::vector<uint8_t> out_;
  std::vector<ReceiptTextRow> rows_;
};

// Packs the name's words into lines of at most n characters, breaking a word
// longer than a line every n characters.
std::vector<std::u32string> pack_store_name(std::u32string_view name, size_t n) {
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t c : name) {
    if (is_unicode_whitespace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));

  std::vector<std::u32string> lines;
  std::u32string line;
  for (const auto& w : words) {
    if (!line.empty()) {
      if (line.size() + 1 + w.size() > n) {
        lines.push_back(std::move(line));
        line.clear();
      } else {
        line.push_back(U' ');
      }
    }
    for (char32_t c : w) {
      if (line.size() >= n) {
        lines.push_back(std::move(line));
        line.clear();
      }
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  if (lines.empty()) lines.emplace_back();
  return lines;
}

// The logo's raster after the size checks and the scaling to the printable
// width, or nothing when the logo breaks a limit (it is then left out).
std::optional<CheckedRaster> prepare_logo(const ReceiptLogo& logo, size_t columns, size_t w) {
  if (logo.width % 8 != 0 || logo.width < 1 || logo.width > kMaxLogoWidth || logo.width > columns * kDotsPerColumn)
    return std::nullopt;
  if (logo.height < 1 || logo.height > kMaxLogoHeight) return std::nullopt;
  if (logo.data_base64.size() > kMaxLogoBase64) return std::nullopt;
  auto bits = decode_base64_strict(logo.data_base64);
  if (!bits || bits->size() != static_cast<size_t>(logo.height) * logo.width / 8) return std::nullopt;

  const uint32_t target = static_cast<uint32_t>(w * kDotsPerColumn);
  if (logo.width <= target) return CheckedRaster{logo.width, logo.height, std::move(*bits)};

  // Nearest neighbour: destination dot (i, j) takes source dot
  // (i * height / hn, j * width / target).
  const uint32_t hn = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{target} * logo.height / logo.width));
  const uint32_t src_stride = logo.width / 8, dst_stride = target / 8;
  std::vector<uint8_t> out(static_cast<size_t>(dst_stride) * hn, 0);
  for (uint32_t i = 0; i < hn; ++i) {
    const uint32_t si = static_cast<uint32_t>(uint64_t{i} * logo.height / hn);
    for (uint32_t j = 0; j < target; ++j) {
      const uint32_t sj = static_cast<uint32_t>(uint64_t{j} * logo.width / target);
      const bool black = (*bits)[size_t{si} * src_stride + sj / 8] >> (7 - sj % 8) & 1;
      if (black) out[size_t{i} * dst_stride + j / 8] |= static_cast<uint8_t>(0x80 >> (j % 8));
    }
  }
  return CheckedRaster{target, hn, std::move(out)};
}

}  // namespace

size_t receipt_columns(uint16_t paper_mm) { return paper_mm == 58 ? 32 : 48; }

EncodedReceipt encode_receipt(const ReceiptData& d, const std::vector<CheckedRaster>* rasters) {
  Encoder e(d, rasters);
  const ReceiptLabels& lb = d.labels;
  auto u = [](std::string_view s) { return utf8_to_u32(s); };
  auto money = [](int64_t m) { return utf8_to_u32(format_minor_units(m)); };

  e.raw({0x1B, 0x40});
  if (d.codepage) e.raw({0x1B, 0x74, *d.codepage});
  bool kick = d.kick_drawer.value_or(std::any_of(d.payments.begin(), d.payments.end(), [](const ReceiptPayment& p) {
    return is_cash_payment_text(p.method_text);
  }));
  if (kick) e.raw({0x1B, 0x70, 0x00, 0x19, 0xFA});

  if (d.store_logo) {
    if (auto logo = prepare_logo(*d.store_logo, e.columns(), e.content_width())) {
      e.set_align(1);
      e.raster(logo->width, logo->height, logo->bits);
      e.bytes().push_back(0x0A);
    }
  }

  e.set_align(1);
  e.set_double_size(true);
  e.set_bold(true);
  for (const auto& line : pack_store_name(u(d.store_name), e.content_width() / 2)) e.text_line(line);
  e.set_bold(false);
  e.set_double_size(false);

  if (d.store_address && !d.store_address->empty()) e.text_line(u(*d.store_address));
  if (d.tax_id && !d.tax_id->empty()) e.text_line(u(lb.tax_id + ": " + *d.tax_id));

  e.set_align(0);
  e.rule();
  const bool report = d.report_title && !d.report_title->empty();
  if (report) {
    e.set_align(1);
    e.set_bold(true);
    e.text_line(u(*d.report_title));
    e.set_bold(false);
    e.set_align(0);
  } else {
    e.two_column(u(lb.receipt), u("#" + std::to_string(d.receipt_no)));
  }
  e.two_column(u(lb.cashier), u(d.cashier));
  e.two_column(U"", u(d.created_at));

  e.rule();
  if (!report) {
    e.set_bold(true);
    e.three_column(u(lb.item), u(lb.quantity), u(lb.amount));
    e.set_bold(false);
  }
  for (const auto& item : d.items) e.three_column(u(item.title), u(item.qty_text), money(item.line_total_minor));
  e.rule();

  if (d.discount_minor > 0 || d.show_payment_details || d.tax_minor != 0) {
    e.two_column(u(lb.subtotal), money(d.subtotal_minor));
    if (d.discount_minor > 0) e.two_column(u(lb.discount), U"-" + money(d.discount_minor));
  }
  if (d.tax_minor != 0 || d.show_payment_details) e.two_column(u(lb.tax), money(d.tax_minor));
  e.set_bold(true);
  e.two_column(u(lb.total), money(d.total_minor));
  e.set_bold(false);

  if (d.show_payment_details) {
    for (const auto& p : d.payments) e.two_column(u(p.method_text), money(p.amount_minor));
    if (d.change_minor > 0) e.two_column(u(lb.change), money(d.change_minor));
  }

  if (d.footer_note && !d.footer_note->empty()) {
    e.rule();
    e.set_align(1);
    e.text_line(u(*d.footer_note));
  } else {
    e.set_align(1);
  }
  e.raw({0x1B, 0x64, 0x02});

  return EncodedReceipt{std::move(e.bytes()), std::move(e.rows()), e.content_width(), e.columns()};
}

ReceiptPrintPlan build_receipt_print_plan(const ReceiptData& data) {
  EncodedReceipt enc = encode_receipt(data, nullptr);
  return ReceiptPrintPlan{static_cast<uint32_t>(enc.columns * kDotsPerColumn), std::move(enc.rows)};
}

std::optional<CheckedRaster> validate_text_raster(const ReceiptLogo& r, uint32_t plan_width) {
  if (r.width != plan_width || (plan_width != 384 && plan_width != 576)) return std::nullopt;
  if (r.height < 1 || r.height > kMaxTextRasterHeight) return std::nullopt;
  const size_t max_b64 = (size_t{plan_width} / 8 * kMaxTextRasterHeight + 2) / 3 * 4;
  if (r.data_base64.size() > max_b64) return std::nullopt;
  auto bits = decode_base64_strict(r.data_base64);
  if (!bits || bits->size() != size_t{r.height} * r.width / 8) return std::nullopt;
  return CheckedRaster{r.width, r.height, std::move(*bits)};
}

json receipt_print_plan_json(const ReceiptPrintPlan& plan) {
  json rows = json::array();
  for (const auto& row : plan.rows) {
    json cells = json::array();
    for (const auto& c : row.cells)
      cells.push_back({{"text", c.text}, {"x", c.x}, {"width", c.width}, {"align", c.align}, {"ellipsis", c.ellipsis}});
    rows.push_back(
        {{"cells", std::move(cells)}, {"bold", row.bold}, {"double_size", row.double_size}, {"rule", row.rule}});
  }
  return json{{"width", plan.width}, {"rows", std::move(rows)}};
}

}  // namespace vpos

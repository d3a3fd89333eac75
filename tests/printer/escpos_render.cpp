/*
 * Draws receipts as pixels in two separate ways. For a printer byte stream, parse_escpos turns the
 * bytes into elements and render_escpos_png passes them to walk twice, first to measure the height
 * and then to draw on a surface of that size. For a receipt plan, draw_text_rasters lays out each
 * row with Pango and packs it into a one-bit bitmap. Both paths draw through cairo, but they share
 * no state.
 */
#include "printer/escpos_render.hpp"

#include <cairo.h>
#include <iconv.h>
#include <pango/pangocairo.h>

#include <algorithm>

namespace vpos::testing_receipts {

// Strict on purpose of use: an unknown, truncated or misplaced command ends the parse with its
// byte offset instead of being skipped. Commands are accepted only between text lines, never
// inside one.
Result<std::vector<EscPosElement>> parse_escpos(const std::vector<uint8_t>& b) {
  using K = EscPosElement::Kind;
  std::vector<EscPosElement> out;
  size_t i = 0;
  // Tells whether n bytes remain from i. Every operand read below depends on it having been
  // checked first.
  auto need = [&](size_t n) { return i + n <= b.size(); };
  auto bad = [&](const char* what) { return fail(std::string(what) + " at offset " + std::to_string(i)); };
  std::string text;
  bool in_text = false;
  while (i < b.size()) {
    uint8_t c = b[i];
    if (c == 0x0A) {
      // A line feed with no text before it still adds an empty text element, which later takes up
      // one blank line.
      out.push_back(EscPosElement{.kind = K::text, .text = text});
      text.clear();
      in_text = false;
      ++i;
      continue;
    }
    // Bytes from 0x80 up count as text here; they are decoded later, once the code page state is
    // known.
    if (c >= 0x20 && c != 0x7F) {
      text.push_back(static_cast<char>(c));
      in_text = true;
      ++i;
      continue;
    }
    if (in_text) return bad("command inside a text line");
    if (c == 0x1B && need(2)) {
      uint8_t op = b[i + 1];
      if (op == 0x40) {
        out.push_back({.kind = K::init});
        i += 2;
      } else if ((op == 0x74 || op == 0x61 || op == 0x45 || op == 0x64) && need(3)) {
        // These four commands share one shape, ESC, opcode and a single operand, so they are read
        // together.
        K k = op == 0x74 ? K::codepage : op == 0x61 ? K::align : op == 0x45 ? K::bold : K::feed;
        out.push_back({.kind = k, .value = b[i + 2]});
        i += 3;
      } else if (op == 0x70 && need(5)) {
        // The three operand bytes are skipped because the picture only marks where the pulse
        // occurs.
        out.push_back({.kind = K::pulse});
        i += 5;
      } else {
        // Also reached when a known opcode has lost its operands at the end of the stream.
        return bad("unknown ESC command");
      }
      continue;
    }
    if (c == 0x1D && need(2)) {
      uint8_t op = b[i + 1];
      if (op == 0x21 && need(3)) {
        out.push_back({.kind = K::size, .value = b[i + 2]});
        i += 3;
      } else if (op == 0x56 && need(4) && b[i + 2] == 0x42) {
        out.push_back({.kind = K::cut});
        i += 4;
      } else if (op == 0x76 && need(8) && b[i + 2] == 0x30 && b[i + 3] == 0x00) {
        // Both sizes are 16-bit, low byte first, and the width counts bytes of 8 dots: 0x30 0x00
        // means 48 bytes, or 384 dots.
        uint32_t xb = b[i + 4] | b[i + 5] << 8, h = b[i + 6] | b[i + 7] << 8;
        size_t n = size_t{xb} * h;
        // Stepping past the header first makes need(n) measure the bitmap data alone, and an error
        // then gives the offset where that data starts.
        i += 8;
        if (!need(n)) return bad("raster shorter than its header");
        out.push_back({.kind = K::raster,
                       .width = xb * 8,
                       .height = h,
                       .bits = std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(i),
                                                    b.begin() + static_cast<std::ptrdiff_t>(i + n))});
        i += n;
      } else {
        return bad("unknown GS command");
      }
      continue;
    }
    return bad("stray control byte");
  }
  // Without this check the unfinished line would vanish from the result unnoticed.
  if (in_text) return fail("text line without a line end");
  return out;
}

namespace {

// Sizes in pixels: paper 384 wide holds 32 normal characters of 12.
constexpr int kCellW = 12, kCellH = 24, kBorder = 24;

// Yields exactly one character per input byte, so positions in the result match printer cells.
// Without a converter, bytes from 0x80 up become U+FFFD.
std::u32string decode_line(const std::string& bytes, bool windows_1256) {
  std::u32string out;
  // iconv_open reports failure with this same -1 value, so no code page and no converter share one
  // path below.
  iconv_t cd = windows_1256 ? iconv_open("UTF-32LE", "WINDOWS-1256") : reinterpret_cast<iconv_t>(-1);
  for (unsigned char c : bytes) {
    if (c < 0x80 || cd == reinterpret_cast<iconv_t>(-1)) {
      out.push_back(c < 0x80 ? c : U'\uFFFD');
      continue;
    }
    char in = static_cast<char>(c), buf[4];
    char *ip = &in, *op = buf;
    // iconv advances the pointers and lowers the counts, so they are set afresh for every byte.
    // Four bytes of room hold one UTF-32 character.
    size_t il = 1, ol = 4;
    // A byte the code page does not define is shown as U+FFFD. Otherwise the low three bytes are
    // joined; the fourth is zero for any Unicode character.
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) out.push_back(U'\uFFFD');
    else
      out.push_back(static_cast<unsigned char>(buf[0]) | static_cast<unsigned char>(buf[1]) << 8 |
                    static_cast<unsigned char>(buf[2]) << 16);
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  return out;
}

// Encodes one character as one to four bytes. U+0628 takes the two-byte branch: 0xC0 | 0x18 gives
// D8 and 0x80 | 0x28 gives A8.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) s.push_back(static_cast<char>(c));
  else if (c < 0x800) s += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
  else if (c < 0x10000)
    s += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
          static_cast<char>(0x80 | (c & 0x3F))};
  else
    s += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
          static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  return s;
}

void draw_chars(cairo_t* cr, PangoLayout* layout, const std::u32string& chars, int x0, int y, int cw, int ch, bool bold,
                bool dbl) {
  PangoFontDescription* fd = pango_font_description_from_string("DejaVu Sans Mono, Noto Sans Arabic, Noto Sans");
  // An absolute size is in pixels and ignores the screen resolution, which keeps the text in step
  // with the fixed cells: 17 in a 24-pixel cell, 34 in a 48-pixel one.
  pango_font_description_set_absolute_size(fd, (dbl ? 34 : 17) * PANGO_SCALE);
  pango_font_description_set_weight(fd, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  // The layout keeps its own copy, so the description can be freed at once.
  pango_layout_set_font_description(layout, fd);
  pango_font_description_free(fd);
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (size_t k = 0; k < chars.size(); ++k) {
    // A space draws nothing, but k still advances, so its cell stays empty.
    if (chars[k] == U' ') continue;
    std::string s = utf8(chars[k]);
    pango_layout_set_text(layout, s.c_str(), -1);
    int lw, lh;
    pango_layout_get_pixel_size(layout, &lw, &lh);
    // Each character on its own, as a printer draws its cells; a glyph wider
    // than its cell is squeezed into it.
    const double sx = lw > cw ? static_cast<double>(cw) / lw : 1.0;
    // Saving and restoring keeps one character's shift and squeeze from adding to the next one's.
    cairo_save(cr);
    // Centres the glyph in its cell: 8 pixels wide in a cell of 12 leaves 2 on the left. One 18
    // wide is scaled by 2/3 to fill all 12.
    cairo_translate(cr, x0 + static_cast<int>(k) * cw + (cw - lw * sx) / 2, y + (ch - lh) / 2.0);
    cairo_scale(cr, sx, 1.0);
    cairo_move_to(cr, 0, 0);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
  }
}

struct State {
  uint32_t align = 0;
  bool bold = false, dbl = false, codepage = false;
};

// Walks the stream once; with cr == nullptr it only measures the height.
int walk(const std::vector<EscPosElement>& els, uint32_t paper, cairo_t* cr, PangoLayout* layout) {
  using K = EscPosElement::Kind;
  State st;
  // Top edge of the next item. It must move the same way in both passes, so drawing depends on cr
  // but no change to y does.
  int y = kBorder;
  // Draws a dashed line across the paper with a label to its right. It leaves y alone, so the
  // caller adds any spacing.
  auto note = [&](const char* what) {
    if (!cr) return;
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0.75, 0.1, 0.1);
    cairo_set_dash(cr, (const double[]){6, 4}, 2, 0);
    cairo_move_to(cr, kBorder, y + 0.5);
    cairo_line_to(cr, kBorder + paper, y + 0.5);
    cairo_stroke(cr);
    cairo_move_to(cr, kBorder + paper + 2, y - 6);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 9);
    cairo_show_text(cr, what);
    cairo_restore(cr);
  };
  for (const auto& el : els) {
    switch (el.kind) {
      // Initialising drops alignment, bold, size and code page together.
      case K::init: st = State{}; break;
      case K::codepage: st.codepage = true; break;
      case K::align: st.align = el.value; break;
      case K::bold: st.bold = el.value & 1; break;
      // Any non-zero size byte is drawn as double width and double height.
      case K::size: st.dbl = el.value != 0; break;
      case K::pulse: note("drawer"); break;
      case K::feed: y += static_cast<int>(el.value) * kCellH; break;
      case K::cut:
        y += 8;
        note("cut");
        y += 8;
        break;
      case K::raster: {
        // A raster 384 wide on paper 576 wide starts at 96 when centred and at 192 when
        // right-aligned.
        int x0 = st.align == 1   ? static_cast<int>(paper - el.width) / 2
                 : st.align == 2 ? static_cast<int>(paper - el.width)
                                 : 0;
        if (cr) {
          cairo_set_source_rgb(cr, 0, 0, 0);
          // Each row takes width / 8 bytes with the leftmost dot in the top bit: column 10 is in
          // byte 1, shifted down by 5. The dots gather in one path that is filled once afterwards.
          for (uint32_t r = 0; r < el.height; ++r)
            for (uint32_t c = 0; c < el.width; ++c)
              if (el.bits[r * (el.width / 8) + c / 8] >> (7 - c % 8) & 1)
                cairo_rectangle(cr, kBorder + x0 + c, y + r, 1, 1);
          cairo_fill(cr);
        }
        y += static_cast<int>(el.height);
        break;
      }
      case K::text: {
        const int cw = st.dbl ? 2 * kCellW : kCellW, ch = st.dbl ? 2 * kCellH : kCellH;
        std::u32string all = decode_line(el.text, st.codepage);
        // A line longer than the paper wraps onto the next, as on the printer.
        const size_t per_line = std::max<size_t>(1, paper / static_cast<uint32_t>(cw));
        size_t start = 0;
        // The body runs before the test so that an empty line still moves y down. With 32 per
        // line, 45 characters give lines of 32 and 13, and exactly 32 give just one.
        do {
          std::u32string chars = all.substr(start, per_line);
          start += per_line;
          const int width = static_cast<int>(chars.size()) * cw;
          // Each wrapped piece is aligned by its own length, so a short last piece is centred
          // separately.
          int x0 = st.align == 1   ? (static_cast<int>(paper) - width) / 2
                   : st.align == 2 ? static_cast<int>(paper) - width
                                   : 0;
          if (cr) draw_chars(cr, layout, chars, kBorder + x0, y, cw, ch, st.bold, st.dbl);
          y += ch;
        } while (start < all.size());
        break;
      }
    }
  }
  return y + kBorder;
}

}  // namespace

Result<void> render_escpos_png(const std::vector<uint8_t>& bytes, uint32_t paper, const std::filesystem::path& png) {
  VPOS_TRY_ASSIGN(auto els, parse_escpos(bytes));
  // The surface needs its height up front, so this pass runs without a drawing context or a
  // layout.
  const int height = walk(els, paper, nullptr, nullptr);
  // The extra 40 pixels leave room for the labels to the right of the paper: 384 becomes 472.
  const int width = static_cast<int>(paper) + 2 * kBorder + 40;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // The white strip is the paper on a grey ground. It has to be painted before the second walk, or
  // it would cover the receipt.
  cairo_rectangle(cr, kBorder, 0, paper, height);
  cairo_fill(cr);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  walk(els, paper, cr, layout);
  g_object_unref(layout);
  cairo_destroy(cr);
  std::filesystem::create_directories(png.parent_path());
  // The status is kept so that the surface is released on success and failure alike.
  cairo_status_t st = cairo_surface_write_to_png(surface, png.c_str());
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) return fail(std::string("PNG write: ") + cairo_status_to_string(st));
  return {};
}

}  // namespace vpos::testing_receipts

#include "printer/test_receipts.hpp"

namespace vpos::testing_receipts {

namespace {

// Looks for a lead byte D8 to DD followed by a continuation byte, which covers U+0600 to U+077F.
// D8 A8 matches, C3 A9 does not, and one match anywhere is enough.
bool has_arabic(const std::string& utf8_text) {
  // Writing i + 1 < size, not i < size - 1, keeps an empty string from wrapping round.
  for (size_t i = 0; i + 1 < utf8_text.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(utf8_text[i]), b = static_cast<unsigned char>(utf8_text[i + 1]);
    // U+0600..U+08FF start with D8..DB (U+0600..U+06FF), DD (U+0740..), or E0 A2/A3.
    if (a >= 0xD8 && a <= 0xDD && (b & 0xC0) == 0x80) return true;
  }
  return false;
}

}  // namespace

// Returns one bitmap per plan row, in the same order and at the full plan width.
std::vector<ReceiptLogo> draw_text_rasters(const ReceiptPrintPlan& plan) {
  std::vector<ReceiptLogo> out;
  const int w = static_cast<int>(plan.width);
  for (const auto& row : plan.rows) {
    // Row heights in pixels; a rule takes precedence over double size.
    const int h = row.rule ? 16 : row.double_size ? 64 : 40;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // A rule row without cells takes the other branch, where the loop has nothing to draw and the
    // row stays blank.
    if (row.rule && !row.cells.empty()) {
      cairo_rectangle(cr, row.cells[0].x * 12.0, h / 2.0, row.cells[0].width * 12.0, 1);
      cairo_fill(cr);
    } else {
      PangoLayout* layout = pango_cairo_create_layout(cr);
      PangoFontDescription* fd = pango_font_description_from_string("Noto Sans Arabic");
      pango_font_description_set_absolute_size(fd, (row.double_size ? 36 : 22) * PANGO_SCALE);
      pango_font_description_set_weight(fd, row.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
      pango_layout_set_font_description(layout, fd);
      pango_font_description_free(fd);
      for (const auto& c : row.cells) {
        if (c.text.empty() || c.width == 0) continue;
        // Columns are 12 pixels wide, with 2 kept free on each side: x 4 and width 10 give a box
        // from 50 that is 116 wide.
        const int box_left = static_cast<int>(c.x) * 12 + 2, box_w = static_cast<int>(c.width) * 12 - 4;
        pango_layout_set_text(layout, c.text.c_str(), -1);
        // The layout and its context serve every cell in the row, so the direction is set each
        // time. The layout must then be told that its context changed, or it may keep the old line
        // breaks and direction.
        pango_context_set_base_dir(pango_layout_get_context(layout),
                                   has_arabic(c.text) ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
        pango_layout_context_changed(layout);
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        pango_layout_set_ellipsize(layout, c.ellipsis ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
        // Ellipsizing needs a width to cut at. The -1 clears a width left by the previous cell, so
        // this text keeps its natural length and is squeezed instead.
        pango_layout_set_width(layout, c.ellipsis ? box_w * PANGO_SCALE : -1);
        int lw, lh;
        pango_layout_get_pixel_size(layout, &lw, &lh);
        // Text that still does not fit is squeezed into the box.
        const double sx = lw > box_w ? static_cast<double>(box_w) / lw : 1.0;
        // Alignment uses the width after squeezing: text of 145 in a box of 116 is scaled by 0.8
        // and fills the box exactly.
        const double drawn_w = lw * sx;
        const double left = c.align == 1   ? box_left + (box_w - drawn_w) / 2
                            : c.align == 2 ? box_left + box_w - drawn_w
                                           : box_left;
        cairo_save(cr);
        cairo_translate(cr, left, (h - lh) / 2.0);
        cairo_scale(cr, sx, 1.0);
        cairo_move_to(cr, 0, 0);
        pango_cairo_show_layout(cr, layout);
        cairo_restore(cr);
      }
      g_object_unref(layout);
    }
    cairo_destroy(cr);
    // cairo requires a flush before its pixels are read directly, so that pending drawing has
    // reached memory.
    cairo_surface_flush(s);
    const unsigned char* px = cairo_image_surface_get_data(s);
    // Rows are stepped by cairo's stride in bytes, which may exceed w * 4.
    const int stride = cairo_image_surface_get_stride(s);
    // Each row is packed into w / 8 bytes, so the plan width has to be a multiple of 8.
    std::vector<uint8_t> bits(static_cast<size_t>(w / 8) * h, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // cairo stores a pixel as a 32-bit word in native byte order, so reading the whole word
        // makes the shifts below right on any machine.
        uint32_t p = *reinterpret_cast<const uint32_t*>(px + y * stride + x * 4);
        // premultiplied ARGB on an opaque white background: A is 255
        uint32_t r = p >> 16 & 0xFF, g = p >> 8 & 0xFF, b = p & 0xFF, a = p >> 24;
        // The weights add up to 1000 and a is 255, so the limit 45900000 is a brightness of 180:
        // grey 179 sets a dot, 180 does not. The largest sum, 65025000, fits in 32 bits. The
        // leftmost dot goes in the top bit.
        if ((299 * r + 587 * g + 114 * b) * a + 255000 * (255 - a) < 45900000)
          bits[static_cast<size_t>(y) * (w / 8) + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    cairo_surface_destroy(s);
    out.push_back(ReceiptLogo{plan.width, static_cast<uint32_t>(h), base64(bits)});
  }
  return out;
}

}  // namespace vpos::testing_receipts

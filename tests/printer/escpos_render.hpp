// A reader and a picture of the ESC/POS subset the receipt encoder writes, so
// that a person can look at a receipt without a printer. It knows exactly the
// commands the encoder emits and refuses anything else, which also makes it a
// check that no stray control byte reaches the printer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vpos::testing_receipts {

struct EscPosElement {
  enum class Kind { init, codepage, pulse, align, size, bold, raster, feed, cut, text };
  Kind kind;
  uint32_t value = 0;           // codepage, align, size, bold, feed lines
  uint32_t width = 0;           // raster, dots
  uint32_t height = 0;          // raster, dots
  std::vector<uint8_t> bits{};  // raster
  std::string text{};           // text line bytes, without the line end
};

Result<std::vector<EscPosElement>> parse_escpos(const std::vector<uint8_t>& bytes);

// Draws the stream as the printer would lay it out on paper `paper_dots`
// wide: 12 x 24-dot character cells (twice that at double size), rasters dot
// for dot, one character drawn per cell. Bytes above 0x7F are read as
// windows-1256 once a code page was selected.
Result<void> render_escpos_png(const std::vector<uint8_t>& bytes, uint32_t paper_dots,
                               const std::filesystem::path& png);

}  // namespace vpos::testing_receipts

#include "printer/receipt_encoder.hpp"

namespace vpos::testing_receipts {

// One 1-bit image per plan row, drawn the way the UI draws them (Noto Sans
// Arabic, 22 px or 36 px at double size, rows 40, 64 or 16 dots high), so a
// test can print a receipt exactly as the till does.
std::vector<ReceiptLogo> draw_text_rasters(const ReceiptPrintPlan& plan);

}  // namespace vpos::testing_receipts

// Receipt layout and ESC/POS encoding.
//
// One pure encoder turns a ReceiptData into both the printer's byte stream
// and the print plan: the laid-out text rows with their cells, which the UI
// draws into images with a real font so that Arabic prints shaped. A second
// pass given those images prints image k in place of row k, so the plan and
// the bytes always describe the same rows in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/canonical_json.hpp"
#include "printer/receipt_data.hpp"

namespace vpos {

struct ReceiptTextCell {
  std::string text;  // the full prepared text, not shortened
  uint32_t x = 0;    // first column, counted from the paper's left edge
  uint32_t width = 0;
  uint8_t align = 0;  // 0 left, 1 centre, 2 right
  bool ellipsis = false;
  bool operator==(const ReceiptTextCell&) const = default;
};

struct ReceiptTextRow {
  std::vector<ReceiptTextCell> cells;
  bool bold = false;
  bool double_size = false;
  bool rule = false;
  bool operator==(const ReceiptTextRow&) const = default;
};

struct ReceiptPrintPlan {
  uint32_t width = 0;  // dots: 384 or 576
  std::vector<ReceiptTextRow> rows;
};

struct EncodedReceipt {
  std::vector<uint8_t> bytes;
  std::vector<ReceiptTextRow> rows;
  size_t content_width = 0;  // W: columns between the margins
  size_t columns = 0;
};

// A text raster already checked by validate_text_raster: its decoded bytes.
struct CheckedRaster {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bits;
};

// Paper geometry: 58 mm paper is 32 columns, every other width 48.
size_t receipt_columns(uint16_t paper_mm);

EncodedReceipt encode_receipt(const ReceiptData& data, const std::vector<CheckedRaster>* rasters = nullptr);
ReceiptPrintPlan build_receipt_print_plan(const ReceiptData& data);

// The raster's decoded bytes, or nothing when it does not fit the plan width,
// is not 1 to 96 dots high, has an over-long or invalid Base64 text, or its
// length is not height x width / 8.
std::optional<CheckedRaster> validate_text_raster(const ReceiptLogo& raster, uint32_t plan_width);

// The plan as the UI receives it: {width, rows: [{cells: [{text, x, width,
// align, ellipsis}], bold, double_size, rule}]}.
json receipt_print_plan_json(const ReceiptPrintPlan& plan);

// ESC/POS command bytes the encoder and the commands share.
inline constexpr uint8_t kEscPosDrawerPulse[] = {0x1B, 0x70, 0x00, 0x19, 0xFA};
inline constexpr uint8_t kEscPosFeedAndCut[] = {0x1B, 0x64, 0x03, 0x1D, 0x56, 0x42, 0x00};

}  // namespace vpos

// Any text handed over as a receipt document: the decoder must refuse or
// accept it without crashing, and an accepted one must lay out and encode
// with the plan and the printed rows in step.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "printer/printer_commands.hpp"
#include "printer/receipt_encoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = vpos::decode_receipt_data(text);
  if (!doc) return 0;

  vpos::ReceiptPrintPlan plan = vpos::build_receipt_print_plan(*doc);
  if (plan.width != 384 && plan.width != 576) std::abort();
  (void)vpos::receipt_print_plan_json(plan).dump();

  vpos::EncodedReceipt enc = vpos::encode_receipt(*doc);
  if (enc.rows != plan.rows) std::abort();
  for (const auto& row : enc.rows)
    for (const auto& cell : row.cells)
      if (cell.x + cell.width > enc.columns) std::abort();

  // With text rasters this also checks them and prints them in place.
  (void)vpos::receipt_print_bytes(*doc);
  return 0;
}

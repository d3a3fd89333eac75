/*
 * Turns a receipt document in JSON into either a layout plan for the UI or a byte stream for the
 * printer. Both routes decode the text first, so a malformed document is refused before anything
 * is laid out or sent. Printing then checks supplied text rasters against a freshly built plan,
 * encodes, and hands the finished buffer to the transport in one call.
 */
#include "printer/printer_commands.hpp"

namespace vpos {

namespace {

Result<ReceiptData> decode_payload(const std::string& data_json) {
  auto d = decode_receipt_data(data_json);
  if (!d) return wrap("Bad receipt payload", d.error());
  return d;
}

}  // namespace

Result<json> get_receipt_print_plan(const std::string& data_json) {
  VPOS_TRY_ASSIGN(auto d, decode_payload(data_json));
  return receipt_print_plan_json(build_receipt_print_plan(d));
}

Result<std::vector<uint8_t>> receipt_print_bytes(const ReceiptData& data) {
  std::vector<CheckedRaster> rasters;
  if (data.text_rasters) {
    const ReceiptPrintPlan plan = build_receipt_print_plan(data);
    const auto& given = *data.text_rasters;
    // Rasters pair with plan rows by position, so the counts must match: 12 rows with 11 rasters
    // are refused.
    if (given.size() != plan.rows.size() || given.size() > kMaxReceiptTextRasters)
      return fail("Invalid receipt text raster");
    rasters.reserve(given.size());
    for (const ReceiptLogo& r : given) {
      auto checked = validate_text_raster(r, plan.width);
      if (!checked) return fail("Invalid receipt text raster");
      rasters.push_back(std::move(*checked));
    }
  }
  // Null marks a document without rasters, as distinct from a present but empty list.
  EncodedReceipt enc = encode_receipt(data, data.text_rasters ? &rasters : nullptr);
  enc.bytes.insert(enc.bytes.end(), std::begin(kEscPosFeedAndCut), std::end(kEscPosFeedAndCut));
  return std::move(enc.bytes);
}

Result<json> print_receipt(const std::string& target, const std::string& data_json, std::optional<bool> kick_drawer,
                           const PrinterTimeouts& timeouts, const std::filesystem::path& protected_dir) {
  VPOS_TRY_ASSIGN(auto d, decode_payload(data_json));
  // Set before encoding, since receipt_print_bytes sees only the document.
  if (kick_drawer) d.kick_drawer = kick_drawer;
  VPOS_TRY_ASSIGN(auto bytes, receipt_print_bytes(d));
  if (auto sent = send_to_printer(target, bytes, timeouts, protected_dir); !sent) return std::unexpected(sent.error());
  return json(nullptr);
}

Result<json> kick_cash_drawer(const std::string& target, const PrinterTimeouts& timeouts,
                              const std::filesystem::path& protected_dir) {
  if (auto sent = send_to_printer(target, kEscPosDrawerPulse, timeouts, protected_dir); !sent)
    return std::unexpected(sent.error());
  return json(nullptr);
}

}  // namespace vpos

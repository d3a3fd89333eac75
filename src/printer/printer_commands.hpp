// The receipt printer's native commands.
//
//   get_receipt_print_plan  {dataJson}                      -> ReceiptPrintPlan
//   print_receipt           {target, dataJson, kickDrawer?} -> null
//   kick_cash_drawer        {target}                        -> null
//
// They take no managed state and no database lock; each call opens and closes
// its own printer connection. print_receipt and kick_cash_drawer run on the
// worker pool, so a printer that does not answer never holds up the window.
#pragma once

#include <optional>
#include <string>

#include "common/canonical_json.hpp"
#include "common/error.hpp"
#include "printer/printer_transport.hpp"
#include "printer/receipt_encoder.hpp"

namespace vpos {

// At most this many text rasters (one per plan row) are accepted in one print.
inline constexpr size_t kMaxReceiptTextRasters = 2048;

// The plan of the receipt, as JSON for the UI; nothing is sent.
// Failure: "Bad receipt payload: <decoder text>".
Result<json> get_receipt_print_plan(const std::string& data_json);

// Encodes the receipt (with its text rasters when it carries them), feeds and
// cuts, and sends it to the target. `kick_drawer`, when given, decides the
// drawer pulse and overrides the document's own `kick_drawer`; when neither
// says, a receipt with a cash payment opens the drawer. Reprints and reports
// pass false so that printing them never opens the drawer.
// Failures: "Bad receipt payload: ...", "Invalid receipt text raster" and the
// transport's texts; nothing is sent when the document or a raster is refused.
// protected_dir: the application data directory, where no path target may
// point (see printer_transport.hpp).
Result<json> print_receipt(const std::string& target, const std::string& data_json,
                           std::optional<bool> kick_drawer = std::nullopt, const PrinterTimeouts& timeouts = {},
                           const std::filesystem::path& protected_dir = {});

// Sends only the drawer pulse.
Result<json> kick_cash_drawer(const std::string& target, const PrinterTimeouts& timeouts = {},
                              const std::filesystem::path& protected_dir = {});

// The bytes print_receipt sends for a decoded document, or
// "Invalid receipt text raster". Shared with the tests.
Result<std::vector<uint8_t>> receipt_print_bytes(const ReceiptData& data);

}  // namespace vpos

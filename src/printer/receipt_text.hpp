// Text handling for receipts: preparation, fitting, right-to-left order and
// the printer's byte encoding. Lengths are counted in Unicode scalar values
// (characters), never in bytes, graphemes or display width, so every text is
// handled as UTF-32 here.
#pragma once

#include "common/money.hpp"  // format_minor_units, the amounts a receipt prints
#include "common/utf8.hpp"   // is_unicode_whitespace

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vpos {

// UTF-8 to UTF-32; a malformed sequence becomes U+FFFD.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);

// Collapses every run of whitespace to one space, trims both ends and drops
// the C0 and C1 control characters.
std::u32string normalize_receipt_text(std::u32string_view text);

// For cells that may be shortened: at most w characters, "..." marking the cut
// when there is room for it (w >= 4).
std::u32string fit_receipt_text(std::u32string_view text, size_t w);
// For cells that are cut: the first w characters.
std::u32string cut_receipt_text(std::u32string_view text, size_t w);

// Visual order for a printer that writes left to right: a text holding Arabic
// is reversed, while runs of non-space ASCII (numbers, Latin words,
// punctuation) keep their own reading order.
std::u32string reorder_rtl_text(std::u32string_view text);

// The bytes of one printed line (without its line end). With a code page the
// line is windows-1256, each character it lacks written as "&#<decimal>;";
// without one, UTF-8 with every byte outside 0x20..0x7E shown as "?". Bytes
// below 0x20 and 0x7F never reach the printer.
std::vector<uint8_t> encode_receipt_line(std::u32string_view text, bool windows_1256);

// A tender counts as cash when its display text, lower-cased, is exactly one
// of the cash names of either locale (no trimming).
bool is_cash_payment_text(std::string_view method_text);

}  // namespace vpos

// Receipt documents and byte helpers shared by the printer tests.
#pragma once

#include <string>
#include <vector>

#include "printer/receipt_data.hpp"

namespace vpos::testing_receipts {

// An 80 mm receipt with one item, no payments and no footer.
ReceiptData base_receipt();
// Three items, card and cash tenders with change, payment details shown.
ReceiptData card_and_cash_receipt();

std::string base64(const std::vector<uint8_t>& bytes);
// A logo of the given size whose rows alternate between two patterns.
ReceiptLogo logo_of(uint32_t width, uint32_t height);

std::string bytes_of(std::initializer_list<int> bytes);
bool contains(const std::vector<uint8_t>& haystack, const std::string& needle);
// The text lines of an ESC/POS stream as written (commands and rasters left out).
std::vector<std::string> text_lines(const std::vector<uint8_t>& escpos);

}  // namespace vpos::testing_receipts

/*
 * Builds receipt data and byte strings for the printer tests and picks results back out of
 * rendered streams. One receipt is a bare minimum; the other starts from it and overwrites what
 * differs. Logos get a generated bitmap passed through the base64 encoder here, and text is read
 * back by parsing the stream.
 */
#include "printer/test_receipts.hpp"

#include <stdexcept>

#include "printer/escpos_render.hpp"

namespace vpos::testing_receipts {

ReceiptData base_receipt() {
  ReceiptData d;
  d.store_name = "Shop";
  d.labels = default_receipt_labels();
  d.receipt_no = 1000042;
  d.cashier = "Mona";
  d.created_at = "2026-03-01 09:30:00";
  d.items = {{"Tea", "1", 1500}};
  d.subtotal_minor = 1500;
  d.total_minor = 1500;
  return d;
}

ReceiptData card_and_cash_receipt() {
  ReceiptData d = base_receipt();
  d.store_name = "Nile Corner Grocery";
  d.store_address = "12 Tahrir Street, Giza";
  d.tax_id = "512-334-901";
  d.items = {{"Basmati rice 5 kg", "1", 28500}, {"Loose dates", "1.25", 9375}, {"Mineral water 1.5 L", "6", 4800}};
  // 28500 + 9375 + 4800 = 42675, less 675 is 42000, which equals the 45000 paid minus 3000 change.
  d.subtotal_minor = 42675;
  d.discount_minor = 675;
  d.tax_minor = 0;
  d.total_minor = 42000;
  d.payments = {{"Card", 30000}, {"Cash", 15000}};
  d.change_minor = 3000;
  d.show_payment_details = true;
  d.footer_note = "Thank you for shopping with us";
  return d;
}

std::string base64(const std::vector<uint8_t>& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out += {a[v >> 18], a[v >> 12 & 63], a[v >> 6 & 63], a[v & 63]};
  }
  // The loop stops with zero to two bytes left over, and padding fills the last group to four
  // characters: a lone 0x0F becomes "Dw==".
  if (in.size() - i == 1) {
    uint32_t v = in[i] << 16;
    out += {a[v >> 18], a[v >> 12 & 63], '=', '='};
  } else if (in.size() - i == 2) {
    uint32_t v = in[i] << 16 | in[i + 1] << 8;
    out += {a[v >> 18], a[v >> 12 & 63], a[v >> 6 & 63], '='};
  }
  return out;
}

ReceiptLogo logo_of(uint32_t width, uint32_t height) {
  std::vector<uint8_t> bits(static_cast<size_t>(width) / 8 * height);
  // Dividing by the bytes per row gives the row number, so even rows are 0x0F and odd rows 0xF0.
  // Widths under 8 yield no bytes.
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = (i / (width / 8 ? width / 8 : 1)) % 2 ? 0xF0 : 0x0F;
  return ReceiptLogo{width, height, base64(bits)};
}

std::string bytes_of(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

bool contains(const std::vector<uint8_t>& haystack, const std::string& needle) {
  return std::string(haystack.begin(), haystack.end()).find(needle) != std::string::npos;
}

std::vector<std::string> text_lines(const std::vector<uint8_t>& escpos) {
  auto parsed = parse_escpos(escpos);
  if (!parsed) throw std::runtime_error(parsed.error().message);
  std::vector<std::string> out;
  for (const auto& el : *parsed)
    if (el.kind == EscPosElement::Kind::text) out.push_back(el.text);
  return out;
}

}  // namespace vpos::testing_receipts

// The products CSV number cells on arbitrary text: a value read is within
// the safe range, and its text as the export writes it reads back to it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/money.hpp"
#include "csv_import/products_csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string cell(reinterpret_cast<const char*>(data), size);
  constexpr int64_t kMax = 9007199254740991;
  for (int scale : {2, 3}) {
    auto v = vpos::parse_decimal_scaled(cell, scale);
    if (!v) {
      if (v.error().message.empty()) std::abort();
      continue;
    }
    if (*v > kMax || *v < -kMax) std::abort();
    std::string text = scale == 2 ? vpos::format_minor_units(*v) : vpos::format_quantity_milli(*v);
    auto back = vpos::parse_decimal_scaled(text, scale);
    if (!back || *back != *v) std::abort();
  }
  (void)vpos::parse_whole_number(cell, "tax_rate_bp");
  return 0;
}

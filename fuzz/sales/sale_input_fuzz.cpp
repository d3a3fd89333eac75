// Sale input decoding from arbitrary bytes: the text reader must never crash,
// and where the bytes are JSON that the general parser also reads, decoding
// from the parsed value must agree with decoding from the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/canonical_json.hpp"
#include "sales/checkout.hpp"
#include "sales/sale_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = vpos::decode_commit_sale_input_text(text);
  if (from_text) (void)vpos::validate_checkout(*from_text);

  auto strict = vpos::parse_json_strict(text);
  if (strict) {
    auto from_value = vpos::decode_commit_sale_input(*strict);
    // A strictly parsed document holds no repeated key, so both paths must
    // reach the same verdict and, on failure, the same text.
    if (from_text.has_value() != from_value.has_value()) std::abort();
    if (!from_text && from_text.error().message != from_value.error().message) std::abort();
    if (from_text &&
        (from_text->sale_id != from_value->sale_id || from_text->lines.size() != from_value->lines.size() ||
         from_text->payments.size() != from_value->payments.size() ||
         from_text->totals.total != from_value->totals.total))
      std::abort();
  }
  return 0;
}

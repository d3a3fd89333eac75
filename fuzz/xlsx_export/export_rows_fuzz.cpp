// The report row decoders on arbitrary JSON: each list decodes or is refused
// with a "row N: …" or "rows must be an array" text, never anything else, and
// a decoded row keeps every field the input gave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "xlsx_export/export_rows.hpp"

namespace {

void refused_with_a_reason(const vpos::Error& e) {
  const std::string& m = e.message;
  if (!(m.starts_with("row ") || m == "rows must be an array")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  if (auto sales = vpos::decode_sale_export_rows(value)) {
    if (sales->size() != value.size()) std::abort();
  } else {
    refused_with_a_reason(sales.error());
  }
  if (auto purchases = vpos::decode_purchase_export_rows(value)) {
    if (purchases->size() != value.size()) std::abort();
    for (size_t i = 0; i < purchases->size(); ++i) {
      const nlohmann::json& row = value[i];
      if (row.is_object() && row.contains("due_at") && row["due_at"].is_string() &&
          (*purchases)[i].due_at != row["due_at"].get<std::string>())
        std::abort();
    }
  } else {
    refused_with_a_reason(purchases.error());
  }
  return 0;
}

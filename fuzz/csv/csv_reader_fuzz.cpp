// The CSV reader on arbitrary bytes: it must end, every record it returns
// must be valid UTF-8, and what the writer writes of a record must read back
// as the same fields.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/csv.hpp"
#include "common/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto reader = vpos::CsvReader::from_text(text, {.has_header = size % 2 == 0});
  if (size % 2 == 0) (void)reader.header();
  size_t records = 0;
  while (auto record = reader.next()) {
    if (++records > size + 1) std::abort();  // every record consumes input
    if (!*record) continue;
    const auto& fields = (*record)->fields;
    for (const std::string& f : fields)
      if (!vpos::valid_utf8(f)) std::abort();
    // A lone empty field is written as an empty line, which is no record.
    if (fields.size() == 1 && fields[0].empty()) continue;
    std::string written;
    std::vector<std::string_view> views(fields.begin(), fields.end());
    vpos::append_csv_record(written, views);
    auto back = vpos::CsvReader::from_text(written, {.has_header = false, .strip_bom = false});
    auto again = back.next();
    if (!again || !*again || (*again)->fields != fields || back.next()) std::abort();
  }
  return 0;
}

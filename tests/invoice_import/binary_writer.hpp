// Writers of the binary workbook formats for the invoice reader's tests and
// fuzz targets: OLE2 compound files, BIFF8 records and XLSB records, as
// plainly as the formats allow. The committed fixtures come from
// fixtures/make_fixtures.py and LibreOffice; these make the files a test
// needs on the spot (limits, damage).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vpos::testing {

inline std::string le16(uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
inline std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
inline std::string le_double(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof d);
  return le32(static_cast<uint32_t>(bits)) + le32(static_cast<uint32_t>(bits >> 32));
}

// A compound file (version 3, 512-byte sectors) holding the streams in its
// root storage: those under 4096 bytes in the mini stream, the others in
// sectors of their own.
inline std::string compound_file(const std::vector<std::pair<std::string, std::string>>& streams) {
  constexpr uint32_t kSector = 512, kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSector = 0xFFFFFFFD;
  std::vector<std::string> sectors;
  std::vector<uint32_t> fat;
  auto chain = [&](std::string_view data) -> uint32_t {
    if (data.empty()) return kEnd;
    const auto first = static_cast<uint32_t>(sectors.size());
    for (size_t at = 0; at < data.size(); at += kSector) {
      std::string s(data.substr(at, kSector));
      s.resize(kSector, '\0');
      sectors.push_back(std::move(s));
      fat.push_back(at + kSector < data.size() ? static_cast<uint32_t>(sectors.size()) : kEnd);
    }
    return first;
  };
  std::string mini, minifat;
  std::vector<uint32_t> starts;
  uint32_t mini_sectors = 0;
  for (const auto& [name, data] : streams) {
    if (data.size() >= 4096) {
      starts.push_back(chain(data));
      continue;
    }
    const uint32_t n = std::max<uint32_t>(1, static_cast<uint32_t>((data.size() + 63) / 64));
    starts.push_back(mini_sectors);
    for (uint32_t k = 0; k < n; ++k) minifat += le32(k + 1 < n ? mini_sectors + k + 1 : kEnd);
    mini_sectors += n;
    std::string padded = data;
    padded.resize(n * 64, '\0');
    mini += padded;
  }
  auto entry = [](const std::string& name, uint8_t type, uint32_t start, uint64_t size, uint32_t child,
                  uint32_t right) {
    std::string e;
    for (char c : name) e += le16(static_cast<unsigned char>(c));
    e += le16(0);
    const auto name_bytes = static_cast<uint16_t>(e.size());
    e.resize(64, '\0');
    e += le16(name_bytes);
    e += char(type);
    e += char(1);
    e += le32(kFree) + le32(right) + le32(child);
    e += std::string(16 + 4 + 16, '\0');
    e += le32(start) + le32(static_cast<uint32_t>(size)) + le32(static_cast<uint32_t>(size >> 32));
    return e;
  };
  // The siblings chained to the right in the order the format sorts names.
  std::vector<size_t> order(streams.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const std::string &x = streams[a].first, &y = streams[b].first;
    if (x.size() != y.size()) return x.size() < y.size();
    return x < y;
  });
  std::vector<uint32_t> right(streams.size(), kFree);
  for (size_t k = 0; k + 1 < order.size(); ++k) right[order[k]] = static_cast<uint32_t>(order[k + 1] + 1);
  const uint32_t mini_start = chain(mini);
  const uint32_t minifat_start = chain(minifat);
  std::string dir =
      entry("Root Entry", 5, mini_start, mini.size(), order.empty() ? kFree : uint32_t(order[0] + 1), kFree);
  for (size_t i = 0; i < streams.size(); ++i)
    dir += entry(streams[i].first, 2, starts[i], streams[i].second.size(), kFree, right[i]);
  const uint32_t dir_start = chain(dir);
  uint32_t fat_count = 1;
  while (sectors.size() + fat_count > fat_count * (kSector / 4)) ++fat_count;
  std::vector<uint32_t> fat_at;
  for (uint32_t k = 0; k < fat_count; ++k) {
    fat_at.push_back(static_cast<uint32_t>(sectors.size() + k));
    fat.push_back(kFatSector);
  }
  fat.resize(fat_count * (kSector / 4), kFree);
  std::string header("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  header += std::string(16, '\0') + le16(0x3E) + le16(3) + le16(0xFFFE) + le16(9) + le16(6) + std::string(6, '\0');
  header += le32(0) + le32(fat_count) + le32(dir_start) + le32(0) + le32(4096) + le32(minifat_start) +
            le32(static_cast<uint32_t>((minifat.size() + kSector - 1) / kSector)) + le32(kEnd) + le32(0);
  for (size_t k = 0; k < 109; ++k) header += le32(k < fat_at.size() ? fat_at[k] : kFree);
  std::string out = header;
  for (const std::string& s : sectors) out += s;
  for (uint32_t k = 0; k < fat_count; ++k)
    for (uint32_t i = 0; i < kSector / 4; ++i) out += le32(fat[k * (kSector / 4) + i]);
  return out;
}

// BIFF8: a record, a cell's head, and a workbook stream of sheets.
inline std::string biff(uint16_t type, std::string_view data) {
  return le16(type) + le16(static_cast<uint32_t>(data.size())) + std::string(data);
}
inline std::string cell_head(uint16_t row, uint16_t col) { return le16(row) + le16(col) + le16(15); }
inline std::string rk_cell(uint16_t row, uint16_t col, int32_t value) {
  return biff(0x027E, cell_head(row, col) + le32(static_cast<uint32_t>(value) << 2 | 2));
}
inline std::string number_cell(uint16_t row, uint16_t col, double value) {
  return biff(0x0203, cell_head(row, col) + le_double(value));
}
inline std::string shared_cell(uint16_t row, uint16_t col, uint32_t index) {
  return biff(0x00FD, cell_head(row, col) + le32(index));
}
// An SST of 8-bit strings, in one record.
inline std::string sst(const std::vector<std::string>& strings) {
  std::string body = le32(static_cast<uint32_t>(strings.size())) + le32(static_cast<uint32_t>(strings.size()));
  for (const std::string& s : strings) body += le16(static_cast<uint32_t>(s.size())) + '\0' + s;
  return biff(0x00FC, body);
}

// The globals (extra records such as an SST before their EOF) and, for
// each sheet, a BOUNDSHEET naming its BOF, then the sheets' substreams.
// With one_substream, only the first sheet's substream is written and
// every BOUNDSHEET names it.
inline std::string xls_stream(const std::vector<std::pair<std::string, std::string>>& sheets,
                              const std::string& globals = "", bool one_substream = false) {
  const std::string bof_globals = biff(0x0809, le16(0x0600) + le16(5) + std::string(12, '\0'));
  const std::string bof_sheet = biff(0x0809, le16(0x0600) + le16(0x10) + std::string(12, '\0'));
  std::string head = bof_globals;
  std::vector<size_t> patch;
  for (const auto& [name, cells] : sheets) {
    patch.push_back(head.size() + 4);
    head += biff(0x0085, le32(0) + std::string(2, '\0') + char(name.size()) + '\0' + name);
  }
  head += globals + biff(0x000A, "");
  std::string out = head;
  const auto first = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < sheets.size(); ++i) {
    out.replace(patch[i], 4, le32(one_substream ? first : static_cast<uint32_t>(out.size())));
    if (!one_substream || i == 0) out += bof_sheet + sheets[i].second + biff(0x000A, "");
  }
  return out;
}

inline std::string xls_file(const std::vector<std::pair<std::string, std::string>>& sheets,
                            const std::string& globals = "") {
  return compound_file({{"Workbook", xls_stream(sheets, globals)}});
}

// XLSB: a record (type and size in 7-bit groups), a text, a cell's head.
inline std::string brt(uint32_t type, std::string_view data) {
  std::string out;
  auto groups = [&](uint64_t v) {
    do {
      out += char((v & 0x7F) | (v >> 7 ? 0x80 : 0));
      v >>= 7;
    } while (v);
  };
  groups(type);
  groups(data.size());
  return out + std::string(data);
}
inline std::string wide(std::string_view ascii) {
  std::string out = le32(static_cast<uint32_t>(ascii.size()));
  for (char c : ascii) out += le16(static_cast<unsigned char>(c));
  return out;
}
inline std::string brt_cell(uint32_t col) { return le32(col) + le32(0); }
inline std::string brt_row(uint32_t row) { return brt(0, le32(row) + std::string(13, '\0')); }
// A sheet part: its cell records inside the sheet data.
inline std::string xlsb_sheet(const std::string& rows) {
  return brt(129, "") + brt(145, "") + rows + brt(146, "") + brt(130, "");
}
inline std::string xlsb_strings(const std::vector<std::string>& strings) {
  std::string out = brt(159, le32(0) + le32(static_cast<uint32_t>(strings.size())));
  for (const std::string& s : strings) out += brt(19, std::string(1, '\0') + wide(s));
  return out + brt(160, "");
}
// The parts of an XLSB package whose sheets (name, part) share the strings.
inline std::vector<std::pair<std::string, std::string>> xlsb_parts(
    const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& strings) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::string workbook = brt(131, "") + brt(143, "");
  std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<std::pair<std::string, std::string>> parts;
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string id = "rId" + std::to_string(i + 1);
    workbook += brt(156, le32(0) + le32(static_cast<uint32_t>(i + 1)) + wide(id) + wide(sheets[i].first));
    rels += "<Relationship Id=\"" + id + "\" Type=\"" + rel + "worksheet\" Target=\"worksheets/sheet" +
            std::to_string(i + 1) + ".bin\"/>";
    parts.push_back({"xl/worksheets/sheet" + std::to_string(i + 1) + ".bin", sheets[i].second});
  }
  rels += "<Relationship Id=\"rS\" Type=\"" + rel + "sharedStrings\" Target=\"sharedStrings.bin\"/></Relationships>";
  parts.push_back({"xl/workbook.bin", workbook + brt(144, "") + brt(132, "")});
  parts.push_back({"xl/_rels/workbook.bin.rels", rels});
  parts.push_back({"xl/sharedStrings.bin", strings});
  return parts;
}

}  // namespace vpos::testing

// A ZIP archive held in memory (libzip), as XLSX and ODS workbooks are, with
// every part inflated under a budget: a part never past 64 MiB, a workbook's
// parts never past 256 MiB together. A ZIP file of 20 MiB can declare and
// hold parts of many gigabytes; the budget counts the bytes actually
// inflated, whatever sizes the archive claims.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "invoice_import/xml_stream.hpp"

struct zip;

namespace vpos {

inline constexpr uint64_t kPartMaxInflatedBytes = 64ull << 20;
inline constexpr uint64_t kWorkbookMaxInflatedBytes = 256ull << 20;

class ZipArchive {
 public:
  // The bytes must outlive the archive. The error text is libzip's.
  static Result<ZipArchive> open(std::string_view bytes);

  // Part names are matched without regard to letter case, as OOXML asks.
  bool has(const std::string& name) const;
  // A whole part; nullopt when missing.
  Result<std::optional<std::string>> read(const std::string& name);
  // A part as a stream for XmlStream; nullopt when missing.
  Result<std::optional<XmlStream::Source>> stream(const std::string& name);

  // Bytes inflated so far.
  uint64_t inflated() const { return *inflated_; }

 private:
  explicit ZipArchive(zip* z);
  std::shared_ptr<zip> zip_;
  std::shared_ptr<uint64_t> inflated_;
};

}  // namespace vpos

#include "invoice_import/compound_file.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace vpos {

namespace {

constexpr std::string_view kSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr size_t kHeaderDifat = 109;
constexpr size_t kEntryBytes = 128;
constexpr uint8_t kStreamEntry = 2;
constexpr uint8_t kRootEntry = 5;

uint16_t u16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
uint32_t u32(std::string_view s, size_t at) { return u16(s, at) | static_cast<uint32_t>(u16(s, at + 2)) << 16; }
uint64_t u64(std::string_view s, size_t at) { return u32(s, at) | static_cast<uint64_t>(u32(s, at + 4)) << 32; }

Error damaged(const std::string& what) { return Error{"the compound file is damaged: " + what}; }

struct Entry {
  std::string name;  // ASCII lower case; other characters as '?'
  uint8_t type = 0;
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  uint32_t start = 0;
  uint64_t size = 0;
};

class CompoundFile {
 public:
  explicit CompoundFile(std::string_view file) : file_(file) {}

  Result<void> open() {
    if (file_.size() < 512 || !file_.starts_with(kSignature)) return fail("the file is not an XLS workbook");
    if (u16(file_, 28) != 0xFFFE) return std::unexpected(damaged("its byte order mark is wrong"));
    const uint16_t shift = u16(file_, 30), mini_shift = u16(file_, 32);
    if ((shift != 9 && shift != 12) || mini_shift != 6) return std::unexpected(damaged("its sector sizes are wrong"));
    sector_ = size_t(1) << shift;
    // The header takes the place of sector -1; a last sector cut short is
    // read as far as it goes.
    sectors_ = file_.size() <= sector_ ? 0 : (file_.size() - sector_ + sector_ - 1) / sector_;
    version4_ = shift == 12;
    cutoff_ = u32(file_, 56);

    // The FAT's own sectors: 109 named in the header, the rest in a chain
    // of DIFAT sectors whose last entry names the next one.
    const uint64_t fat_sectors = u32(file_, 44);
    if (fat_sectors > sectors_) return std::unexpected(damaged("it names more FAT sectors than it holds"));
    std::vector<uint32_t> fat_at;
    for (size_t i = 0; i < kHeaderDifat && fat_at.size() < fat_sectors; ++i) fat_at.push_back(u32(file_, 76 + 4 * i));
    std::vector<bool> difat_seen(sectors_);
    for (uint32_t d = u32(file_, 68); fat_at.size() < fat_sectors;) {
      if (d >= sectors_ || difat_seen[d]) return std::unexpected(damaged("its DIFAT chain is broken"));
      difat_seen[d] = true;
      std::string_view s = sector(d);
      if (s.size() < sector_) return std::unexpected(damaged("its DIFAT is cut short"));
      const size_t per = sector_ / 4 - 1;
      for (size_t i = 0; i < per && fat_at.size() < fat_sectors; ++i) fat_at.push_back(u32(s, 4 * i));
      d = u32(s, 4 * per);
    }
    fat_.reserve(fat_at.size() * (sector_ / 4));
    for (uint32_t at : fat_at) {
      if (at >= sectors_) return std::unexpected(damaged("a FAT sector lies outside the file"));
      std::string_view s = sector(at);
      if (s.size() < sector_) return std::unexpected(damaged("its FAT is cut short"));
      for (size_t i = 0; i < sector_ / 4; ++i) fat_.push_back(u32(s, 4 * i));
    }

    auto dir = chain(
        fat_, u32(file_, 48), sector_, std::nullopt, [&](uint32_t n) { return sector(n); }, sectors_);
    if (!dir) return std::unexpected(damaged("its directory: " + dir.error().message));
    for (size_t at = 0; at + kEntryBytes <= dir->size(); at += kEntryBytes) entries_.push_back(entry(*dir, at));
    if (entries_.empty() || entries_[0].type != kRootEntry) return std::unexpected(damaged("it has no root entry"));

    if (entries_[0].size > 0) {
      auto mini = chain(
          fat_, entries_[0].start, sector_, entries_[0].size, [&](uint32_t n) { return sector(n); }, sectors_);
      if (!mini) return std::unexpected(damaged("its mini stream: " + mini.error().message));
      mini_stream_ = std::move(*mini);
      auto minifat = chain(
          fat_, u32(file_, 60), sector_, std::nullopt, [&](uint32_t n) { return sector(n); }, sectors_);
      if (!minifat) return std::unexpected(damaged("its mini FAT: " + minifat.error().message));
      for (size_t i = 0; i + 4 <= minifat->size(); i += 4) minifat_.push_back(u32(*minifat, i));
    }
    return {};
  }

  Result<std::optional<std::string>> stream(std::string_view wanted) const {
    std::string lower;
    for (char c : wanted) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    // The root's children form a binary tree through their siblings.
    std::vector<bool> seen(entries_.size());
    std::vector<uint32_t> todo{entries_[0].child};
    while (!todo.empty()) {
      uint32_t i = todo.back();
      todo.pop_back();
      if (i == kNoStream) continue;
      if (i >= entries_.size() || seen[i]) return std::unexpected(damaged("its directory tree is broken"));
      seen[i] = true;
      const Entry& e = entries_[i];
      if (e.type == kStreamEntry && e.name == lower) return read(e);
      todo.push_back(e.left);
      todo.push_back(e.right);
    }
    return std::optional<std::string>();
  }

 private:
  std::string_view sector(uint32_t n) const {
    const size_t at = (size_t(n) + 1) * sector_;
    return file_.substr(at, sector_);  // the last one may be short
  }
  std::string_view mini_sector(uint32_t n) const {
    const size_t at = size_t(n) * 64;
    return at < mini_stream_.size() ? std::string_view(mini_stream_).substr(at, 64) : std::string_view();
  }

  Entry entry(std::string_view dir, size_t at) const {
    Entry e;
    const size_t name_bytes = std::min<size_t>(u16(dir, at + 64), 64);
    for (size_t i = 0; i + 1 < name_bytes; i += 2) {
      uint16_t c = u16(dir, at + i);
      if (c == 0) break;
      e.name += c < 0x80 ? char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : '?';
    }
    e.type = static_cast<uint8_t>(dir[at + 66]);
    e.left = u32(dir, at + 68);
    e.right = u32(dir, at + 72);
    e.child = u32(dir, at + 76);
    e.start = u32(dir, at + 116);
    // Version 3 files may leave garbage in the size's high half.
    e.size = version4_ ? u64(dir, at + 120) : u32(dir, at + 120);
    return e;
  }

  // The bytes of a chain of sectors, `size` of them when known (else the
  // whole chain); every sector is visited once at most.
  template <class SectorOf>
  static Result<std::string> chain(const std::vector<uint32_t>& table, uint32_t start, size_t unit,
                                   std::optional<uint64_t> size, SectorOf sector_of, size_t count) {
    if (size && *size > count * unit) return fail("a stream is larger than the file");
    std::string out;
    std::vector<bool> seen(count);
    for (uint32_t n = start; n != kEndOfChain;) {
      if (size && out.size() >= *size) break;
      if (n >= count || n >= table.size() || seen[n]) return fail("a sector chain is broken");
      seen[n] = true;
      std::string_view s = sector_of(n);
      out.append(s.data(), s.size());
      n = table[n];
    }
    if (size) {
      if (out.size() < *size) return fail("a stream ends before its size");
      out.resize(static_cast<size_t>(*size));
    }
    return out;
  }

  Result<std::optional<std::string>> read(const Entry& e) const {
    if (e.size > file_.size()) return std::unexpected(damaged("a stream is larger than the file"));
    Result<std::string> bytes =
        e.size < cutoff_ ? chain(
                               minifat_, e.start, 64, e.size, [&](uint32_t n) { return mini_sector(n); },
                               (mini_stream_.size() + 63) / 64)
                         : chain(
                               fat_, e.start, sector_, e.size, [&](uint32_t n) { return sector(n); }, sectors_);
    if (!bytes) return std::unexpected(damaged("the stream " + e.name + ": " + bytes.error().message));
    return std::optional<std::string>(std::move(*bytes));
  }

  std::string_view file_;
  size_t sector_ = 512, sectors_ = 0;
  bool version4_ = false;
  uint32_t cutoff_ = 4096;
  std::vector<uint32_t> fat_, minifat_;
  std::vector<Entry> entries_;
  std::string mini_stream_;
};

}  // namespace

bool is_compound_file(std::string_view bytes) { return bytes.starts_with(kSignature); }

Result<std::optional<std::string>> compound_file_stream(std::string_view file,
                                                        std::initializer_list<std::string_view> names) {
  CompoundFile cf(file);
  VPOS_TRY(cf.open());
  for (std::string_view name : names) {
    auto s = cf.stream(name);
    if (!s || *s) return s;
  }
  return std::optional<std::string>();
}

}  // namespace vpos

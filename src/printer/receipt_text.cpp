#include "printer/receipt_text.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/ascii.hpp"

namespace vpos {

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = cp << 6 | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = U'\uFFFD';
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The Unicode White_Space property.
namespace {
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
}  // namespace

std::u32string normalize_receipt_text(std::u32string_view text) {
  // Whitespace is collapsed first and controls dropped afterwards, so a
  // control character between two spaces leaves two spaces behind, exactly as
  // the two steps read.
  std::u32string joined;
  joined.reserve(text.size());
  bool pending_space = false;
  for (char32_t c : text) {
    if (is_unicode_whitespace(c)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
  }
  std::u32string out;
  out.reserve(joined.size());
  for (char32_t c : joined)
    if (!is_control(c)) out.push_back(c);
  return out;
}

std::u32string fit_receipt_text(std::u32string_view text, size_t w) {
  if (text.size() <= w) return std::u32string(text);
  if (w < 4) return std::u32string(text.substr(0, w));
  std::u32string out(text.substr(0, w - 3));
  out += U"...";
  return out;
}

std::u32string cut_receipt_text(std::u32string_view text, size_t w) {
  return std::u32string(text.substr(0, std::min(w, text.size())));
}

std::u32string reorder_rtl_text(std::u32string_view text) {
  bool arabic = std::any_of(text.begin(), text.end(), [](char32_t c) { return c >= 0x0600 && c <= 0x06FF; });
  if (!arabic) return std::u32string(text);
  std::u32string out(text.rbegin(), text.rend());
  auto latin = [](char32_t c) {
    return c < 0x80 && !(c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r');
  };
  size_t i = 0;
  while (i < out.size()) {
    if (!latin(out[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < out.size() && latin(out[j])) ++j;
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
  return out;
}

namespace {

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

// One converter per thread: iconv descriptors carry state and are not safe to
// share, and opening one per line would cost more than the conversion.
iconv_t windows_1256_converter() {
  thread_local std::unique_ptr<void, IconvCloser> cd = [] {
    iconv_t h = iconv_open("WINDOWS-1256", "UTF-32LE");
    return std::unique_ptr<void, IconvCloser>(h == reinterpret_cast<iconv_t>(-1) ? nullptr : h);
  }();
  return static_cast<iconv_t>(cd.get());
}

void append_reference(std::vector<uint8_t>& out, char32_t c) {
  std::string ref = "&#" + std::to_string(static_cast<uint32_t>(c)) + ";";
  out.insert(out.end(), ref.begin(), ref.end());
}

void encode_windows_1256(std::u32string_view text, std::vector<uint8_t>& out) {
  iconv_t cd = windows_1256_converter();
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<uint8_t>(c));
      continue;
    }
    uint8_t in[4] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16),
                     static_cast<uint8_t>(c >> 24)};
    char buf[8];
    char* inp = reinterpret_cast<char*>(in);
    size_t inleft = sizeof in;
    char* outp = buf;
    size_t outleft = sizeof buf;
    // A character the code page lacks fails with EILSEQ; without a converter
    // every non-ASCII character is written as a reference.
    if (cd && iconv(cd, &inp, &inleft, &outp, &outleft) != static_cast<size_t>(-1) && inleft == 0 && outp - buf == 1) {
      out.push_back(static_cast<uint8_t>(buf[0]));
    } else {
      if (cd) iconv(cd, nullptr, nullptr, nullptr, nullptr);
      append_reference(out, c);
    }
  }
}

}  // namespace

std::vector<uint8_t> encode_receipt_line(std::u32string_view text, bool windows_1256) {
  std::vector<uint8_t> raw;
  raw.reserve(text.size() * 2);
  if (windows_1256) {
    encode_windows_1256(text, raw);
  } else {
    std::string utf8 = u32_to_utf8(text);
    for (unsigned char b : utf8) raw.push_back(b >= 0x20 && b <= 0x7E ? b : '?');
  }
  std::vector<uint8_t> out;
  out.reserve(raw.size());
  for (uint8_t b : raw)
    if (b >= 0x20 && b != 0x7F) out.push_back(b);
  return out;
}

bool is_cash_payment_text(std::string_view method_text) {
  // Full Unicode lower-casing maps no character other than the ASCII capitals
  // onto "c", "a", "s" or "h", and Arabic letters have no case, so for these
  // four names ASCII lower-casing decides exactly the same.
  const std::string lower = ascii_lower(method_text);
  return lower == "cash" || lower == "نقدي" || lower == "نقد" || lower == "كاش";
}

}  // namespace vpos

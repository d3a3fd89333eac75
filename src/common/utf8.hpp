// UTF-8 helpers: decoding, validation and encoding of code points, and the
// Unicode white space around text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vpos {

struct Utf8Sequence {
  char32_t code_point;
  size_t length;
};

// The well-formed sequence that starts at text[i], or nothing.
inline std::optional<Utf8Sequence> utf8_sequence_at(std::string_view text, size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (i >= n) return std::nullopt;
  unsigned char c = s[i];
  if (c < 0x80) return Utf8Sequence{c, 1};
  size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else return std::nullopt;
  if (i + len > n) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  return Utf8Sequence{cp, len};
}

inline bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    auto seq = utf8_sequence_at(text, i);
    if (!seq) return false;
    i += seq->length;
  }
  return true;
}

// Appends the UTF-8 form of a code point (the caller keeps it a scalar value).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Whether XML 1.0 allows the character in a document: tab, line feed,
// carriage return, and U+0020 to U+10FFFF except the surrogates, U+FFFE and
// U+FFFF.
inline bool is_xml_char(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The text with every character XML 1.0 does not allow, and every byte that
// is not part of well-formed UTF-8, replaced by U+FFFD, as spreadsheet
// programs do. A NUL is such a character too, so nothing after it is lost.
inline std::string xml_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto seq = utf8_sequence_at(text, i);
    if (seq && is_xml_char(seq->code_point)) {
      out.append(text.substr(i, seq->length));
      i += seq->length;
    } else {
      append_utf8(out, 0xFFFD);
      i += seq ? seq->length : 1;
    }
  }
  return out;
}

// The White_Space property: tab to carriage return, space, U+0085, no-break
// space, U+1680, U+2000 to U+200A, the line and paragraph separators,
// U+202F, U+205F, U+3000.
inline bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white space character that starts text at i, or 0 when the
// character there is none (or is not well-formed UTF-8).
inline size_t white_space_at(std::string_view text, size_t i) {
  auto seq = utf8_sequence_at(text, i);
  return seq && is_unicode_whitespace(seq->code_point) ? seq->length : 0;
}

// text without its leading and trailing Unicode white space.
inline std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t w = white_space_at(text, start);
    if (w == 0) break;
    start += w;
  }
  size_t end = text.size();
  while (end > start) {
    // The last character: step back over continuation bytes (at most three).
    size_t from = end - 1;
    while (from > start && end - from < 4 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
    size_t w = white_space_at(text, from);
    if (w == 0 || from + w != end) break;
    end = from;
  }
  return text.substr(start, end - start);
}

}  // namespace vpos

// ASCII case folding for protocol text: header names, URL schemes and hosts,
// file extensions, hex digits, TXT keys.
//
// Only 'A'..'Z' change; every other byte (UTF-8 included) is kept. It never
// follows the process locale, which a desktop program may have set to one
// whose case rules differ.
#pragma once

#include <string>
#include <string_view>

namespace vpos {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vpos

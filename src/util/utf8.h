// UTF-8 checks and conversions on byte strings, and ASCII case.
#pragma once

#include <string>
#include <string_view>

namespace converter::utf8 {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool valid(std::string_view text);

// The length of the well-formed sequence that `text` starts with, with its
// code point in `c`; 0 when `text` is empty or starts with none.
std::size_t decode(std::string_view text, char32_t& c);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_lossy(std::string_view text);

// `c` in lower case where it is an ASCII capital letter, else `c` itself.
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace converter::utf8

// The text helpers of the log: a string as a quoted literal, and the
// characters without a visible form made visible.
#include "util/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "util/utf8.h"

namespace converter::text {
namespace {

struct CodePointRange {
  char32_t first, last;
};

#include "util/unicode_tables.inc"

// Not printable, or a mark that would join the character before it (and then
// the closing quote), so that what the message holds is visible in the log.
template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t c) {
  auto after = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                [](char32_t x, const CodePointRange& r) { return x < r.first; });
  return after != std::begin(ranges) && c <= std::prev(after)->last;
}

bool escaped(char32_t c) { return in_ranges(escaped_ranges, c); }

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t length = utf8::decode(text.substr(i), c);
    if (length == 0) {
      // A byte that starts no well-formed sequence; the log stays UTF-8.
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text, i, length);
        }
    }
    i += length;
  }
  out += '"';
}

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t length = utf8::decode(text.substr(i), c);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    } else if (in_ranges(invisible_ranges, c)) {
      out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c));
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace converter::text

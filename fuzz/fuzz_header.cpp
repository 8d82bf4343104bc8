// Differential fuzzer: the hand-written header scan against std::regex, and
// parse_header against a plain split at ';'.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "formats/datev_lohn_gehalt/header.h"

namespace {

namespace dlg = converter::formats::datev_lohn_gehalt;

// std::regex recurses per character; longer lines add nothing to the search.
constexpr std::size_t max_line = 400;

std::vector<std::string> split_at_semicolons(const std::string& line) {
  std::vector<std::string> pieces(1);
  for (char c : line) {
    if (c == ';') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_line) return -1;
  static const std::regex pattern("[0-9]+;[0-9]+;[0-9]{1,2}/[0-9]{2,4}");
  const std::string line(reinterpret_cast<const char*>(data), size);

  const bool expected = std::regex_search(line, pattern);
  if (dlg::contains_header_pattern(line) != expected) __builtin_trap();
  if (!expected) return 0;

  const std::vector<std::string> pieces = split_at_semicolons(line);
  if (pieces.size() < 3) __builtin_trap();
  const dlg::Header header = dlg::parse_header(line);
  if (header.beraternummer != pieces[0] || header.mandantennummer != pieces[1] ||
      header.abrechnungszeitraum != pieces[2]) {
    __builtin_trap();
  }
  return 0;
}

// Whether a file may be an export, from its first line.
#include "formats/export_guess.h"

#include "formats/datev_lohn_gehalt/header.h"
#include "util/utf8.h"

namespace converter::formats {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or two digits, '/', two to four digits, not inside a longer run.
bool holds_period(std::string_view line) {
  // Goes on to the next slash when one does not fit: in "2024/03/15" the first has four digits
  // before it, the second has two on each side and passes.
  for (std::size_t slash = line.find('/'); slash != std::string_view::npos;
       slash = line.find('/', slash + 1)) {
    // Both counts cover the whole run of digits touching the slash, so a longer run cannot pass by
    // its end: "103/2024" counts 3 and 4 and is refused.
    std::size_t before = 0, after = 0;
    while (before < slash && is_digit(line[slash - 1 - before])) ++before;
    while (slash + 1 + after < line.size() && is_digit(line[slash + 1 + after])) ++after;
    if (before >= 1 && before <= 2 && after >= 2 && after <= 4) return true;
  }
  return false;
}

}  // namespace

bool may_be_export_line(std::string_view line) {
  bool digit = false, separator = false;
  for (char c : line) {
    digit |= is_digit(c);
    separator |= c == ';' || c == '\t';
  }
  return (digit && separator) || holds_period(line);
}

bool may_be_export(const FormatError& refused) {
  if (std::holds_alternative<EmptyFile>(refused.kind())) return false;
  if (auto* invalid = std::get_if<InvalidHeader>(&refused.kind())) {
    return may_be_export_line(invalid->line);
  }
  // Only IoError is left here, which carries no line to judge by, so the file counts as a possible
  // export.
  return true;
}

bool starts_with_header(std::string_view start) {
  std::size_t end = start.find_first_of("\r\n");
  // Without a line end `end` is npos, and substr then gives all of `start`.
  std::string_view line = start.substr(0, end);
  return utf8::valid(line) && datev_lohn_gehalt::contains_header_pattern(line);
}

}  // namespace converter::formats

#include "formats/datev_lohn_gehalt/header.h"

#include <fmt/format.h>

#include "formats/datev_lohn_gehalt/lines.h"
#include "util/utf8.h"

namespace converter::formats::datev_lohn_gehalt {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::size_t leading_digits(std::string_view s, std::size_t limit) {
  std::size_t n = 0;
  while (n < s.size() && n < limit && is_digit(s[n])) ++n;
  return n;
}

// The pattern's third part, right after its second ';': one or two digits,
// '/', then at least two digits (a longer year still holds a match).
bool period_at(std::string_view rest) {
  std::size_t month = leading_digits(rest, 3);
  if (month < 1 || month > 2 || month >= rest.size() || rest[month] != '/') return false;
  return leading_digits(rest.substr(month + 1), 2) == 2;
}

}  // namespace

std::string Header::display() const {
  return fmt::format("Beraternummer: {}; Mandantennummer: {}; Abrechnungszeitraum: {}",
                     beraternummer, mandantennummer, abrechnungszeitraum);
}

// A match needs two ';' with only digits (at least one) between them, a digit
// right before the first, and a period right after the second. Every ';' is
// tried as the second separator once, so each byte is looked at a bounded
// number of times.
bool contains_header_pattern(std::string_view line) {
  std::size_t first = line.find(';');
  while (first != std::string_view::npos) {
    std::size_t second = line.find(';', first + 1);
    if (second == std::string_view::npos) return false;
    std::string_view middle = line.substr(first + 1, second - first - 1);
    if (first > 0 && is_digit(line[first - 1]) && !middle.empty() && all_digits(middle) &&
        period_at(line.substr(second + 1))) {
      return true;
    }
    first = second;
  }
  return false;
}

namespace {

// `field` without a leading byte-order mark and White_Space at both ends.
std::string_view trimmed(std::string_view field) {
  char32_t c;
  for (std::size_t n; (n = utf8::decode(field, c)) > 0 && (c == 0xfeff || is_white_space(c));) {
    field.remove_prefix(n);
  }
  while (!field.empty()) {
    std::size_t last = field.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(field[last]) & 0xc0) == 0x80) --last;
    if (utf8::decode(field.substr(last), c) == 0 || !is_white_space(c)) break;
    field.remove_suffix(field.size() - last);
  }
  return field;
}

void append_loose(std::string& out, std::string_view field) {
  field = trimmed(field);
  for (std::size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    bool run_starts = is_digit(c) && (i == 0 || !is_digit(field[i - 1]));
    if (run_starts) {
      while (field[i] == '0' && i + 1 < field.size() && is_digit(field[i + 1])) ++i;
      c = field[i];
    }
    out += utf8::ascii_lower(c);
  }
}

}  // namespace

std::string loose_form(const Header& header) {
  std::string out;
  append_loose(out, header.beraternummer);
  out += ';';
  append_loose(out, header.mandantennummer);
  out += ';';
  append_loose(out, header.abrechnungszeitraum);
  return out;
}

std::string loose_field(std::string_view field) {
  std::string out;
  append_loose(out, field);
  return out;
}

Header parse_header(std::string_view line) {
  std::string_view pieces[3];
  for (std::string_view& piece : pieces) {
    std::size_t semicolon = line.find(';');
    piece = line.substr(0, semicolon);
    line = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
  }
  return Header{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2])};
}

}  // namespace converter::formats::datev_lohn_gehalt

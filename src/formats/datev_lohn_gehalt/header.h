// Header: the Beraternummer, Mandantennummer and Abrechnungszeitraum that name
// a group, and how they are found in the first line of an export file.
#pragma once

#include <string>
#include <string_view>

namespace converter::formats::datev_lohn_gehalt {

struct Header {
  std::string beraternummer;
  std::string mandantennummer;
  std::string abrechnungszeitraum;

  // Byte for byte in all three fields: 048274 and 48274 differ.
  bool operator==(const Header&) const = default;

  // "Beraternummer: {}; Mandantennummer: {}; Abrechnungszeitraum: {}"
  std::string display() const;
};

// The header as a clerk would read it, for finding groups that may be one
// client's: in each field a leading byte-order mark and White_Space at both
// ends left out, ASCII letters in lower case, and every run of ASCII digits
// without its leading zeros (a run of zeros keeps one). The fields are
// joined with ';', which none holds.
std::string loose_form(const Header& header);
// The loose form of one field, as in loose_form.
std::string loose_field(std::string_view field);

// Whether `line` contains, anywhere, a match of
// [0-9]+;[0-9]+;[0-9]{1,2}/[0-9]{2,4} (ASCII digits only). Linear time, no
// recursion, whatever the line's length.
bool contains_header_pattern(std::string_view line);

// Cuts the whole line at ';' and takes pieces 1 to 3 as written. Only for a
// line that contains the header pattern, which guarantees three pieces.
Header parse_header(std::string_view line);

}  // namespace converter::formats::datev_lohn_gehalt

/*
 * Checks the steps from a file's first line to a group's header. contains_header_pattern decides
 * whether a line holds a header at all, and parse_header then splits the line into three fields.
 * From these, loose_form makes a text that is equal for headers differing only in details such as
 * leading zeros, and display makes the labelled text. Apart from two very long lines, the tests
 * are tables of input and exact result.
 */
#include "formats/datev_lohn_gehalt/header.h"

#include <gtest/gtest.h>

#include <string>

namespace converter::formats::datev_lohn_gehalt {
namespace {

TEST(HeaderPattern, DecidesLikeTheRegularExpression) {
  struct Case {
    std::string line;
    bool match;
  };
  // The pattern may start and end inside the line: digits, ";", digits, ";", one or two digits,
  // "/", two digits. So "11/20234" matches on its first two year digits, but "123/2023" fails
  // because three digits stand between the ";" and the "/".
  const Case cases[] = {
      {"123;048274;11/2023", true},
      {"123;048274;1/23", true},
      {"123;048274;11/2023;X", true},
      {"x123;048274;11/2023", true},
      {"1;2;3;4;11/2023", true},
      {"123;048274;11/2023 ", true},
      {"123;048274;11/20234", true},
      {"a;1;2;3/45", true},
      {"abc 9;9;9/99 def", true},
      {"123;048274;123/2023", false},
      {"123 ; 048274 ; 11/2023", false},
      {"Beraternummer;Mandantennummer;Abrechnungszeitraum", false},
      {"123;048274;11/2", false},
      {"123;;11/2023", false},
      {";048274;11/2023", false},
      {"123;048274;/2023", false},
      {"123;04x274;11/2023", false},
      {"123;048274;11-2023", false},
      {"", false},
      {"\xEF\xBB\xBF" "123;048274;11/2023", true},
      {"\xD9\xA1;\xD9\xA2;\xD9\xA3/\xD9\xA4\xD9\xA4", false},  // Arabic-Indic digits
      {"1;2;3;4;5", false},
      {";;;1;2;34/56", true},
      {";;;1;;2;3/56", false},
      {";;;1;2;3/56", true},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_header_pattern(c.line), c.match) << c.line;
}

TEST(HeaderPattern, FiftyMegabyteLineIsDecided) {
  std::string line(50 * 1000 * 1000, '7');
  // The line becomes 7;77;77; and so on: piece after piece starts like a header, but no "/" ever
  // completes one.
  for (std::size_t i = 1; i < line.size(); i += 3) line[i] = ';';  // ";" every third byte
  EXPECT_FALSE(contains_header_pattern(line));
  line += "1;2;11/2023";
  EXPECT_TRUE(contains_header_pattern(line));
  // One run of digits without any ";": a search that began again at each byte and read to the end
  // would take quadratic time.
  std::string digits(50 * 1000 * 1000, '1');
  EXPECT_FALSE(contains_header_pattern(digits));
}

TEST(ParseHeader, TakesTheFirstThreePiecesOfTheWholeLine) {
  struct Case {
    std::string line;
    Header header;
  };
  // The split starts at the line's first byte, not where the pattern matched: in "1;2;3;4;11/2023"
  // the match is 3;4;11/2023, yet the header is 1, 2, 3.
  const Case cases[] = {
      {"123;048274;11/2023", {"123", "048274", "11/2023"}},
      {"123;048274;11/2023;X", {"123", "048274", "11/2023"}},
      {"x123;048274;11/2023", {"x123", "048274", "11/2023"}},
      {"1;2;3;4;11/2023", {"1", "2", "3"}},
      {"123;048274;11/2023 ", {"123", "048274", "11/2023 "}},
      {"123;048274;11/20234", {"123", "048274", "11/20234"}},
      {"\xEF\xBB\xBF" "1;2;3/45", {"\xEF\xBB\xBF" "1", "2", "3/45"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_header(c.line), c.header) << c.line;
}

TEST(Header, LooseFormSetsAsideWhatAClerkDoesNotSee) {
  // Leading zeros go from every run of digits, not just from the start of a field, and a run of
  // zeros keeps one: "A0B00" becomes "a0b0" and "x0010y" becomes "x10y".
  const struct {
    Header header;
    const char* loose;
  } cases[] = {
      {{"123", "048274", "03/2024"}, "123;48274;3/2024"},
      {{"\xEF\xBB\xBF" "123", "48274", "3/2024 "}, "123;48274;3/2024"},
      {{" \t123\xC2\xA0", "\xE3\x80\x80" "048274", "03/2024\r"}, "123;48274;3/2024"},
      {{"\xEF\xBB\xBF \xEF\xBB\xBF" "1", "2", "3/45"}, "1;2;3/45"},
      {{"Export 007", "0", "00/0000"}, "export 7;0;0/0"},
      {{"A0B00", "x0010y", "1/2 0"}, "a0b0;x10y;1/2 0"},
      // Inside a field blanks stay, and a mark that is not leading is kept.
      {{"1 2", "2\xEF\xBB\xBF", "3/45\xE2\x80\x8B"}, "1 2;2\xEF\xBB\xBF;3/45\xE2\x80\x8B"},
      // Umlauts keep their case: only ASCII letters fold.
      {{"\xC3\x84", "b", "3/45"}, "\xC3\x84;b;3/45"},
  };
  for (const auto& c : cases) EXPECT_EQ(loose_form(c.header), c.loose) << c.loose;
}

TEST(Header, DisplayForm) {
  Header h{"12345", "678", "11/2023"};
  EXPECT_EQ(h.display(), "Beraternummer: 12345; Mandantennummer: 678; Abrechnungszeitraum: 11/2023");
}

}  // namespace
}  // namespace converter::formats::datev_lohn_gehalt

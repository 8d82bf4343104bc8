#include "util/utf8.h"

#include <gtest/gtest.h>

namespace converter::utf8 {
namespace {

TEST(Utf8, ValidatesLikeTheStandardDecoder) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii, long enough to take the word-wise path 0123456789", true},
      {"M\xC3\xA4rz", true},
      {"\xEF\xBB\xBF" "123;4;11/2023", true},
      {"\xF0\x9F\x98\x80", true},                      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xE4", false},                                 // Latin-1 ä
      {"abcdefghijklmnopqrstuvwxyz\xE4", false},       // after the fast path
      {"\xC3", false},                                 // truncated
      {"\xC0\xAF", false},                             // overlong '/'
      {"\xE0\x80\xAF", false},                         // overlong
      {"\xED\xA0\x80", false},                         // surrogate U+D800
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF\xFE" "1\x00" "2\x00", false},             // UTF-16 with byte-order mark
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.text), c.valid) << c.text;
}

TEST(Utf8, LossyReplacesEachIllFormedPart) {
  EXPECT_EQ(to_lossy("M\xC3\xA4rz"), "M\xC3\xA4rz");
  EXPECT_EQ(to_lossy("a\xE4" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // one truncated sequence, one mark
  EXPECT_EQ(to_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace converter::utf8

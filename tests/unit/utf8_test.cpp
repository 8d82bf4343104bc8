#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/utf8_paths.h"

namespace converter::utf8 {
namespace {

struct Case {
  std::string text;
  bool valid;
};

const Case sequences[] = {
    {"", true},
    {"plain ascii, long enough to take the word-wise path 0123456789", true},
    {"M\xC3\xA4rz", true},
    {"\xEF\xBB\xBF" "123;4;11/2023", true},
    {"\xC2\x80", true},                              // U+0080
    {"\xDF\xBF", true},                              // U+07FF
    {"\xE0\xA0\x80", true},                          // U+0800
    {"\xE2\x82\xAC", true},                          // euro sign
    {"\xED\x9F\xBF", true},                          // U+D7FF, just below the surrogates
    {"\xEE\x80\x80", true},                          // U+E000, just above them
    {"\xEF\xBF\xBF", true},                          // U+FFFF
    {"\xF0\x90\x80\x80", true},                      // U+10000
    {"\xF0\x9F\x98\x80", true},                      // U+1F600
    {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
    {"\xE4", false},                                 // Latin-1 ä
    {"abcdefghijklmnopqrstuvwxyz\xE4", false},       // after the fast path
    {"\xC3", false},                                 // truncated
    {"\xC3" "a", false},
    {"\xE2\x82", false},
    {"\xE2\x82" "a", false},
    {"\xE2", false},
    {"\xF0\x9F\x98", false},
    {"\xF0\x9F", false},
    {"\xF0", false},
    {"\xC2\xC2\x80", false},                         // lead where a continuation belongs
    {"\xC0\xAF", false},                             // overlong '/'
    {"\xC1\xBF", false},
    {"\xC0", false},                                 // C0 and C1 alone: never a lead byte,
    {"\xC1", false},                                 // whatever follows
    {"\xC1" "a", false},
    {"\xE0\x80\xAF", false},                         // overlong
    {"\xE0\x9F\xBF", false},
    {"\xF0\x80\x80\xAF", false},
    {"\xF0\x8F\xBF\xBF", false},
    {"\xED\xA0\x80", false},                         // surrogate U+D800
    {"\xED\xBF\xBF", false},                         // surrogate U+DFFF
    {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
    {"\xF5\x80\x80\x80", false},
    {"\xF7\xBF\xBF\xBF", false},
    {"\xF8\x88\x80\x80\x80", false},                 // five-byte form
    {"\xFC\x84\x80\x80\x80\x80", false},             // six-byte form
    {"\xFE", false},
    {"\xFF\xFE" "1\x00" "2\x00", false},             // UTF-16 with byte-order mark
    {"\x80", false},                                 // stray continuation bytes
    {"\x9F", false},
    {"\xBF", false},
    {"a\x80" "b", false},
    {"\xC3\xA4\xA4", false},
    {"\xE2\x82\xAC\x80", false},
    {"\xF0\x9F\x98\x80\x80", false},
};

// Names the checks that do not give `expected` for `text`; empty if all do.
std::string disagreeing(std::string_view text, bool expected) {
  std::string names;
  if (valid(text) != expected) names += " valid";
  if (valid_scalar(text) != expected) names += " scalar";
  for (const ValidPath& path : valid_paths()) {
    if (path.valid(text) != expected) names.append(" ").append(path.name);
  }
  return names;
}

// `size` bytes of German text that end on a character boundary, with ASCII
// in front where a character would not fit.
std::string german_padding(std::size_t size) {
  static const std::string prose = [] {
    std::string s;
    while (s.size() < 512) s += "Gehaltsübersicht für März: 3.512,45 € brutto, Zuschläge 😀; ";
    return s;
  }();
  std::size_t cut = size;
  while (cut > 0 && (static_cast<unsigned char>(prose[cut]) & 0xc0) == 0x80) --cut;
  return std::string(size - cut, 'a') + prose.substr(0, cut);
}

// An independent decoder: shortest form, no surrogates, nothing above U+10FFFF.
bool decodes(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (n == 0 || lead >= 0xf8 || text.size() - i < n) return false;
    char32_t c = lead & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned byte = static_cast<unsigned char>(text[i + k]);
      if ((byte & 0xc0) != 0x80) return false;
      c = (c << 6) | (byte & 0x3f);
    }
    static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < shortest[n] || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff) return false;
    i += n;
  }
  return true;
}

TEST(Utf8, ValidatesLikeTheStandardDecoder) {
  for (const auto& c : sequences) {
    EXPECT_EQ(valid(c.text), c.valid) << c.text;
    EXPECT_EQ(disagreeing(c.text, c.valid), "") << c.text;
  }
}

// The vector checks work in blocks and carry the last bytes of one block into
// the next: every sequence goes at every offset across the first blocks, after
// ASCII and after German text, at the very end and followed by more text. A
// bad byte that ends a block is seen only through that carry when the next
// block is ASCII, or is the zero padding behind a text whose length is a
// multiple of 64.
TEST(Utf8, EveryCheckAgreesAtEveryOffset) {
  for (const auto& c : sequences) {
    for (std::size_t offset = 0; offset <= 70; ++offset) {
      for (bool ascii : {true, false}) {
        const std::string before = ascii ? std::string(offset, ' ') : german_padding(offset);
        // After the ASCII run the next 64-byte piece is all ASCII.
        for (const std::string& after :
             {std::string(), std::string(140 - offset, 'b'), "ü" + german_padding(130 - offset)}) {
          std::string text = before + c.text + after;
          ASSERT_EQ(disagreeing(text, c.valid), "")
              << "offset " << offset << " in " << (ascii ? "ASCII" : "German text")
              << " followed by " << after.size() << " bytes: " << text;
        }
      }
    }
  }
}

// All strings of up to four bytes taken from the values where the classes of
// byte change: every lead, continuation range and limit meets every other.
TEST(Utf8, ShortStringsOfBoundaryBytes) {
  const std::vector<unsigned char> bytes = {
      0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1,
      0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xf7, 0xf8, 0xfb, 0xfc, 0xfe, 0xff};
  std::vector<std::string> strings = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& s : strings) {
      for (unsigned char b : bytes) longer.push_back(s + static_cast<char>(b));
    }
    strings = std::move(longer);
    for (const std::string& s : strings) {
      ASSERT_EQ(disagreeing(s, decodes(s)), "") << testing::PrintToString(s);
    }
  }
}

// Dense multi-byte text over several blocks: cut at every length, and every
// byte in turn replaced by one that breaks or shifts the sequences around it.
TEST(Utf8, CutAndDamagedGermanText) {
  const std::string text = german_padding(200);
  ASSERT_TRUE(decodes(text));
  for (std::size_t length = 0; length <= text.size(); ++length) {
    std::string_view cut = std::string_view(text).substr(0, length);
    ASSERT_EQ(disagreeing(cut, decodes(cut)), "") << "cut at " << length;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (char replacement : {'a', '\x80', '\xbf', '\xc3', '\xe2', '\xf0', '\xff'}) {
      std::string damaged = text;
      damaged[i] = replacement;
      ASSERT_EQ(disagreeing(damaged, decodes(damaged)), "")
          << "byte " << i << " replaced by " << int(static_cast<unsigned char>(replacement));
    }
  }
}

TEST(Utf8, LossyReplacesEachIllFormedPart) {
  EXPECT_EQ(to_lossy("M\xC3\xA4rz"), "M\xC3\xA4rz");
  EXPECT_EQ(to_lossy("a\xE4" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // one truncated sequence, one mark
  EXPECT_EQ(to_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace converter::utf8

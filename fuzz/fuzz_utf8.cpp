// Holds every vectorized UTF-8 check against the byte-by-byte one: on the
// input as given, and on the input placed at each offset of a 64-byte piece,
// after ASCII and after German text, at the end of the text and followed by
// more, so that every byte of it meets every block boundary. Text that is
// well-formed and ends on a character boundary in front, and text that
// starts with no continuation byte behind, do not change the answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/utf8.h"
#include "util/utf8_paths.h"

namespace {

namespace utf8 = converter::utf8;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_all(std::string_view text, bool expected) {
  for (const utf8::ValidPath& path : utf8::valid_paths()) check(path.valid(text) == expected);
}

// `size` bytes of well-formed text: spaces, or German text with ASCII in
// front where a character would not fit.
std::string padding(std::size_t size, bool german) {
  static const std::string prose = [] {
    std::string s;
    while (s.size() < 256) s += "Zuschläge für März: 3.512,45 € brutto 😀; ";
    return s;
  }();
  if (!german) return std::string(size, ' ');
  std::size_t cut = size;
  while (cut > 0 && (static_cast<unsigned char>(prose[cut]) & 0xc0) == 0x80) --cut;
  return std::string(size - cut, 'a') + prose.substr(0, cut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // In libFuzzer's own buffer of exactly `size` bytes, a read past the end
  // is caught by the address sanitizer.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool expected = utf8::valid_scalar(input);
  check(utf8::valid(input) == expected);
  check_all(input, expected);

  std::string text;
  for (bool german : {false, true}) {
    for (std::size_t offset = 0; offset < 64; ++offset) {
      text = padding(offset, german);
      text.append(input);
      check_all(text, expected);
      // Behind ASCII the next pieces are ASCII only; behind German text
      // a lead byte follows at once.
      text.append(german ? "ü" + padding(100, true) : padding(130, false));
      check_all(text, expected);
      if (offset == 0) check(utf8::valid_scalar(text) == expected);
    }
  }
  return 0;
}

/*
 * Pins the two texts an IoError gives, the plain message of display() and the quoted, escaped form
 * of diagnostic(), and two helpers that make unusual characters visible. append_escaped quotes its
 * text and escapes widely; visible is for names and leaves more as it is. Errors made with a
 * message show their kind and text, while those made from an errno value show the code as well.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "sys/io_error.h"
#include "util/text.h"

namespace converter::sys {
namespace {

TEST(IoError, OwnMessageTexts) {
  IoError utf8 = IoError::invalid_utf8();
  EXPECT_EQ(utf8.display(), "stream did not contain valid UTF-8");
  EXPECT_EQ(utf8.diagnostic(),
            "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }");
  IoError zero = IoError::custom(ErrorKind::WriteZero, "failed to write whole buffer");
  EXPECT_EQ(zero.display(), "failed to write whole buffer");
  EXPECT_EQ(zero.diagnostic(),
            "Error { kind: WriteZero, message: \"failed to write whole buffer\" }");
}

TEST(IoError, EscapesTheMessage) {
  IoError e = IoError::custom(ErrorKind::Other, "a\"b\\c\td\re\nf\x01g\x7f" "h\xC2\x85" "i\xC3\xA4");
  EXPECT_EQ(e.diagnostic(),
            "Error { kind: Other, message: \"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\\u{7f}h\\u{85}i\xC3\xA4\" }");
}

// What is not printable, or would join the character before it, is shown as
// its code point; everything else stays as it is.
TEST(IoError, EscapesWhatIsNotPrintable) {
  struct Case {
    // A std::string with a given length, since the first case holds a zero byte at which a C
    // string would end.
    std::string text;
    // Includes the surrounding quotes, which append_escaped adds itself. Cases that expect
    // unchanged UTF-8 use ordinary literals, as a raw one would not turn \xE2 into a byte.
    const char* escaped;
  };
  const Case cases[] = {
      {{"a\0b", 3}, R"("a\0b")"},
      {"\x01 ~\x1f\x1b\x7f", R"("\u{1} ~\u{1f}\u{1b}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                // next line, a control
      {"\xC2\xA0\xE2\x80\xAF", R"("\u{a0}\u{202f}")"},  // no-break spaces
      {"\xE3\x80\x80", R"("\u{3000}")"},          // ideographic space
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},
      {"\xC2\xAD", R"("\u{ad}")"},                // soft hyphen, a format character
      {"\xE2\x80\x8B\xEF\xBB\xBF", R"("\u{200b}\u{feff}")"},
      {"\xD8\x9C\xF3\xA0\x80\x81", R"("\u{61c}\u{e0001}")"},
      {"e\xCC\x81", R"("e\u{301}")"},             // combining acute accent
      {"\xE2\x80\x8C\xE2\x80\x8D", R"("\u{200c}\u{200d}")"},
      {"\xE2\x9D\xA4\xEF\xB8\x8F", "\"\xE2\x9D\xA4\\u{fe0f}\""},  // variation selector
      {"\xF3\xA0\x84\x80", R"("\u{e0100}")"},
      {"\xEE\x80\x80\xF3\xB0\x80\x80", R"("\u{e000}\u{f0000}")"},  // private use
      {"\xCD\xB7\xCD\xB8\xCD\xB9\xCD\xBA", "\"\xCD\xB7\\u{378}\\u{379}\xCD\xBA\""},  // unassigned
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", R"("\u{ffff}\u{10ffff}")"},
      // Printable, spacing marks included.
      {"\xC3\xA9 \xE6\x97\xA5 \xEF\xBF\xBD \xF0\x9F\x98\x80 \xE0\xA4\x83 \xEF\xBF\xBC",
       "\"\xC3\xA9 \xE6\x97\xA5 \xEF\xBF\xBD \xF0\x9F\x98\x80 \xE0\xA4\x83 \xEF\xBF\xBC\""},
      // Every byte outside well-formed UTF-8 on its own.
      {"\xFF\x80", R"("\u{fffd}\u{fffd}")"},
      {"a\xC3", R"("a\u{fffd}")"},
      {"\xE2\x82x", R"("\u{fffd}\u{fffd}x")"},
      {"\xC0\xAF", R"("\u{fffd}\u{fffd}")"},                         // overlong
      {"\xED\xA0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},             // surrogate
      {"\xF4\x90\x80\x80", R"("\u{fffd}\u{fffd}\u{fffd}\u{fffd}")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    text::append_escaped(out, c.text);
    EXPECT_EQ(out, c.escaped);
  }
}

TEST(IoError, VisibleFormOfNames) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // Code points are shown with at least four upper-case hex digits, so a tab gives U+0009. An
  // ill-formed byte becomes the character U+FFFD itself. Some literals are split because \xA0
  // would otherwise swallow the digits 03 behind it.
  const Case cases[] = {
      {"", ""},
      {"./M\xC3\xA4rz - Kopie.txt", "./M\xC3\xA4rz - Kopie.txt"},   // umlaut and space stay
      {"\xEF\xBB\xBF" "123", "<U+FEFF>123"},                          // byte-order mark (Cf)
      {"Scan\xE2\x80\xAEgpj.txt", "Scan<U+202E>gpj.txt"},            // right-to-left override
      {"Lohn\xC2\xA0" "03.TXT", "Lohn<U+00A0>03.TXT"},                 // no-break space (Zs)
      {"a\tb\x01\x7F", "a<U+0009>b<U+0001><U+007F>"},                  // Cc
      {"\xE2\x80\xA8\xE2\x80\xA9", "<U+2028><U+2029>"},                 // Zl, Zp
      {"\xE3\x80\x80", "<U+3000>"},                                       // ideographic space
      {"\xF3\xA0\x80\x81", "<U+E0001>"},                                 // more than four digits
      {"e\xCC\x81", "e\xCC\x81"},                                       // a combining mark shows
      {"\xEE\x80\x80", "\xEE\x80\x80"},                                 // private use is not Cf
      {"a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::visible(c.text), c.shown) << c.text;
}

#ifndef _WIN32
TEST(IoError, OsErrorsOnPosix) {
  struct Case {
    int code;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {EACCES, "PermissionDenied", "Permission denied"},
      {EPERM, "PermissionDenied", "Operation not permitted"},
      {ENOENT, "NotFound", "No such file or directory"},
      {EISDIR, "IsADirectory", "Is a directory"},
      {ENOSPC, "StorageFull", "No space left on device"},
      {ENAMETOOLONG, "InvalidFilename", "File name too long"},
      {EDQUOT, "QuotaExceeded", "Disk quota exceeded"},
      {ENXIO, "Uncategorized", "No such device or address"},
  };
  for (const auto& c : cases) {
    IoError e = IoError::os(c.code);
    // The number comes from the constant, as errno values differ between systems. Where ENOENT is
    // 2, the text ends in (os error 2).
    EXPECT_EQ(e.display(), std::string(c.message) + " (os error " + std::to_string(c.code) + ")");
    EXPECT_EQ(e.diagnostic(), "Os { code: " + std::to_string(c.code) + ", kind: " + c.kind +
                                  ", message: \"" + c.message + "\" }");
  }
}
#endif

}  // namespace
}  // namespace converter::sys

// Text as the log shows it: quoted as a literal, or with the characters that
// have no visible form written out.
#pragma once

#include <string>
#include <string_view>

namespace converter::text {

// Writes `text` as a debug string literal: quoted, with \0 \" \\ \t \r \n, and
// \u{hex} for every other character that is not printable (controls, format
// characters, separators other than the space, private use, unassigned) and
// for every combining mark. A byte that is not part of well-formed UTF-8
// becomes \u{fffd}.
void append_escaped(std::string& out, std::string_view text);

// `text` with every character that has no visible form (the categories Cc,
// Cf, Zl, Zp, and Zs other than the space: a byte-order mark, a
// right-to-left override, a no-break space) written as <U+XXXX>, upper-case
// hex of at least four digits. A byte that is not part of well-formed UTF-8
// becomes U+FFFD.
std::string visible(std::string_view text);

}  // namespace converter::text

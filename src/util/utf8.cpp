#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace converter::utf8 {
namespace {

// Length of the well-formed sequence at text[i], or 0 when it is ill-formed.
// The lead byte is known to be non-ASCII.
std::size_t sequence_length(const unsigned char* p, std::size_t left) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t k) { return k < left && (p[k] & 0xc0) == 0x80; };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (left < 2) return 0;
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = c == 0xed ? 0x9f : 0xbf;  // no surrogates
    if (p[1] < lo || p[1] > hi) return 0;
    return cont(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (left < 2) return 0;
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
    if (p[1] < lo || p[1] > hi) return 0;
    return cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal prefix of an ill-formed sequence; each such prefix
// becomes one U+FFFD.
std::size_t invalid_length(const unsigned char* p, std::size_t left) {
  unsigned char c = p[0], lo = 0x80, hi = 0xbf;
  std::size_t need;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 1;
  }
  if (left < 2 || p[1] < lo || p[1] > hi) return 1;
  std::size_t n = 2;
  while (n < need && n < left && (p[n] & 0xc0) == 0x80) ++n;
  return n;
}

}  // namespace

bool valid(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    // Most export files are ASCII: skip 16 bytes at a time while no high bit is set.
    while (i + 16 <= n) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if ((a | b) & 0x8080808080808080ull) break;
      i += 16;
    }
    while (i < n && p[i] < 0x80) {
      ++i;
      if ((i & 15) == 0) break;
    }
    if (i < n && p[i] >= 0x80) {
      std::size_t len = sequence_length(p + i, n - i);
      if (len == 0) return false;
      i += len;
    }
  }
  return true;
}

std::string to_lossy(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  std::string out;
  out.reserve(n);
  while (i < n) {
    if (p[i] < 0x80) {
      out += static_cast<char>(p[i++]);
      continue;
    }
    std::size_t len = sequence_length(p + i, n - i);
    if (len != 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_length(p + i, n - i);
    }
  }
  return out;
}

}  // namespace converter::utf8

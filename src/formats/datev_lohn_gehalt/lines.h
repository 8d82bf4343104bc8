// The line rules of export files.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/lines.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace converter::formats::datev_lohn_gehalt {

// Splits a text at every LF; a CR right before the LF is part of the line
// end, any other CR is text. A final LF does not start another line.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  // The next line, or false when none is left.
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    const char* start = text_.data() + pos_;
    std::size_t left = text_.size() - pos_;
    const char* nl = util::find_lf(start, left);
    if (!nl) {
      line = std::string_view(start, left);
      pos_ = text_.size();
      return true;
    }
    std::size_t length = static_cast<std::size_t>(nl - start);
    pos_ += length + 1;
    if (length > 0 && start[length - 1] == '\r') --length;
    line = std::string_view(start, length);
    return true;
  }

  // The text after the lines returned so far.
  std::string_view rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A text that holds no LF but at least one CR has its lines ended by CR
// (Excel's "CSV (Macintosh)"): every CR becomes an LF, in place, so that the
// LF rules apply. Any other text stays as it is. Gives whether it changed.
inline bool end_lines_at_cr(std::string_view text) {
  if (util::find_lf(text.data(), text.size())) return false;
  char* p = const_cast<char*>(text.data());
  char* end = p + text.size();
  bool changed = false;
  while (auto cr = static_cast<char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)))) {
    *cr = '\n';
    p = cr + 1;
    changed = true;
  }
  return changed;
}

// Whether `c` is Unicode White_Space, the characters of a blank line.
bool is_white_space(char32_t c);

// Whether `line` (valid UTF-8) is empty or only Unicode White_Space.
bool is_blank(std::string_view line);

namespace detail {

// An ASCII byte above the blank: never white space, so a line with one is
// no blank line; only lines without one need `is_blank`.
inline bool is_solid(char c) { return c > 0x20 && static_cast<unsigned char>(c) < 0x80; }

// Bit i stands for byte i of a 64-byte block: `lf` for an LF, `solid` for a
// solid byte.
struct BlockMasks {
  std::uint64_t lf;
  std::uint64_t solid;
};

inline BlockMasks scan_block_portable(const char* block) {
  BlockMasks m{util::lf_bits_portable(block), 0};
  for (int i = 0; i < 64; ++i) m.solid |= std::uint64_t{is_solid(block[i])} << i;
  return m;
}

#if defined(__SSE2__)
inline BlockMasks scan_block(const char* block) {
  const __m128i blank = _mm_set1_epi8(0x20);
  BlockMasks m{0, 0};
  for (int i = 0; i < 4; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    // A signed compare: bytes from 0x80 up are negative and so not solid.
    auto solid_bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, blank)));
    m.lf |= util::lf_bits(v) << (16 * i);
    m.solid |= std::uint64_t{solid_bits} << (16 * i);
  }
  return m;
}
#else
inline BlockMasks scan_block(const char* block) { return scan_block_portable(block); }
#endif

// The lines of a text, a 64-byte block at a time: `start` is where the
// current line began, `solid_before` whether it has a solid byte in an
// earlier block.
struct LineWalk {
  const char* text;
  std::size_t start;
  bool solid_before = false;

  // Calls `fn(line)` for every line that ends in the block at `at` and is
  // not blank.
  template <class Fn>
  void block(std::size_t at, BlockMasks m, Fn&& fn) {
    while (m.lf != 0) {
      // The bits up to and including the first LF left in the block.
      std::uint64_t upto = m.lf ^ (m.lf - 1);
      std::size_t end = at + static_cast<std::size_t>(std::countr_zero(m.lf));
      m.lf &= m.lf - 1;
      bool solid = solid_before || (m.solid & upto) != 0;
      m.solid &= ~upto;
      std::string_view line(text + start, end - start);
      if (end > start && text[end - 1] == '\r') line.remove_suffix(1);
      if (solid || !is_blank(line)) fn(line);
      start = end + 1;
      solid_before = false;
    }
    solid_before = solid_before || m.solid != 0;
  }

  // The bytes from `at` to `end`, fewer than a block, and then the line that
  // runs to `end` without an LF, if any.
  template <class Fn>
  void finish(std::size_t at, std::size_t end, Fn&& fn) {
    if (at < end) {
      // Zero bytes pad the last block; they are neither LF nor solid.
      char last[64] = {};
      std::memcpy(last, text + at, end - at);
      block(at, scan_block(last), fn);
    }
    if (start < end) {
      std::string_view line(text + start, end - start);
      if (solid_before || !is_blank(line)) fn(line);
      start = end;
    }
  }
};

}  // namespace detail

// Calls `fn(line)` for every line of `text` that is not blank, in order, by
// the rules of `Lines`; `text` is valid UTF-8. The text is scanned 64 bytes
// at a time for line ends and solid bytes together, so most lines cost a few
// bit operations.
template <class Fn>
void for_each_entry(std::string_view text, Fn&& fn) {
  detail::LineWalk walk{text.data(), 0};
  std::size_t at = 0;
  for (; text.size() - at >= 64; at += 64) walk.block(at, detail::scan_block(text.data() + at), fn);
  walk.finish(at, text.size(), fn);
}

}  // namespace converter::formats::datev_lohn_gehalt

// Finding the LFs that end lines: the first or the last of a stretch, or
// every one of a text, 64 bytes at a time. The converter's one LF search.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace converter::util {

// The first LF of the `n` bytes at `p`, or null. The C library's search is
// the fastest there is for one.
inline const char* find_lf(const char* p, std::size_t n) {
  return static_cast<const char*>(std::memchr(p, '\n', n));
}

// The last LF of the `n` bytes at `p`, or null.
const char* last_lf(const char* p, std::size_t n);

// Bit i stands for byte i of the 64 bytes at `block`: set for an LF. Byte
// by byte, as the vector version must give it.
inline std::uint64_t lf_bits_portable(const char* block) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 64; ++i) bits |= std::uint64_t{block[i] == '\n'} << i;
  return bits;
}

#if defined(__SSE2__)
// The same for 16 bytes already loaded, for a scan that looks for other
// bytes in them as well.
inline std::uint64_t lf_bits(__m128i piece) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(piece, _mm_set1_epi8('\n'))));
}

inline std::uint64_t lf_bits(const char* block) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    bits |= lf_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i))) << (16 * i);
  }
  return bits;
}
#else
inline std::uint64_t lf_bits(const char* block) { return lf_bits_portable(block); }
#endif

// Calls `fn(at)` with the offset of every LF of `text`, in order. Lines of
// a few dozen bytes cost a few bit operations each, not a call.
template <class Fn>
void for_each_lf(std::string_view text, Fn&& fn) {
  const char* p = text.data();
  std::size_t n = text.size();
  auto each = [&](std::size_t at, std::uint64_t bits) {
    for (; bits != 0; bits &= bits - 1) fn(at + static_cast<std::size_t>(std::countr_zero(bits)));
  };
  std::size_t at = 0;
  for (; n - at >= 64; at += 64) each(at, lf_bits(p + at));
  if (at < n) {
    // Zero bytes pad the last block; they are no LF.
    char last[64] = {};
    std::memcpy(last, p + at, n - at);
    each(at, lf_bits(last));
  }
}

}  // namespace converter::util

// The entries of a group as the store keeps them: each followed by CR LF.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace converter::formats {

// Calls `fn(entry)` for every entry of `run`, each followed by CR LF, in
// order: the LFs are found 64 bytes at a time.
template <class Fn>
void for_each_stored(std::string_view run, Fn&& fn) {
  const char* p = run.data();
  std::size_t n = run.size();
  std::size_t start = 0;
  auto ends = [&](std::size_t at, std::uint64_t lf) {
    while (lf != 0) {
      std::size_t end = at + static_cast<std::size_t>(std::countr_zero(lf));
      lf &= lf - 1;
      fn(std::string_view(p + start, end - 1 - start));
      start = end + 1;
    }
  };
  std::size_t at = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  auto mask16 = [&](std::size_t k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    return static_cast<std::uint64_t>(
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))));
  };
  for (; n - at >= 64; at += 64) {
    ends(at, mask16(at) | mask16(at + 16) << 16 | mask16(at + 32) << 32 | mask16(at + 48) << 48);
  }
  for (; n - at >= 16; at += 16) ends(at, mask16(at));
#endif
  for (; at < n; ++at) {
    if (p[at] == '\n') ends(at, 1);
  }
}

}  // namespace converter::formats

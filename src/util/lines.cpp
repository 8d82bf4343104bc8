// The backward LF search, 16 bytes at a time where the processor allows.
#include "util/lines.h"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace converter::util {

const char* last_lf(const char* p, std::size_t n) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  for (; n >= 16; n -= 16) {
    auto block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf)));
    if (found != 0) return p + n - 16 + (31 - std::countl_zero(found));
  }
#endif
  while (n > 0) {
    if (p[--n] == '\n') return p + n;
  }
  return nullptr;
}

}  // namespace converter::util

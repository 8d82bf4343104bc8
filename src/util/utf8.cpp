#include "util/utf8.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "util/utf8_paths.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace converter::utf8 {

std::size_t decode(std::string_view text, char32_t& c) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    c = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    c = lead & 0x0f;
    if (lead == 0xe0) lo = 0xa0;  // no overlong forms
    if (lead == 0xed) hi = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    c = lead & 0x07;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if (byte(k) < lo || byte(k) > hi) return 0;
    lo = 0x80;
    hi = 0xbf;
    c = (c << 6) | (byte(k) & 0x3f);
  }
  return length;
}

namespace {

// Length of the well-formed sequence at p, or 0 when it is ill-formed. The
// lead byte is known to be non-ASCII.
std::size_t sequence_length(const unsigned char* p, std::size_t left) {
  char32_t unused;
  return decode(std::string_view(reinterpret_cast<const char*>(p), left), unused);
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

bool valid_scalar(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = sequence_length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

#if defined(__x86_64__)
namespace {

// Index of the first byte at or after p[i] that is not ASCII, or n.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
  auto load = [&](std::size_t k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
  };
  for (; i + 64 <= n; i += 64) {
    __m128i any =
        _mm_or_si128(_mm_or_si128(load(i), load(i + 16)), _mm_or_si128(load(i + 32), load(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    int high = _mm_movemask_epi8(load(i));
    if (high != 0) return i + static_cast<unsigned>(__builtin_ctz(high));
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// SSE2 has no byte shuffle for the table lookups below: it only skips ASCII
// quickly and checks the rest sequence by sequence. A non-ASCII byte right
// after an ASCII one must be a lead byte, so that is where checking resumes.
// Still faster than valid_scalar on every input of bench/micro.cpp, German
// prose included, so processors without SSSE3 keep it.
bool valid_sse2(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (true) {
    i = skip_ascii(p, i, n);
    if (i == n) return true;
    do {
      std::size_t len = sequence_length(p + i, n - i);
      if (len == 0) return false;
      i += len;
    } while (i < n && p[i] >= 0x80);
  }
}

// The lookup check looks at every pair of adjacent bytes (b1 b2). Each class of
// ill-formed pair below is a condition on the high nibble of b1, on its low
// nibble and on the high nibble of b2, so three 16-entry tables, one per
// nibble, ANDed together flag it.
enum : std::uint8_t {
  too_short = 1 << 0,          // lead byte, then no continuation byte
  too_long = 1 << 1,           // ASCII, then a continuation byte
  overlong_2 = 1 << 2,         // C0 or C1, then a continuation byte
  overlong_3 = 1 << 3,         // E0, then 80..9F
  surrogate = 1 << 4,          // ED, then A0..BF
  too_large = 1 << 5,          // F4..FF, then 90..BF
  overlong_4 = 1 << 6,         // F0, then 80..8F; also F5..FF, then 80..8F (too large)
  two_continuations = 1 << 7,  // well-formed only as the third or fourth byte
};

struct NibbleTables {
  std::array<std::uint8_t, 16> b1_high, b1_low, b2_high;
};

constexpr NibbleTables make_tables() {
  NibbleTables t{};
  for (int v = 0; v < 16; ++v) {
    std::uint8_t h = too_short;
    if (v < 0x8) h = too_long;
    if (v >= 0x8 && v <= 0xb) h = two_continuations;
    if (v == 0xc) h |= overlong_2;
    if (v == 0xe) h |= overlong_3 | surrogate;
    if (v == 0xf) h |= too_large | overlong_4;
    t.b1_high[v] = h;

    std::uint8_t l = too_short | too_long | two_continuations;
    if (v <= 0x1) l |= overlong_2;
    if (v == 0x0) l |= overlong_3;
    if (v == 0xd) l |= surrogate;
    if (v >= 0x4) l |= too_large;
    if (v == 0x0 || v >= 0x5) l |= overlong_4;
    t.b1_low[v] = l;

    std::uint8_t c = too_short;
    if (v >= 0x8 && v <= 0xb) {
      c = too_long | overlong_2 | two_continuations;
      if (v <= 0x9) c |= overlong_3;
      if (v >= 0xa) c |= surrogate;
      if (v >= 0x9) c |= too_large;
      if (v == 0x8) c |= overlong_4;
    }
    t.b2_high[v] = c;
  }
  return t;
}

constexpr NibbleTables tables = make_tables();

// A block whose last three bytes are above these still waits for continuation
// bytes: a lead at the end, a lead of three or four bytes one before it, a lead
// of four two before it.
constexpr std::array<std::uint8_t, 32> pending_limits = [] {
  std::array<std::uint8_t, 32> limits{};
  limits.fill(0xff);
  limits[29] = 0xef;
  limits[30] = 0xdf;
  limits[31] = 0xbf;
  return limits;
}();

[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i load16(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i lookup16(
    const std::array<std::uint8_t, 16>& table, __m128i index) {
  return _mm_shuffle_epi8(load16(table.data()), index);
}

// Nonzero bytes where `in`, following `prev`, is not well-formed.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i block_errors16(__m128i in,
                                                                           __m128i prev) {
  const __m128i nibble = _mm_set1_epi8(0x0f);
  __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
  __m128i pairs = _mm_and_si128(
      _mm_and_si128(lookup16(tables.b1_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                    lookup16(tables.b1_low, _mm_and_si128(prev1, nibble))),
      lookup16(tables.b2_high, _mm_and_si128(_mm_srli_epi16(in, 4), nibble)));
  // High bit set where a lead of three or four bytes stands two before, or a
  // lead of four three before: exactly there two continuation bytes follow
  // each other.
  __m128i third = _mm_subs_epu8(_mm_alignr_epi8(in, prev, 14), _mm_set1_epi8(0xe0 - 0x80));
  __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(in, prev, 13), _mm_set1_epi8(0xf0 - 0x80));
  __m128i continuing = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(-0x80));
  return _mm_xor_si128(pairs, continuing);
}

// The vector checks go through the text 64 bytes at a time; the last, short
// piece is copied and padded with zeros, which also makes a sequence cut off
// at the end of the text fail. It is copied before the loop, so that no call
// in the loop sends the vector state through the stack. A piece of ASCII needs no lookups, only the
// check that nothing before it waits for continuation bytes.
[[gnu::target("ssse3")]] bool valid_ssse3(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  __m128i prev = _mm_setzero_si128(), pending = prev, errors = prev;
  const __m128i limits = load16(pending_limits.data() + 16);
  unsigned char tail[64] = {};
  const std::size_t whole = n - n % 64;
  if (n > whole) std::memcpy(tail, p + whole, n - whole);
  for (std::size_t i = 0; i <= whole; i += 64) {
    const unsigned char* chunk = i < whole ? p + i : tail;
    __m128i a = load16(chunk), b = load16(chunk + 16), c = load16(chunk + 32),
            d = load16(chunk + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
      errors = _mm_or_si128(errors, pending);
      pending = _mm_setzero_si128();
    } else {
      errors = _mm_or_si128(
          errors, _mm_or_si128(_mm_or_si128(block_errors16(a, prev), block_errors16(b, a)),
                               _mm_or_si128(block_errors16(c, b), block_errors16(d, c))));
      pending = _mm_subs_epu8(d, limits);
    }
    prev = d;
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(errors, _mm_setzero_si128())) == 0xffff;
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load32(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i lookup32(
    const std::array<std::uint8_t, 16>& table, __m256i index) {
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(load16(table.data())), index);
}

// As block_errors16, on 32 bytes; the byte shifts cross the middle of the
// register through the permute.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i block_errors32(__m256i in,
                                                                          __m256i prev) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  __m256i before = _mm256_permute2x128_si256(prev, in, 0x21);
  __m256i prev1 = _mm256_alignr_epi8(in, before, 15);
  __m256i pairs = _mm256_and_si256(
      _mm256_and_si256(
          lookup32(tables.b1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
          lookup32(tables.b1_low, _mm256_and_si256(prev1, nibble))),
      lookup32(tables.b2_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble)));
  __m256i third =
      _mm256_subs_epu8(_mm256_alignr_epi8(in, before, 14), _mm256_set1_epi8(0xe0 - 0x80));
  __m256i fourth =
      _mm256_subs_epu8(_mm256_alignr_epi8(in, before, 13), _mm256_set1_epi8(0xf0 - 0x80));
  __m256i continuing = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(-0x80));
  return _mm256_xor_si256(pairs, continuing);
}

[[gnu::target("avx2")]] bool valid_avx2(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  __m256i prev = _mm256_setzero_si256(), pending = prev, errors = prev;
  const __m256i limits = load32(pending_limits.data());
  unsigned char tail[64] = {};
  const std::size_t whole = n - n % 64;
  if (n > whole) std::memcpy(tail, p + whole, n - whole);
  for (std::size_t i = 0; i <= whole; i += 64) {
    const unsigned char* chunk = i < whole ? p + i : tail;
    __m256i a = load32(chunk), b = load32(chunk + 32);
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
      errors = _mm256_or_si256(errors, pending);
      pending = _mm256_setzero_si256();
    } else {
      errors =
          _mm256_or_si256(errors, _mm256_or_si256(block_errors32(a, prev), block_errors32(b, a)));
      pending = _mm256_subs_epu8(b, limits);
    }
    prev = b;
  }
  return _mm256_testz_si256(errors, errors) != 0;
}

}  // namespace

std::span<const ValidPath> valid_paths() {
  static constexpr ValidPath all[] = {
      {"sse2", valid_sse2}, {"ssse3", valid_ssse3}, {"avx2", valid_avx2}};
  static const std::size_t usable = [] {
    // Also in static initialisers and on Windows, where nothing has set up
    // the processor model before.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return 3;
    if (__builtin_cpu_supports("ssse3")) return 2;
    return 1;
  }();
  return {all, usable};
}

bool valid(std::string_view text) {
  static const auto check = valid_paths().back().valid;
  return check(text);
}

#else

std::span<const ValidPath> valid_paths() { return {}; }

bool valid(std::string_view text) { return valid_scalar(text); }

#endif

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

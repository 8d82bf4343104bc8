// The one hash of byte strings: for the fingerprints of entries, the group
// index and the filters that tell cheaply which entries may repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace converter::util {

// A 64-bit hash of `bytes` that covers their length: the same bytes with
// zero bytes behind them hash differently. Without a seed it is the same in
// every run, so that decisions made on it are too; a seed the input cannot
// know keeps crafted input from crowding one value. hash(b) is hash(b, 0),
// without the cost of the seed.
std::uint64_t hash(std::string_view bytes);
std::uint64_t hash(std::string_view bytes, std::uint64_t seed);

namespace hash_detail {

inline constexpr std::uint64_t k0 = 0x9e3779b97f4a7c15;
inline constexpr std::uint64_t k1 = 0xbf58476d1ce4e5b9;
inline constexpr std::uint64_t k2 = 0x94d049bb133111eb;

inline std::uint64_t load64(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

}  // namespace hash_detail

// A quick stand-in for `hash`, from three words of `bytes` (its start,
// middle and end) and its length: equal bytes give equal ones, and lines
// that differ mostly differ in one of those words. Its top bits are the
// best mixed.
[[gnu::always_inline]] inline std::uint64_t sample_hash(std::string_view bytes) {
  using namespace hash_detail;
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  if (n < 8) {
    std::uint64_t a = 0;
    std::memcpy(&a, p, n);
    return (a ^ n) * k0;
  }
  return (load64(p) ^ n) * k0 + load64(p + n / 2 - 4) * k1 + load64(p + n - 8) * k2;
}

}  // namespace converter::util

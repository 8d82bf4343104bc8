// The hash of byte strings, a multiply-and-fold over 16-byte pieces.
#include "util/hash.h"

namespace converter::util {
namespace {

using namespace hash_detail;

// The compilers this builds with have it; __extension__ says so to -Wpedantic.
__extension__ typedef unsigned __int128 uint128;

std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  uint128 product = static_cast<uint128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t load32(const char* p) {
  std::uint32_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The products of the 16-byte pieces are independent of each other, so that
// they overlap in the processor; each piece has keys of its own, and the
// seed changes every key.
[[gnu::always_inline]] inline std::uint64_t seeded(std::string_view bytes, std::uint64_t seed) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t sum = n * k0 ^ seed;
  std::uint64_t a, b;
  if (n > 16) {
    std::uint64_t key = k1 ^ seed;
    for (std::size_t i = 0; i + 16 < n; i += 16, key += k2) {
      sum += fold(load64(p + i) ^ key, load64(p + i + 8) ^ (key + k0));
    }
    a = load64(p + n - 16);
    b = load64(p + n - 8);
  } else if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else {
    auto byte = [&](std::size_t k) {
      return static_cast<std::uint64_t>(static_cast<unsigned char>(p[k]));
    };
    a = n == 0 ? 0 : (byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1);
    b = 0;
  }
  std::uint64_t h = sum ^ fold(a ^ k2 ^ seed, b ^ k1 ^ sum);
  h ^= h >> 32;
  h *= k0;
  return h ^ (h >> 29);
}

}  // namespace

std::uint64_t hash(std::string_view bytes) { return seeded(bytes, 0); }

std::uint64_t hash(std::string_view bytes, std::uint64_t seed) { return seeded(bytes, seed); }

}  // namespace converter::util

// The content fingerprint: XXH3's accumulation over 64-byte stripes, in
// plain code and with AVX2 where the processor has it.
#include "util/content_hash.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace converter {
namespace {

// Input is cut into 64-byte stripes that update eight 64-bit lanes, and the lanes are then folded
// with the total length into two 64-bit halves. add() first completes a stripe left over from
// earlier calls, then passes whole stripes to the chosen stripe function and keeps the remainder
// for later. digest() finishes a copy, so adding may continue afterwards. Both stripe functions
// read the same key table and must give identical lanes and block position.
constexpr unsigned block_stripes = 16;
constexpr std::uint64_t prime32 = 0x9e3779b1;

// Keys for every word of a stripe at every place in a block (word j of
// stripe s takes keys[s + j]), the scrambling keys, and the final mix's.
constexpr std::uint64_t mixed(std::uint64_t x) {
  // Every step can be inverted modulo 2^64, so different counters give different keys.
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}
struct Keys {
  // The last stripe of a block, s = 15, reads words 15 to 22, within these 24 entries.
  std::uint64_t word[block_stripes + 8];
  std::uint64_t scramble[8];
  std::uint64_t merge[16];
};
constexpr Keys make_keys() {
  Keys k{};
  // One counter runs through all three arrays: words take 1 to 24, scramble 25 to 32, merge 33 to
  // 48. Resizing or reordering them changes the fingerprints.
  std::uint64_t n = 1;
  for (auto& w : k.word) w = mixed(n++);
  for (auto& w : k.scramble) w = mixed(n++);
  for (auto& w : k.merge) w = mixed(n++);
  return k;
}
constexpr Keys keys = make_keys();

void stripes_portable(std::uint64_t* lanes, unsigned& in_block, const unsigned char* p,
                      std::size_t count) {
  for (; count > 0; --count, p += 64) {
    for (unsigned j = 0; j < 8; ++j) {
      std::uint64_t word;
      std::memcpy(&word, p + 8 * j, sizeof word);
      std::uint64_t keyed = word ^ keys.word[in_block + j];
      // The unkeyed word goes to the neighbour because the product below is zero whenever either
      // half of the keyed word is zero.
      lanes[j ^ 1] += word;
      lanes[j] += (keyed & 0xffffffff) * (keyed >> 32);
    }
    // The position outlives the call, so blocks end at the same byte however the input was cut.
    if (++in_block == block_stripes) {
      in_block = 0;
      for (unsigned j = 0; j < 8; ++j) {
        std::uint64_t a = lanes[j];
        a ^= a >> 47;
        a ^= keys.scramble[j];
        lanes[j] = a * prime32;
      }
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i accumulate(__m256i lanes,
                                                                      __m256i data,
                                                                      __m256i key) {
  __m256i keyed = _mm256_xor_si256(data, key);
  // The multiply reads only the low 32 bits of each 64-bit element, so the shift brings the upper
  // half down.
  __m256i product = _mm256_mul_epu32(keyed, _mm256_srli_epi64(keyed, 32));
  // Each word also goes to its neighbour: the two words of each half swap.
  __m256i swapped = _mm256_shuffle_epi32(data, 0x4e);
  return _mm256_add_epi64(lanes, _mm256_add_epi64(swapped, product));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i scramble(__m256i a, __m256i key) {
  const __m256i prime = _mm256_set1_epi32(static_cast<int>(prime32));
  a = _mm256_xor_si256(_mm256_xor_si256(a, _mm256_srli_epi64(a, 47)), key);
  // AVX2 has no 64-bit multiply. The prime fits 32 bits, so the product modulo 2^64 is low * prime
  // plus high * prime shifted up by 32.
  __m256i low = _mm256_mul_epu32(a, prime);
  __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), prime);
  return _mm256_add_epi64(low, _mm256_slli_epi64(high, 32));
}

[[gnu::target("avx2")]] void stripes_avx2(std::uint64_t* lanes, unsigned& in_block,
                                          const unsigned char* p, std::size_t count) {
  __m256i a = load(lanes);
  __m256i b = load(lanes + 4);
  while (count > 0) {
    // A run stops at the block's end: with in_block 14 and count 5 it takes 2 stripes, scrambles,
    // then takes 3 and leaves in_block at 3.
    std::size_t n = std::min<std::size_t>(count, block_stripes - in_block);
    const std::uint64_t* key = keys.word + in_block;
    for (std::size_t s = 0; s < n; ++s, p += 64) {
      a = accumulate(a, load(p), load(key + s));
      b = accumulate(b, load(p + 32), load(key + s + 4));
    }
    count -= n;
    in_block += static_cast<unsigned>(n);
    if (in_block == block_stripes) {
      in_block = 0;
      a = scramble(a, load(keys.scramble));
      b = scramble(b, load(keys.scramble + 4));
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 4), b);
}
#endif

// The compilers this builds with have it; __extension__ says so to -Wpedantic.
__extension__ typedef unsigned __int128 uint128;

std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  // Keeps the upper half of the product too: 2^63 times 4 is 2^65, which folds to 2.
  uint128 product = static_cast<uint128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t avalanche(std::uint64_t h) {
  h ^= h >> 37;
  h *= 0x165667919e3779f9;
  return h ^ (h >> 32);
}

}  // namespace

std::span<const detail::HashStripesPath> detail::hash_stripes_paths() {
#if defined(__x86_64__) || defined(__i386__)
  static constexpr HashStripesPath all[] = {{"portable", stripes_portable},
                                            {"avx2", stripes_avx2}};
  static const std::size_t count = __builtin_cpu_supports("avx2") ? 2 : 1;
#else
  static constexpr HashStripesPath all[] = {{"portable", stripes_portable}};
  static const std::size_t count = 1;
#endif
  // The span leaves out the AVX2 entry where the processor cannot run it.
  return {all, count};
}

void ContentHash::add(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += n;
  if (pending_size_ > 0) {
    // With 60 bytes pending and 10 arriving, 4 complete the stripe and 6 become the new remainder.
    std::size_t take = std::min(n, stripe - pending_size_);
    std::memcpy(pending_ + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    n -= take;
    // Without this return, the code below would reset pending_size_ to 0 and lose the partial
    // stripe.
    if (pending_size_ < stripe) return;
    stripes_(lanes_, in_block_, pending_, 1);
    pending_size_ = 0;
  }
  stripes_(lanes_, in_block_, p, n / stripe);
  p += n / stripe * stripe;
  n %= stripe;
  std::memcpy(pending_, p, n);
  pending_size_ = n;
}

Digest ContentHash::digest() const {
  ContentHash last = *this;
  // Zeros fill the last stripe; the length tells a text from the same text
  // with zero bytes behind it.
  if (last.pending_size_ > 0) {
    std::memset(last.pending_ + last.pending_size_, 0, stripe - last.pending_size_);
    last.stripes_(last.lanes_, last.in_block_, last.pending_, 1);
  }
  const std::uint64_t* l = last.lanes_;
  const std::uint64_t* m = keys.merge;
  std::uint64_t low = length_ * 0x9e3779b185ebca87;
  std::uint64_t high = ~length_ * 0xc2b2ae3d27d4eb4f;
  for (unsigned j = 0; j < 8; j += 2) {
    low += fold(l[j] ^ m[j], l[j + 1] ^ m[j + 1]);
    // Pairs lanes 0-3, 2-5, 4-7 and 6-1, unlike the low half, so each lane enters both halves with
    // different partners and keys.
    high += fold(l[j] ^ m[8 + j], l[(j + 3) % 8] ^ m[9 + j]);
  }
  return {avalanche(low), avalanche(high)};
}

}  // namespace converter

// A 128-bit fingerprint of bytes that come in pieces, taken while they are
// in memory anyway: files with equal fingerprints and lengths are taken to
// hold the same bytes, without a second read of either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace converter {

struct Digest {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool operator==(const Digest&) const = default;
};

namespace detail {
// Adds `count` 64-byte stripes at `p` to the eight lanes; `in_block` counts
// the stripes of the current 1,024-byte block. Every version gives the same.
using HashStripes = void (*)(std::uint64_t* lanes, unsigned& in_block, const unsigned char* p,
                             std::size_t count);
struct HashStripesPath {
  std::string_view name;
  HashStripes run;
};
// The versions this processor can run, the portable one first; the hash
// uses the last.
std::span<const HashStripesPath> hash_stripes_paths();
}  // namespace detail

// The long-input scheme of XXH3: each 64-bit word of a stripe, keyed by its
// place in the block, adds the product of its two halves to its lane and
// itself to the neighbouring lane; each 1,024-byte block ends by scrambling
// the lanes. Eight lanes fill the vector registers, so that it costs little
// beside the read. Not made to withstand crafted collisions: two equal
// fingerprints only ever lead to a warning.
class ContentHash {
 public:
  ContentHash() : ContentHash(detail::hash_stripes_paths().back().run) {}
  explicit ContentHash(detail::HashStripes stripes) : stripes_(stripes) {}

  // Appends `bytes` to what is hashed; pieces may be cut anywhere.
  void add(std::string_view bytes);
  // The fingerprint of all bytes added so far.
  Digest digest() const;
  std::uint64_t length() const { return length_; }

 private:
  static constexpr std::size_t stripe = 64;
  detail::HashStripes stripes_;
  std::uint64_t lanes_[8] = {0xc2b2ae3d27d4eb4f, 0x9e3779b185ebca87, 0x165667b19e3779f9,
                             0x85ebca77c2b2ae63, 0x27d4eb2f165667c5, 0x9e3779b97f4a7c15,
                             0xbf58476d1ce4e5b9, 0x94d049bb133111eb};
  unsigned in_block_ = 0;
  unsigned char pending_[stripe];  // written before it is read
  std::size_t pending_size_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace converter

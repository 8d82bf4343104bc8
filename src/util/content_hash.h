// A 128-bit fingerprint of bytes that come in pieces, taken while they are
// in memory anyway: files with equal fingerprints and lengths are taken to
// hold the same bytes, without a second read of either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace converter {

struct Digest {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool operator==(const Digest&) const = default;
};

// Four lanes of 64-bit multiply-and-fold over 64-byte stripes, as fast hashes
// for long inputs do (wyhash), so that it costs little beside the read. Not
// made to withstand crafted collisions: two equal fingerprints only ever
// lead to a warning.
class ContentHash {
 public:
  // Appends `bytes` to what is hashed; pieces may be cut anywhere.
  void add(std::string_view bytes);
  // The fingerprint of all bytes added so far.
  Digest digest() const;
  std::uint64_t length() const { return length_; }

 private:
  void stripes(const unsigned char* p, std::size_t count);

  static constexpr std::size_t stripe = 64;
  std::uint64_t lanes_[4] = {0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0,
                             0x082efa98ec4e6c89};
  unsigned char pending_[stripe] = {};
  std::size_t pending_size_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace converter

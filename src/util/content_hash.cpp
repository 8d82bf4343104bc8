// The content fingerprint: a multiply-and-fold hash over 64-byte stripes.
#include "util/content_hash.h"

#include <cstring>

namespace converter {
namespace {

// Each holds a byte 0xFF, which UTF-8 text never does: a word of an export
// file never cancels its key to zero, which would wipe the lane.
constexpr std::uint64_t keys[8] = {0xff761d6478bd642f, 0xe7037ed1a0b4ffdb, 0x8ebc6af0ff88c6e3,
                                   0x589965ccff374cc3, 0x1d8e4e27c47dffff, 0xff3b1f9b23b3a8f1,
                                   0x9e3779b97f4aff15, 0xc2b2ae3dff27d4eb};

// The compilers this builds with have it; __extension__ says so to -Wpedantic.
__extension__ typedef unsigned __int128 uint128;

std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  uint128 product = static_cast<uint128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t word(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

void ContentHash::stripes(const unsigned char* p, std::size_t count) {
  std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  for (; count > 0; --count, p += stripe) {
    a = fold(word(p) ^ keys[0], word(p + 8) ^ a);
    b = fold(word(p + 16) ^ keys[1], word(p + 24) ^ b);
    c = fold(word(p + 32) ^ keys[2], word(p + 40) ^ c);
    d = fold(word(p + 48) ^ keys[3], word(p + 56) ^ d);
  }
  lanes_[0] = a, lanes_[1] = b, lanes_[2] = c, lanes_[3] = d;
}

void ContentHash::add(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += n;
  if (pending_size_ > 0) {
    std::size_t take = std::min(n, stripe - pending_size_);
    std::memcpy(pending_ + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    n -= take;
    if (pending_size_ < stripe) return;
    stripes(pending_, 1);
    pending_size_ = 0;
  }
  stripes(p, n / stripe);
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
    last.stripes(last.pending_, 1);
  }
  const std::uint64_t* l = last.lanes_;
  std::uint64_t low = fold(l[0] ^ keys[4], l[1] ^ length_) ^ fold(l[2] ^ keys[5], l[3] ^ keys[6]);
  std::uint64_t high = fold(l[0] ^ keys[7], l[2] ^ length_) ^ fold(l[1] ^ keys[6], l[3] ^ keys[5]);
  return {fold(low ^ keys[0], low ^ keys[1]) ^ low, fold(high ^ keys[2], high ^ keys[3]) ^ high};
}

}  // namespace converter

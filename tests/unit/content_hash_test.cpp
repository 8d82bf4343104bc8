#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>

#include "util/content_hash.h"

namespace converter {
namespace {

Digest digest_in_pieces(std::string_view text, std::size_t piece) {
  ContentHash hash;
  for (std::size_t at = 0; at < text.size(); at += piece) hash.add(text.substr(at, piece));
  return hash.digest();
}

TEST(ContentHash, PiecesCutAnywhereGiveTheDigestOfTheWhole) {
  std::mt19937 random(3);
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>(random());
  for (std::size_t size : {0, 1, 63, 64, 65, 128, 1000}) {
    std::string_view part(text.data(), size);
    Digest whole = digest_in_pieces(part, std::max<std::size_t>(size, 1));
    for (std::size_t piece : {1, 7, 64, 100}) {
      EXPECT_EQ(digest_in_pieces(part, piece), whole) << size << " in pieces of " << piece;
    }
  }
}

TEST(ContentHash, EveryChangedByteAndEveryLengthTells) {
  // Every single-bit change of every byte, and zero bytes added at the end,
  // give a digest of their own.
  std::string text = "123;048274;03/2024\r\n10001;200;1500,00\r\n10002;200;980,50\r\n";
  text += text;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto add = [&](std::string_view t) {
    Digest d = digest_in_pieces(t, 13);
    return seen.insert({d.low, d.high}).second;
  };
  ASSERT_TRUE(add(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = text;
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      EXPECT_TRUE(add(changed)) << i << " " << bit;
    }
  }
  for (std::size_t zeros = 1; zeros <= 64; ++zeros) {
    EXPECT_TRUE(add(text + std::string(zeros, '\0'))) << zeros;
  }
}

}  // namespace
}  // namespace converter

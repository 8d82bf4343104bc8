#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>

#include "util/content_hash.h"

namespace converter {
namespace {

Digest digest_in_pieces(std::string_view text, std::size_t piece,
                        detail::HashStripes path = detail::hash_stripes_paths().back().run) {
  ContentHash hash(path);
  for (std::size_t at = 0; at < text.size(); at += piece) hash.add(text.substr(at, piece));
  return hash.digest();
}

TEST(ContentHash, EveryPathAndEveryCutGiveTheDigestOfTheWhole) {
  // The hash runs the newest version the processor has; the older ones
  // must give the same, whatever the pieces, across the 1,024-byte blocks.
  std::mt19937 random(3);
  std::string text;
  for (int i = 0; i < 5000; ++i) text += static_cast<char>(random());
  for (std::size_t size : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2100, 5000}) {
    std::string_view part(text.data(), size);
    Digest whole = digest_in_pieces(part, std::max<std::size_t>(size, 1),
                                    detail::hash_stripes_paths().front().run);
    for (const auto& path : detail::hash_stripes_paths()) {
      for (std::size_t piece : {1, 7, 64, 100, 1500}) {
        EXPECT_EQ(digest_in_pieces(part, piece, path.run), whole)
            << size << " in pieces of " << piece << ", " << path.name;
      }
    }
  }
}

TEST(ContentHash, EveryChangedByteAndEveryLengthTells) {
  // Every single-bit change of every byte, two lines swapped, and zero
  // bytes added at the end give a digest of their own.
  std::string line1 = "10001;200;1500,00;Lohn M\xC3\xA4rz;2024-03-01;2024-03-31;K100\r\n";
  std::string line2 = "10002;200;0980,50;Lohn M\xC3\xA4rz;2024-03-01;2024-03-31;K200\r\n";
  std::string text = "123;048274;03/2024\r\n";
  for (int i = 0; i < 12; ++i) text += i % 2 ? line2 : line1;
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
  std::string swapped = text;
  swapped.replace(20, line1.size() * 2, line2 + line1);
  EXPECT_TRUE(add(swapped));
  for (std::size_t zeros = 1; zeros <= 64; ++zeros) {
    EXPECT_TRUE(add(text + std::string(zeros, '\0'))) << zeros;
  }
}

}  // namespace
}  // namespace converter

// The LF search against a byte-by-byte one, at every length and alignment
// around the 16- and 64-byte blocks it works in.
#include "util/lines.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace converter::util {
namespace {

TEST(LfSearch, AgreesWithBytewiseSearch) {
  // LFs at a few places, the rest bytes near it in value (CR, 0x0b, 0x8a).
  const std::string base = "\n\r\x0b\x8a" + std::string(60, 'x') + "\n" + std::string(70, '\x8a') +
                           "\r\n" + std::string(16, '\x0b') + "\n";
  for (std::size_t from = 0; from < 20; ++from) {
    for (std::size_t n = 0; from + n <= base.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << "from " << from << ", " << n << " bytes");
      const char* p = base.data() + from;
      std::vector<std::size_t> want;
      for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == '\n') want.push_back(i);
      }
      std::vector<std::size_t> got;
      for_each_lf(std::string_view(p, n), [&](std::size_t at) { got.push_back(at); });
      EXPECT_EQ(got, want);
      EXPECT_EQ(find_lf(p, n), want.empty() ? nullptr : p + want.front());
      EXPECT_EQ(last_lf(p, n), want.empty() ? nullptr : p + want.back());
    }
  }
}

}  // namespace
}  // namespace converter::util

// Internal failures: the place they report.
#include "util/internal_failure.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

// The place names the file as the project does, so that a report reads the
// same from every build and the program holds no folder of the build machine.
TEST(InternalFailure, PlaceIsRelativeToTheProject) {
  const int line = __LINE__ + 2;
  try {
    converter::internal_failure("broken invariant");
  } catch (const converter::InternalFailure& failure) {
    EXPECT_STREQ(failure.what(), "broken invariant");
    EXPECT_TRUE(failure.place().starts_with(
        fmt::format("tests/unit/internal_failure_test.cpp:{}:", line)))
        << failure.place();
    return;
  }
  FAIL() << "no internal failure";
}

}  // namespace

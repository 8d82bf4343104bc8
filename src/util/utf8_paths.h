// The implementations behind utf8::valid, one by one, so that tests, fuzzers
// and benchmarks can hold each of them against the byte-by-byte check.
#pragma once

#include <span>
#include <string_view>

namespace converter::utf8 {

// Byte by byte, one sequence at a time: the reference the others must match.
bool valid_scalar(std::string_view text);

struct ValidPath {
  std::string_view name;
  bool (*valid)(std::string_view text);
};

// The vectorized checks this processor can run, oldest instruction set first;
// utf8::valid uses the last one, or valid_scalar when there is none.
std::span<const ValidPath> valid_paths();

}  // namespace converter::utf8

// The entries of a group as the store keeps them: each followed by CR LF.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/lines.h"

namespace converter::formats {

// Calls `fn(entry)` for every entry of `run`, each followed by CR LF, in
// order.
template <class Fn>
void for_each_stored(std::string_view run, Fn&& fn) {
  std::size_t start = 0;
  util::for_each_lf(run, [&](std::size_t end) {
    fn(std::string_view(run.data() + start, end - 1 - start));
    start = end + 1;
  });
}

}  // namespace converter::formats

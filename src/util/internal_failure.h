// Internal failures: broken invariants that end the run with exit status 101.
// They are the only exceptions the converter throws.
#pragma once

#include <fmt/format.h>

#include <source_location>
#include <stdexcept>
#include <string>

namespace converter {

class InternalFailure : public std::runtime_error {
 public:
  InternalFailure(const std::string& what, std::string place)
      : std::runtime_error(what), place_(std::move(place)) {}
  // "file:line:column" of the statement that failed.
  const std::string& place() const { return place_; }

 private:
  std::string place_;
};

[[noreturn]] inline void internal_failure(
    const std::string& what, std::source_location where = std::source_location::current()) {
  throw InternalFailure(what, fmt::format("{}:{}:{}", where.file_name(), where.line(),
                                          where.column()));
}

}  // namespace converter

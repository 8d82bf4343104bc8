// FormatError: why an export file could not be read or a summary file not
// written. The reading phase answers each kind with its own warning; the run
// ends with the writer's IoError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sys/io_error.h"

namespace converter::formats {

// The first line of an export file holds no header; carries that line as read
// (terminator removed, nothing trimmed).
struct InvalidHeader {
  std::string line;
};

// The export file has 0 bytes.
struct EmptyFile {};

// A file could not be opened, read or written, or its text is not UTF-8.
struct IoError {
  sys::IoError error;
};

class FormatError {
 public:
  using Kind = std::variant<InvalidHeader, EmptyFile, IoError>;

  FormatError(InvalidHeader kind) : kind_(std::move(kind)) {}
  FormatError(EmptyFile kind) : kind_(kind) {}
  FormatError(IoError kind) : kind_(std::move(kind)) {}

  const Kind& kind() const { return kind_; }
  // Fixed per kind; never quotes what the error carries.
  std::string_view display() const;
  // The carried I/O error for IoError, nothing for the other kinds.
  const sys::IoError* cause() const;

 private:
  Kind kind_;
};

}  // namespace converter::formats

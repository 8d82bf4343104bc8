// The platform-independent half of IoError: its texts.
#include <fmt/format.h>

#include "sys/io_error.h"
#include "util/text.h"

namespace converter::sys {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
// Each entry of the list becomes one case returning the enumerator's own spelling, so a kind added
// to the list gets its name here too.
#define CONVERTER_ERROR_KIND(kind, posix, windows) \
  case ErrorKind::kind: return #kind;
    CONVERTER_ERROR_KINDS(CONVERTER_ERROR_KIND)
#undef CONVERTER_ERROR_KIND
  }
  // Reached only by a value that is no enumerator, since Uncategorized has a case of its own.
  return "Uncategorized";
}

IoError IoError::os(int code) {
  return IoError(true, code, os_error_kind(code), os_error_message(code));
}

IoError IoError::custom(ErrorKind kind, std::string message) {
  return IoError(false, 0, kind, std::move(message));
}

IoError IoError::invalid_utf8() {
  return custom(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
}

IoError IoError::write_zero() { return custom(ErrorKind::WriteZero, "failed to write whole buffer"); }

std::string IoError::display() const {
  // A custom error carries code 0, which came from no system call, so the code is left out.
  if (!is_os_) return message_;
  return fmt::format("{} (os error {})", message_, code_);
}

std::string IoError::diagnostic() const {
  std::string out;
  if (is_os_) {
    // Doubled braces are fmt's escape for a literal one.
    out = fmt::format("Os {{ code: {}, kind: {}, message: ", code_, kind_name(kind_));
  } else {
    out = fmt::format("Error {{ kind: {}, message: ", kind_name(kind_));
  }
  text::append_escaped(out, message_);
  out += " }";
  return out;
}

}  // namespace converter::sys

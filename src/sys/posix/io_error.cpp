// I/O errors on POSIX: what an errno value is and says.
#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>

#include <locale.h>

#include "sys/io_error.h"
#include "sys/posix/posix.h"

namespace converter::sys {

ErrorKind os_error_kind(int code) {
  CONVERTER_ERROR_KINDS(CONVERTER_KIND_OF_POSIX)
  return ErrorKind::Uncategorized;
}

std::string os_error_message(int code) {
  // The C locale's texts, whatever the process locale is.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const char* text = c_locale ? strerror_l(code, c_locale) : nullptr;
  std::string message = text ? text : "Unknown error";
  while (!message.empty() && std::strchr(" \t\r\n", message.back())) message.pop_back();
  return message;
}

IoError posix::last_error() { return IoError::os(errno); }

}  // namespace converter::sys

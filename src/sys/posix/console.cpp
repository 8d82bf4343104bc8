// Standard output's kind on POSIX: a terminal or anything else.
#include <unistd.h>

#include "sys/console.h"
#include "sys/testing/fault.h"

namespace converter::sys {

bool output_is_console() {
  if (fault::output_console) return *fault::output_console;
  return ::isatty(1) == 1;
}

}  // namespace converter::sys

// Standard output's kind on Windows: a console or anything else.
#include <windows.h>

#include "sys/console.h"
#include "sys/testing/fault.h"

namespace converter::sys {

bool output_is_console() {
  if (fault::output_console) return *fault::output_console;
  // GetConsoleMode succeeds only on a console's handle: for a pipe, a file or
  // NUL it fails (ERROR_INVALID_HANDLE), as write_stream's choice of
  // WriteConsoleW rests on too.
  HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

}  // namespace converter::sys

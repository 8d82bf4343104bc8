// Whether standard output is a console or terminal: where a person may read
// each line as it comes, rather than a pipe or a file read as a whole.
#pragma once

namespace converter::sys {

// POSIX: a terminal (isatty). Windows: a console, the handle on which
// GetConsoleMode succeeds; a pipe, a file or the null device otherwise.
bool output_is_console();

}  // namespace converter::sys

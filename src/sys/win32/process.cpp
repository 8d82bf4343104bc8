// The process on Windows: its standard streams, a console among them, and
// the local time.
#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "sys/io_error.h"
#include "sys/process.h"
#include "sys/win32/win32.h"

namespace converter::sys {

using namespace win32;

LocalTime local_time_now() {
  SYSTEMTIME t;
  ::GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

std::expected<void, IoError> init_process() {
  // Nothing to prepare: text goes straight to the handles, never through the
  // C runtime's text mode; a missing handle is noticed on each write, and
  // files never take the place of a standard handle; a reader that went away
  // is an error of the write, not a signal.
  return {};
}

namespace {

// Console writes of this many UTF-16 units at most: older consoles refuse
// large buffers.
constexpr std::size_t console_piece = 8192;

std::expected<void, IoError> write_console(HANDLE h, std::string_view text) {
  std::wstring wide = to_wide(text);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    std::size_t piece = std::min(rest.size(), console_piece);
    if (piece < rest.size() && is_high_surrogate(rest[piece - 1])) --piece;
    DWORD n = 0;
    if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(piece), &n, nullptr)) {
      return std::unexpected(last_error());
    }
    if (n == 0) {
      return std::unexpected(IoError::write_zero());
    }
    rest.remove_prefix(n);
  }
  return {};
}

}  // namespace

std::expected<void, IoError> write_stream(Stream stream, std::string_view text) {
  HANDLE h = ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  DWORD mode = 0;
  auto written = ::GetConsoleMode(h, &mode) ? write_console(h, text) : write_handle(h, text);
  // A handle that was closed behind our back counts as missing.
  if (!written && written.error().is_os() && written.error().code() == ERROR_INVALID_HANDLE) {
    return {};
  }
  return written;
}

}  // namespace converter::sys

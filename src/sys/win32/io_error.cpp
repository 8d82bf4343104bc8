// I/O errors on Windows: what a system error code is and says.
#include <windows.h>

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>

#include "sys/io_error.h"
#include "sys/win32/win32.h"

namespace converter::sys {

// A code that no entry of the table matches ends as Uncategorized.
ErrorKind os_error_kind(int code) {
  CONVERTER_ERROR_KINDS(CONVERTER_KIND_OF_WINDOWS)
  return ErrorKind::Uncategorized;
}

namespace win32 {

// Call this right after the failing call: another system call on the thread may overwrite the
// code.
IoError last_error() { return IoError::os(static_cast<int>(::GetLastError())); }

}  // namespace win32

namespace {

using win32::is_high_surrogate;
using win32::is_low_surrogate;

bool is_white_space(wchar_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

bool valid_utf16(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A pair is skipped whole, so a low surrogate met by the loop itself is unpaired: D83D DE00
    // passes, DE00 alone fails.
    if (is_high_surrogate(text[i])) {
      if (i + 1 >= text.size() || !is_low_surrogate(text[i + 1])) return false;
      ++i;
    } else if (is_low_surrogate(text[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string os_error_message(int code) {
  DWORD number = static_cast<DWORD>(code);
  // No arguments are passed, so inserts such as %1 must stay unexpanded.
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  // An NTSTATUS carried as an error code: its text is in ntdll's table.
  constexpr DWORD nt_facility_bit = 0x10000000;
  if (number & nt_facility_bit) {
    module = ::GetModuleHandleW(L"ntdll.dll");
    if (module) {
      // The table is keyed without the bit: 0xD0000022 is looked up as 0xC0000022. Both failure
      // texts below then print that number, as a signed int.
      number &= ~nt_facility_bit;
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
  }
  wchar_t buffer[2048];
  DWORD n = ::FormatMessageW(flags, module, number, 0, buffer, std::size(buffer), nullptr);
  if (n == 0) {
    return fmt::format("OS Error {} (FormatMessageW() returned error {})",
                       static_cast<int>(number), ::GetLastError());
  }
  // `n` leaves out the terminator; system messages usually end in a line break, trimmed here.
  std::wstring_view text(buffer, n);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  if (!valid_utf16(text)) {
    return fmt::format("OS Error {} (FormatMessageW() returned invalid UTF-16)",
                       static_cast<int>(number));
  }
  // With surrogates known to be paired, the non-lossy form is plain UTF-8.
  return win32::from_wide(text, false);
}

}  // namespace converter::sys

// file_attributes SET PATH...: sets the attributes of each PATH to SET (a
// hexadecimal number, or "-" to leave them) and prints them, one hexadecimal
// number per line. Tests use it for hidden and system files.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

void write_line(DWORD which, const std::wstring& text) {
  std::wstring line = text + L"\n";
  int size = ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                   nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), bytes.data(),
                        size, nullptr, nullptr);
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
              nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    write_line(STD_ERROR_HANDLE, L"usage: file_attributes SET|- PATH...");
    return 2;
  }
  bool set = std::wcscmp(argv[1], L"-") != 0;
  DWORD wanted = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 16));
  for (int i = 2; i < argc; ++i) {
    if (set && !::SetFileAttributesW(argv[i], wanted)) {
      write_line(STD_ERROR_HANDLE, L"file_attributes: cannot set " + std::wstring(argv[i]) +
                                       L": error " + std::to_wstring(::GetLastError()));
      return 1;
    }
    DWORD attributes = ::GetFileAttributesW(argv[i]);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      write_line(STD_ERROR_HANDLE, L"file_attributes: cannot read " + std::wstring(argv[i]) +
                                       L": error " + std::to_wstring(::GetLastError()));
      return 1;
    }
    wchar_t hex[16];
    std::swprintf(hex, 16, L"%lx", static_cast<unsigned long>(attributes));
    write_line(STD_OUTPUT_HANDLE, hex);
  }
  return 0;
}

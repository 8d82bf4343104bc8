// hold_file PATH [SECONDS [SHARE]]: opens PATH for reading and writing,
// sharing what SHARE says ("none", or letters: r reading, w writing, d
// deletion; "read" is r, as Excel does with a file it shows; default none),
// prints "holding PATH" once it holds it, and keeps it open until standard
// input closes or SECONDS (30) have passed; then prints "kept" where PATH
// still names the file it held, else "replaced". Tests use it to see how a
// file that another program keeps open is written or reported.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

void write_line(HANDLE out, const std::wstring& text) {
  std::wstring line = text + L"\n";
  int size = ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                   nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), bytes.data(),
                        size, nullptr, nullptr);
  DWORD written = 0;
  ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

DWORD WINAPI drain_input(void*) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) {
    ::Sleep(INFINITE);
  }
  char buffer[256];
  DWORD n = 0;
  while (::ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || argc > 4) {
    write_line(::GetStdHandle(STD_ERROR_HANDLE), L"usage: hold_file PATH [SECONDS [SHARE]]");
    return 2;
  }
  DWORD seconds = argc >= 3 ? static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) : 30;
  std::wstring modes = argc == 4 ? argv[3] : L"none";
  if (modes == L"read") modes = L"r";
  DWORD share = 0;
  if (modes.find(L'r') != std::wstring::npos) share |= FILE_SHARE_READ;
  if (modes.find(L'w') != std::wstring::npos) share |= FILE_SHARE_WRITE;
  if (modes.find(L'd') != std::wstring::npos) share |= FILE_SHARE_DELETE;
  HANDLE file = ::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, share, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    write_line(::GetStdHandle(STD_ERROR_HANDLE),
               L"hold_file: cannot open " + std::wstring(argv[1]) + L": error " +
                   std::to_wstring(::GetLastError()));
    return 1;
  }
  write_line(::GetStdHandle(STD_OUTPUT_HANDLE), L"holding " + std::wstring(argv[1]));
  HANDLE reader = ::CreateThread(nullptr, 0, drain_input, nullptr, 0, nullptr);
  if (reader) {
    ::WaitForSingleObject(reader, seconds * 1000);
  } else {
    ::Sleep(seconds * 1000);
  }
  BY_HANDLE_FILE_INFORMATION held{}, named{};
  HANDLE now = ::CreateFileW(argv[1], 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  bool kept = now != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &held) &&
              ::GetFileInformationByHandle(now, &named) &&
              held.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
              held.nFileIndexHigh == named.nFileIndexHigh &&
              held.nFileIndexLow == named.nFileIndexLow;
  if (now != INVALID_HANDLE_VALUE) ::CloseHandle(now);
  write_line(::GetStdHandle(STD_OUTPUT_HANDLE), kept ? L"kept" : L"replaced");
  ::CloseHandle(file);
  // The reader thread may still be blocked on standard input.
  ::ExitProcess(0);
}

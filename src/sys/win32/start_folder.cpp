// How the program was started, on Windows: the wide command line, GetCurrentDirectoryW, the
// known folders of SHGetKnownFolderPath, identities as the writer takes them, and the console
// that closes with the process.
#include <windows.h>

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include "sys/process.h"
#include "sys/start_folder.h"
#include "sys/testing/fault.h"
#include "sys/win32/win32.h"

namespace converter::sys {

using namespace win32;

// Takes the command line from the system and ignores both parameters. The first word, the program
// itself, is skipped. Unpaired surrogates become U+FFFD, and a command line that cannot be split
// gives no arguments.
std::vector<std::string> program_arguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(from_wide(words[i], true));
  ::LocalFree(words);
  return arguments;
}

namespace {

// A folder that cannot be opened is still returned with its path, only without an identity. The
// path keeps unpaired surrogates, so that it leads back to the same folder.
Folder folder_at(const std::wstring& path) {
  Folder folder{from_wide(path, false), std::nullopt};
  auto wide = wide_path(folder.path);
  if (!wide) return folder;
  Handle h = open_for_query(*wide);
  if (h.get() != INVALID_HANDLE_VALUE) folder.id = file_identity(h.get());
  return folder;
}

// REFKNOWNFOLDERID is a reference in C++, so an entry refers to the system's constant and holds no
// copy.
struct KnownId {
  KnownFolderKind kind;
  REFKNOWNFOLDERID id;
};

// The known folders asked of the system, beside the Windows folder and its drive.
constexpr KnownId known_ids[] = {
    {KnownFolderKind::ProgramFiles, FOLDERID_ProgramFiles},
    {KnownFolderKind::ProgramFiles, FOLDERID_ProgramFilesX86},
    {KnownFolderKind::AppData, FOLDERID_LocalAppData},
    {KnownFolderKind::AppData, FOLDERID_LocalAppDataLow},
    {KnownFolderKind::AppData, FOLDERID_RoamingAppData},
    {KnownFolderKind::Users, FOLDERID_UserProfiles},
    {KnownFolderKind::Profile, FOLDERID_Profile},
    {KnownFolderKind::Personal, FOLDERID_Desktop},
    {KnownFolderKind::Personal, FOLDERID_Documents},
    {KnownFolderKind::Personal, FOLDERID_Downloads},
    {KnownFolderKind::Personal, FOLDERID_SkyDrive},
};

std::optional<std::wstring> known_folder_path(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::optional<std::wstring> found;
  // Copied before the system's string is freed. The free below runs on failure too, where it
  // accepts a null pointer.
  if (SUCCEEDED(result) && path != nullptr && path[0] != L'\0') found = path;
  ::CoTaskMemFree(path);
  return found;
}

std::optional<std::wstring> environment(const wchar_t* name) {
  DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  // The size counts the terminator, so 1 is a variable set to nothing and 0 one that is not set;
  // both count as absent.
  if (size <= 1) return std::nullopt;
  std::wstring value(size, L'\0');
  DWORD n = ::GetEnvironmentVariableW(name, value.data(), size);
  // On success `n` leaves the terminator out: a value of 4 characters gives a size of 5 and then
  // 4. `n` not below `size` means the value grew between the calls.
  if (n == 0 || n >= size) return std::nullopt;
  value.resize(n);
  return value;
}

std::optional<std::wstring> working_directory() {
  DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  while (size != 0) {
    std::wstring path(size, L'\0');
    DWORD n = ::GetCurrentDirectoryW(size, path.data());
    if (n == 0) break;
    if (n < size) {
      path.resize(n);
      // folder_chain finds no root in a path that starts with \\?\, so the prefix has to go first.
      return without_verbatim_prefix(path);
    }
    // The folder changed to a longer one since the size was asked; `n` is the size now needed, and
    // the loop tries again.
    size = n;
  }
  return std::nullopt;
}

std::optional<std::wstring> temp_folder() {
  std::wstring path(MAX_PATH + 1, L'\0');
  DWORD n = ::GetTempPathW(static_cast<DWORD>(path.size()), path.data());
  // There is no second try with a larger buffer: a path that does not fit counts as no temporary
  // folder.
  if (n == 0 || n >= path.size()) return std::nullopt;
  path.resize(n);
  return path;
}

}  // namespace

StartFolder start_folder() {
  StartFolder start;
  if (auto path = working_directory()) {
    start.display = from_wide(*path, true);
    // The chain runs from the folder itself up to its root: C:\Work\Sub gives C:\Work\Sub, C:\Work
    // and C:\. The call also sets chain_reaches_root.
    for (const std::wstring& folder : folder_chain(*path, start.chain_reaches_root)) {
      start.chain.push_back(folder_at(folder));
    }
  } else {
    // Without a path the chain is the single entry ".", and chain_reaches_root keeps its initial
    // value.
    start.chain.push_back(folder_at(L"."));
    start.display = start.chain.back().path;
  }
  auto add = [&](KnownFolderKind kind, const std::optional<std::wstring>& path) {
    if (path) start.known.push_back({kind, folder_at(*path)});
  };
  auto windows = known_folder_path(FOLDERID_Windows);
  add(KnownFolderKind::Windows, windows);
  if (windows && windows->size() >= 2 && (*windows)[1] == L':') {
    // The backslash matters: "C:" alone means the current folder of that drive, "C:\" its root. A
    // Windows folder without a drive letter adds no entry.
    add(KnownFolderKind::SystemDrive, windows->substr(0, 2) + L"\\");
  }
  for (const KnownId& known : known_ids) add(known.kind, known_folder_path(known.id));
  add(KnownFolderKind::Temp, temp_folder());
  // These variables may name a folder already added as FOLDERID_SkyDrive; such a repeat is kept.
  for (const wchar_t* name : {L"OneDrive", L"OneDriveCommercial", L"OneDriveConsumer"}) {
    add(KnownFolderKind::Personal, environment(name));
  }
  return start;
}

namespace {

// Until Enter is pressed on the console or `wait_ms` have passed; at once where standard input
// is no console, where nobody can answer.
void wait_for_enter(int wait_ms) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) return;
  // A fixed deadline, so that other keys, mouse moves and the like do not prolong the wait.
  ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(wait_ms);
  while (true) {
    ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return;
    if (::WaitForSingleObject(in, static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0) return;
    INPUT_RECORD record;
    DWORD n = 0;
    // The handle stays signalled while input is unread, so each record is taken out, wanted or
    // not; otherwise the wait above would return at once every time.
    if (!::ReadConsoleInputW(in, &record, 1, &n) || n == 0) return;
    // Only the press counts, so letting go of an Enter pressed before the program started does not
    // end the wait.
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
        record.Event.KeyEvent.wVirtualKeyCode == VK_RETURN) {
      return;
    }
  }
}

unsigned console_processes() {
  if (fault::console_processes) return *fault::console_processes;
  DWORD ids[2];
  // The result is the number of processes even when they do not fit in `ids`, so two places are
  // enough to tell one from more. It is 0 on failure, and hold_window then does not wait.
  return ::GetConsoleProcessList(ids, 2);
}

}  // namespace

bool hold_window(std::string_view prompt) {
  // Explorer, a shortcut and the Task Scheduler give the program a console of its own; in a
  // console window that was open before, the shell shares it.
  if (console_processes() != 1) return false;
  (void)write_stream(Stream::Err, prompt);
  if (fault::enter_wait) {
    fault::enter_wait(enter_wait_ms);
  } else {
    wait_for_enter(enter_wait_ms);
  }
  return true;
}

}  // namespace converter::sys

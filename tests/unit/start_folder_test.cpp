// The start folder: the decision on injected folders, the folders this system gives, and the
// console a refusal waits on.
#include "sys/start_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "sys/testing/fault.h"

#ifdef _WIN32
#include "sys/win32/win32.h"
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace converter::sys {
namespace {

using converter::testing::TempDir;

constexpr StartVerdict Runs = StartVerdict::Run;
constexpr StartVerdict Warn = StartVerdict::Warn;
constexpr StartVerdict Refuse = StartVerdict::Refuse;

#ifdef _WIN32
// The tables below run on both platforms, so a verdict that rests on comparing names alone needs
// its expected value chosen by platform. With an id on both sides, case plays no part.
constexpr bool names_ignore_case = true;
#else
constexpr bool names_ignore_case = false;
#endif

// Folders the system knows by identity; any other path has none.
const std::map<std::string, std::uint64_t> ids = {
    {"C:\\", 1},
    {"C:\\Windows", 2},
    {"C:\\Windows\\System32", 3},
    {"C:\\Program Files", 4},
    {"C:\\Program Files (x86)", 5},
    {"C:\\Program Files (x86)\\Lohntool", 6},
    {"C:\\Users", 7},
    {"C:\\Users\\Anna", 8},
    {"C:\\Users\\Anna\\AppData", 9},
    {"C:\\Users\\Anna\\AppData\\Local", 10},
    {"C:\\Users\\Anna\\AppData\\Local\\Temp", 11},
    {"C:\\Users\\Anna\\AppData\\Local\\Temp\\Temp1_lohn.zip", 12},
    {"C:\\Users\\Anna\\Desktop", 13},
    {"C:\\Users\\Anna\\Desktop\\Lohn", 14},
    {"C:\\Users\\Anna\\Documents", 15},
    {"C:\\Users\\Anna\\OneDrive - Kanzlei", 16},
    {"C:\\Lohn", 17},
    {"C:\\Lohn\\2024-03", 18},
    {"D:\\", 19},
    {"D:\\Lohn", 20},
    {"D:\\Temp", 22},
    {"\\\\srv\\lohn", 21},
    // subst X: C:\Windows, subst E: C:\Users\Anna: other names, the same folders.
    {"X:\\", 2},
    {"X:\\System32", 3},
    {"E:\\", 8},
    {"/", 30},
    {"/home", 31},
    {"/home/anna", 32},
    {"/home/anna/Lohn", 33},
    {"/srv/lohn", 34},
    {"/srv", 35},
};

// The lookup is exact, in case and in separators. "c:\\windows" or "/home/anna/" finds nothing and
// gets no id, which is how a case forces the comparison by name. The first two parts of the id are
// the same for all, so two folders are one exactly when their numbers agree: "X:\\System32" gets
// 3, like "C:\\Windows\\System32".
Folder folder(const std::string& path) {
  auto found = ids.find(path);
  if (found == ids.end()) return {path, std::nullopt};
  return {path, FileId{1, 0, found->second}};
}

// A kind may occur more than once, so this is a list and not a map by kind. The AppData entry is
// the Local folder, not its parent, and that is why the table below lets AppData itself run.
std::vector<KnownFolder> windows_folders() {
  return {
      {KnownFolderKind::Windows, folder("C:\\Windows")},
      {KnownFolderKind::SystemDrive, folder("C:\\")},
      {KnownFolderKind::ProgramFiles, folder("C:\\Program Files")},
      {KnownFolderKind::ProgramFiles, folder("C:\\Program Files (x86)")},
      {KnownFolderKind::AppData, folder("C:\\Users\\Anna\\AppData\\Local")},
      {KnownFolderKind::Temp, folder("C:\\Users\\Anna\\AppData\\Local\\Temp")},
      // TEMP set by IT to a folder of its own, outside the profile.
      {KnownFolderKind::Temp, folder("D:\\Temp")},
      {KnownFolderKind::Users, folder("C:\\Users")},
      {KnownFolderKind::Profile, folder("C:\\Users\\Anna")},
      {KnownFolderKind::Personal, folder("C:\\Users\\Anna\\Desktop")},
      {KnownFolderKind::Personal, folder("C:\\Users\\Anna\\Documents")},
      {KnownFolderKind::Personal, folder("C:\\Users\\Anna\\OneDrive - Kanzlei")},
  };
}

std::vector<KnownFolder> posix_folders() {
  return {{KnownFolderKind::Root, folder("/")}, {KnownFolderKind::Home, folder("/home/anna")}};
}

// The chain must not be empty, since its first entry is read as the start folder.
struct Case {
  const char* what;
  std::vector<std::string> chain;  // the start folder, then its parents
  // Whether the last entry of the chain is a root. It decides between chains of equal length:
  // "\\\\srv\\lohn" alone with true is a share's root and warns, while the volume path alone with
  // false runs.
  bool reaches_root;
  StartVerdict expected;
};

void expect_verdicts(const std::vector<KnownFolder>& known, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    StartFolder start;
    start.display = c.chain.front();
    // The order is kept, so the start folder stays in front and its parents follow, nearest first.
    for (const std::string& path : c.chain) start.chain.push_back(folder(path));
    start.chain_reaches_root = c.reaches_root;
    start.known = known;
    EXPECT_EQ(judge_start_folder(start), c.expected) << c.what;
  }
}

// Kinds differ in how far they reach. Windows, Program Files and the temporary folder refuse from
// anywhere in the chain: System32 has ids 3, 2, 1, and the 2 of its parent is the Windows folder.
// The system drive, Users, the profile and the personal folders count only as the start folder
// itself, so Desktop\\Lohn runs though all four kinds stand above it.
TEST(StartFolder, WindowsFoldersAndTheAccountsAreRefusedPersonalOnesWarned) {
  const std::string anna = "C:\\Users\\Anna";
  const std::string temp = anna + "\\AppData\\Local\\Temp";
  expect_verdicts(
      windows_folders(),
      {
          {"a month folder", {"C:\\Lohn\\2024-03", "C:\\Lohn", "C:\\"}, true, Runs},
          {"System32, below Windows",
           {"C:\\Windows\\System32", "C:\\Windows", "C:\\"},
           true,
           Refuse},
          // The folders refused with all below them, each started in itself.
          {"the Windows folder itself", {"C:\\Windows", "C:\\"}, true, Refuse},
          {"Program Files itself", {"C:\\Program Files", "C:\\"}, true, Refuse},
          {"a temporary folder itself", {"D:\\Temp", "D:\\"}, true, Refuse},
          {"below Program Files (x86)",
           {"C:\\Program Files (x86)\\Lohntool", "C:\\Program Files (x86)", "C:\\"},
           true,
           Refuse},
          {"a zip opened in Explorer",
           {temp + "\\Temp1_lohn.zip", temp, anna + "\\AppData\\Local", anna + "\\AppData", anna,
            "C:\\Users", "C:\\"},
           true,
           Refuse},
          {"the system drive's root", {"C:\\"}, true, Refuse},
          {"the Users folder", {"C:\\Users", "C:\\"}, true, Refuse},
          {"the profile", {anna, "C:\\Users", "C:\\"}, true, Refuse},
          {"AppData itself is none of the three",
           {anna + "\\AppData", anna, "C:\\Users", "C:\\"},
           true,
           Runs},
          {"the Desktop", {anna + "\\Desktop", anna, "C:\\Users", "C:\\"}, true, Warn},
          {"a folder on the Desktop",
           {anna + "\\Desktop\\Lohn", anna + "\\Desktop", anna, "C:\\Users", "C:\\"},
           true,
           Runs},
          {"Documents", {anna + "\\Documents", anna, "C:\\Users", "C:\\"}, true, Warn},
          {"a OneDrive root",
           {anna + "\\OneDrive - Kanzlei", anna, "C:\\Users", "C:\\"},
           true,
           Warn},
          {"a USB stick's root", {"D:\\"}, true, Warn},
          {"a folder on it", {"D:\\Lohn", "D:\\"}, true, Runs},
          {"a share's root", {"\\\\srv\\lohn"}, true, Warn},
          {"a folder of unknown form", {"\\\\?\\Volume{1}\\Lohn"}, false, Runs},
          {"subst of Windows: its id", {"X:\\System32", "X:\\"}, true, Refuse},
          {"subst of the profile: its id", {"E:\\"}, true, Refuse},
          // No identity: the names decide, as the file system compares them.
          {"names without ids",
           {"c:\\windows\\system32\\spool", "c:\\windows\\system32", "c:\\windows", "c:\\"},
           true,
           names_ignore_case ? Refuse : Runs},
          {"a name with a separator at its end", {"C:\\Users\\Anna\\Desktop\\"}, false, Warn},
      });
}

// Both known folders count only as the start folder itself: "/home/anna/Lohn" has the two of them
// in its chain and still runs. In the last case the closing slash costs the path its id, so it
// must match "/home/anna" by name.
TEST(StartFolder, PosixRefusesExactlyTheRootAndTheHomeFolder) {
  expect_verdicts(posix_folders(),
                  {
                      {"the root", {"/"}, true, Refuse},
                      {"the home folder", {"/home/anna", "/home", "/"}, true, Refuse},
                      {"below it", {"/home/anna/Lohn", "/home/anna", "/home", "/"}, true, Runs},
                      {"the folder of homes", {"/home", "/"}, true, Runs},
                      {"elsewhere", {"/srv/lohn", "/srv", "/"}, true, Runs},
                      {"home by name, no id", {"/home/anna/", "/home", "/"}, false, Refuse},
                  });
}

TEST(StartFolder, AnUnknownPathIsJudgedByItsIdentityAlone) {
  StartFolder start;
  start.display = ".";
  // 32 is the number of "/home/anna" in the table of ids. As "." equals no known name, the refusal
  // can come only from the id, and without it the same path runs.
  start.chain = {{".", FileId{1, 0, 32}}};
  start.known = posix_folders();
  EXPECT_EQ(judge_start_folder(start), Refuse);
  start.chain = {{".", std::nullopt}};
  EXPECT_EQ(judge_start_folder(start), Runs);
}

// The real folders of this system and account, found the way a run finds them.
TEST(StartFolder, ThisSystemsFolders) {
  // Has to come before start_folder(), which is expected to report this folder as the current one.
  TempDir dir;
  StartFolder start = start_folder();
  // Stops the test here, because front() on an empty chain is undefined.
  ASSERT_FALSE(start.chain.empty());
  EXPECT_TRUE(start.chain_reaches_root);
  EXPECT_EQ(std::filesystem::path(start.display), dir.path());
  EXPECT_TRUE(start.chain.front().id.has_value());
  // The current folder belongs to the whole process. It is kept here and put back after the loop,
  // while the temporary folder still exists.
  std::filesystem::path previous = std::filesystem::current_path();
#ifdef _WIN32
  // The tests' folders lie in the account's temporary folder, where a zip opened in Explorer runs.
  EXPECT_EQ(judge_start_folder(start), Refuse);
  wchar_t windows[MAX_PATH];
  ASSERT_GT(::GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  // One folder refused for itself, one for its parent, and the drive's root: C:\\Windows gives
  // C:\\Windows, C:\\Windows\\System32 and C:\\.
  std::vector<std::filesystem::path> refused = {windows,
                                                std::filesystem::path(windows) / "System32",
                                                std::filesystem::path(windows).root_path()};
#else
  EXPECT_EQ(judge_start_folder(start), Runs);
  std::vector<std::filesystem::path> refused = {"/"};
  // Asks the account database and not HOME. An account may have no entry, which gives null, or an
  // empty folder; either way only "/" is tried.
  if (struct passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir[0]) {
    refused.emplace_back(entry->pw_dir);
  }
#endif
  // The checks in this loop are EXPECT, since a failed ASSERT would return at once and leave the
  // process in a foreign folder.
  for (const auto& path : refused) {
    std::filesystem::current_path(path);
    EXPECT_EQ(judge_start_folder(start_folder()), Refuse) << path;
  }
  std::filesystem::current_path(previous);
}

TEST(StartFolder, ARefusalWaitsForEnterOnlyWhenTheProcessIsAloneOnItsConsole) {
  std::vector<int> waits;
  // Records the length of each wait instead of waiting. The vector is declared before the guard
  // because the lambda holds a reference to it and must not outlive it.
  fault::Guard waiting(fault::enter_wait, [&](int wait_ms) { waits.push_back(wait_ms); });
  for (unsigned processes : {0u, 1u, 2u, 3u}) {
    fault::Guard console(fault::console_processes, processes);
    // Without this the wait recorded for one process would still be there when two and three are
    // checked.
    waits.clear();
    bool waited = hold_window("");
#ifdef _WIN32
    bool alone = processes == 1;
#else
    bool alone = false;
#endif
    EXPECT_EQ(waited, alone) << processes;
    // Alone, there is exactly one wait, of 60'000 ms or one minute; otherwise none is even begun.
    EXPECT_EQ(waits, alone ? std::vector<int>{60'000} : std::vector<int>{}) << processes;
  }
}

#ifdef _WIN32
// A chain runs from the folder up to its root, root included. A closing separator is dropped from
// "D:\\Lohn\\" but stays on "D:\\", where it is part of the root. A share ends at "\\\\srv\\lohn",
// as the server alone is no folder. A volume path yields only itself and reports no root.
TEST(StartFolder, WindowsFolderChains) {
  struct ChainCase {
    std::wstring path;
    std::vector<std::wstring> chain;
    bool reaches_root;
  };
  std::vector<ChainCase> cases = {
      {L"C:\\Lohn\\2024-03", {L"C:\\Lohn\\2024-03", L"C:\\Lohn", L"C:\\"}, true},
      {L"C:\\", {L"C:\\"}, true},
      {L"D:\\Lohn\\", {L"D:\\Lohn", L"D:\\"}, true},
      {L"\\\\srv\\lohn\\2024", {L"\\\\srv\\lohn\\2024", L"\\\\srv\\lohn"}, true},
      {L"\\\\srv\\lohn", {L"\\\\srv\\lohn"}, true},
      {L"\\\\?\\Volume{1}\\Lohn", {L"\\\\?\\Volume{1}\\Lohn"}, false},
  };
  for (const auto& c : cases) {
    // Set anew for each case, so that a true from an earlier path cannot carry over.
    bool reaches_root = false;
    EXPECT_EQ(win32::folder_chain(c.path, reaches_root), c.chain);
    EXPECT_EQ(reaches_root, c.reaches_root);
  }
  // The prefix goes only where an ordinary path remains: a drive path loses it, and the UNC form
  // turns back into two backslashes. A volume name has no shorter form and stays whole, as does a
  // path without the prefix.
  EXPECT_EQ(win32::without_verbatim_prefix(L"\\\\?\\C:\\Lohn"), L"C:\\Lohn");
  EXPECT_EQ(win32::without_verbatim_prefix(L"\\\\?\\UNC\\srv\\lohn"), L"\\\\srv\\lohn");
  EXPECT_EQ(win32::without_verbatim_prefix(L"\\\\?\\Volume{1}\\"), L"\\\\?\\Volume{1}\\");
  EXPECT_EQ(win32::without_verbatim_prefix(L"C:\\Lohn"), L"C:\\Lohn");
}
#endif

}  // namespace
}  // namespace converter::sys

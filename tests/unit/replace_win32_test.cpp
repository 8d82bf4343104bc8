// The Windows replacement: its lock, its private folder and temporary file,
// and what it does where others meddle with the folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/page_buffer.h"
#include "sys/replace.h"
#include "sys/testing/fault.h"
#include "sys/win32/private_folder.h"
#include "sys/win32/replace_parts.h"
#include "sys/win32/security.h"
#include "sys/win32/win32.h"
#include "win32_support.h"

namespace converter::sys {
namespace {

using converter::testing::create_file;
using converter::testing::share_all_modes;
using converter::testing::under_wine;

using converter::testing::TempDir;
using win32::from_wide;
using win32::to_wide;

std::string file_content(const std::string& name) {
  PageBuffer buffer;
  auto text = read_file(name, buffer);
  return text ? std::string(*text) : "error: " + text.error().diagnostic();
}

// A new file renamed over the old one gets the old file's DACL, attributes
// and creation time, but the runner as owner and the folder's SACL, and
// none of its other names: each of these sends the file to be written in
// place.
TEST(Win32Replace, RenameOnlyWhereItKeepsEverything) {
  using Sacl = win32::RenameFacts::Sacl;
  win32::RenameFacts renamed;
  renamed.disk_file = renamed.deletable = renamed.owned_by_runner = renamed.write_dac = true;
  renamed.links = 1;
  renamed.sacl = Sacl::NoOwnEntries;
  struct Case {
    const char* what;
    void (*change)(win32::RenameFacts&);
  };
  const Case in_place[] = {
      {"a second name", [](win32::RenameFacts& f) { f.links = 2; }},
      {"names unknown", [](win32::RenameFacts& f) { f.links = 0; }},
      {"another owner", [](win32::RenameFacts& f) { f.owned_by_runner = false; }},
      {"no WRITE_DAC", [](win32::RenameFacts& f) { f.write_dac = false; }},
      {"a SACL that cannot be read", [](win32::RenameFacts& f) { f.sacl = Sacl::Unreadable; }},
      {"a SACL of its own", [](win32::RenameFacts& f) { f.sacl = Sacl::OwnEntries; }},
      {"a named stream", [](win32::RenameFacts& f) { f.named_streams = true; }},
      {"no DELETE access", [](win32::RenameFacts& f) { f.deletable = false; }},
      {"a link", [](win32::RenameFacts& f) { f.link = true; }},
      {"not a file on disk", [](win32::RenameFacts& f) { f.disk_file = false; }},
  };
  EXPECT_TRUE(win32::may_rename(renamed));
  for (const Case& c : in_place) {
    win32::RenameFacts facts = renamed;
    c.change(facts);
    EXPECT_FALSE(win32::may_rename(facts)) << c.what;
  }
}

const std::string summary = "Zusammenfassung_1_2_3_45.txt";
const std::wstring wide_summary(summary.begin(), summary.end());

// The lock as another run takes it: from a handle of its own.
bool lock_is_free(const std::wstring& name) {
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ, share_all_modes, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(win32::lock_offset);
  at.OffsetHigh = static_cast<DWORD>(win32::lock_offset >> 32);
  bool taken = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
  ::CloseHandle(h);
  return taken;
}

// Holds a file's lock as another run does, until released.
class HeldLock {
 public:
  explicit HeldLock(const std::wstring& name)
      : h_(::CreateFileW(name.c_str(), GENERIC_READ, share_all_modes, nullptr, OPEN_EXISTING, 0,
                         nullptr)) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(win32::lock_offset);
    at.OffsetHigh = static_cast<DWORD>(win32::lock_offset >> 32);
    constexpr DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
    EXPECT_TRUE(::LockFileEx(h_, flags, 0, 1, 0, &at));
  }
  ~HeldLock() { release(); }
  void release() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE));
  }

 private:
  HANDLE h_;
};

struct Replacement {
  std::expected<std::optional<FileId>, IoError> result = std::optional<FileId>();
  bool replaced = false;
  std::vector<std::string> leftovers;
};

Replacement replace_with(std::string_view content, const std::function<void()>& on_wait = {}) {
  Replacement done;
  auto file = ReplacedFile::open(summary);
  if (!file) {
    done.result = std::unexpected(file.error());
    return done;
  }
  auto begun = file->begin(content.size(), on_wait);
  done.leftovers = file->leftovers();
  done.replaced = file->replaces();
  if (!begun) {
    done.result = std::unexpected(begun.error());
    return done;
  }
  if (auto written = file->output().write_all(content); !written) {
    done.result = std::unexpected(written.error());
    return done;
  }
  done.result = file->commit();
  return done;
}

std::optional<FileId> id_of(const std::wstring& name) {
  HANDLE h = ::CreateFileW(name.c_str(), 0, share_all_modes, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto id = win32::file_identity(h);
  ::CloseHandle(h);
  return id;
}

std::vector<std::string> names_here() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// From before the temporary file is made until the new file has the name,
// no other run gets the lock of the summary; once it has, every run does.
TEST(Win32Replace, LockHeldUntilTheRename) {
  TempDir dir;
  create_file(wide_summary, "old");
  bool free_before_rename = true;
  Replacement done = [&] {
    fault::Guard renaming(fault::before_rename,
                          [&] { free_before_rename = lock_is_free(wide_summary); });
    return replace_with("new");
  }();
  ASSERT_TRUE(done.result.has_value()) << done.result.error().diagnostic();
  EXPECT_TRUE(done.replaced);
  EXPECT_FALSE(free_before_rename);
  EXPECT_TRUE(lock_is_free(wide_summary));
  EXPECT_EQ(file_content(summary), "new");
}

// In place (a summary with a second name), room for the new content is
// reserved before the first byte of the old one changes, and the file is
// cut to the new length last: a full disk leaves the old content whole.
TEST(Win32Replace, InPlaceReservesFirstAndCutsLast) {
  for (std::string_view content :
       {std::string_view("short"), std::string_view("a new content longer than the old")}) {
    SCOPED_TRACE(content);
    TempDir dir;
    create_file(wide_summary, "the old content");
    ASSERT_TRUE(::CreateHardLinkW(L"other name.txt", wide_summary.c_str(), nullptr));
    {
      auto file = ReplacedFile::open(summary);
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE(file->begin(content.size()).has_value());
      EXPECT_FALSE(file->replaces());
      std::string now = file_content(summary);
      EXPECT_TRUE(now.starts_with("the old content"));
      EXPECT_EQ(now.size(), std::max(content.size(), std::string_view("the old content").size()));
      ASSERT_TRUE(file->output().write_all(content).has_value());
      ASSERT_TRUE(file->commit().has_value());
    }
    EXPECT_EQ(file_content(summary), content);
    EXPECT_EQ(file_content("other name.txt"), content);

    Replacement full = [&] {
      fault::Guard reserving(fault::failing_reserve, IoError::os(ERROR_DISK_FULL));
      return replace_with("a content that does not fit on the disk");
    }();
    ASSERT_FALSE(full.result.has_value());
    EXPECT_EQ(full.result.error().code(), ERROR_DISK_FULL);
    EXPECT_EQ(file_content(summary), content);
  }
}

// The temporary file of the run's private folder, where it is now.
std::wstring temporary_path() {
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    std::wstring name = entry.path().filename().wstring();
    if (win32::is_private_folder_name(name)) return name + L"\\" + wide_summary + L".tmp";
  }
  return {};
}

// A refused rename whose copy in place fails as well keeps the temporary
// file, the only complete copy of the new content, and says where it is;
// a copy that cannot even reserve its room leaves the old content whole.
TEST(Win32Replace, FailedCopyKeepsTheOnlyCompleteCopy) {
  const std::string content = "the whole new content, which the copy only half writes";
  for (bool reserve_fails : {false, true}) {
    SCOPED_TRACE(reserve_fails);
    TempDir dir;
    create_file(wide_summary, "old");
    std::optional<ReplacedFile> file;
    std::expected<std::optional<FileId>, IoError> committed;
    {
      fault::Guard renaming(fault::failing_rename, IoError::os(ERROR_ACCESS_DENIED));
      fault::Guard failing(reserve_fails ? fault::failing_reserve : fault::failing_copy,
                           IoError::os(ERROR_DISK_FULL));
      auto opened = ReplacedFile::open(summary);
      ASSERT_TRUE(opened.has_value());
      file.emplace(std::move(*opened));
      ASSERT_TRUE(file->begin(content.size()).has_value());
      ASSERT_TRUE(file->replaces());
      ASSERT_TRUE(file->output().write_all(content).has_value());
      committed = file->commit();
    }
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().kind(), ErrorKind::StorageFull);
    // In the private folder, which stays with it until the next run.
    std::string message = committed.error().display();
    std::string told = " (os error 112); the whole new content is in ";
    std::size_t at = message.find(told);
    ASSERT_NE(at, std::string::npos) << message;
    std::string kept = message.substr(at + told.size());
    EXPECT_EQ(kept, from_wide(temporary_path(), true));
    file.reset();
    EXPECT_EQ(file_content(kept), content);
    if (reserve_fails) {
      EXPECT_EQ(file_content(summary), "old");
    }
  }
}

// What a rename alone would lose and the replacement keeps: the old file's
// creation time and DACL.
TEST(Win32Replace, ReplacementKeepsCreationTimeAndDacl) {
  if (under_wine()) GTEST_SKIP() << "Wine keeps no DACL but the one of the file's mode";
  TempDir dir;
  create_file(wide_summary, "old");
  FILETIME created{0x12345678, 0x01d00000};
  {
    win32::Handle h(::CreateFileW(wide_summary.c_str(), FILE_WRITE_ATTRIBUTES, share_all_modes,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(::SetFileTime(h.get(), &created, nullptr, nullptr));
  }
  auto dacl_of = [](const std::wstring& name) {
    DWORD size = 0;
    ::GetFileSecurityW(name.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    std::vector<BYTE> descriptor(size);
    if (!::GetFileSecurityW(name.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), size,
                            &size)) {
      descriptor.clear();
    }
    return descriptor;
  };
  auto old_dacl = dacl_of(wide_summary);
  Replacement done = replace_with("new");
  ASSERT_TRUE(done.result.has_value()) << done.result.error().diagnostic();
  ASSERT_TRUE(done.replaced);
  win32::Handle h(::CreateFileW(wide_summary.c_str(), FILE_READ_ATTRIBUTES, share_all_modes,
                                nullptr, OPEN_EXISTING, 0, nullptr));
  FILETIME now{};
  ASSERT_TRUE(::GetFileTime(h.get(), &now, nullptr, nullptr));
  EXPECT_EQ(now.dwHighDateTime, created.dwHighDateTime);
  EXPECT_EQ(now.dwLowDateTime, created.dwLowDateTime);
  EXPECT_EQ(dacl_of(wide_summary), old_dacl);
}

// Nobody, not even another program of the runner's, opens the temporary
// file for reading while it is written or before its rename.
TEST(Win32Replace, TemporaryFileIsSharedWithNobody) {
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed);
    TempDir dir;
    if (existed) create_file(wide_summary, "old");
    std::vector<DWORD> errors;
    auto try_read = [&] {
      std::wstring path = temporary_path();
      HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, share_all_modes, nullptr, OPEN_EXISTING,
                               0, nullptr);
      errors.push_back(h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0);
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    };
    fault::Guard steps(win32::on_step, [&](const char* step) {
      if (std::string_view(step) == "temporary made") try_read();
    });
    fault::Guard renaming(fault::before_rename, try_read);
    Replacement done = replace_with("new");
    ASSERT_TRUE(done.result.has_value()) << done.result.error().diagnostic();
    EXPECT_TRUE(done.replaced);
    EXPECT_EQ(errors, (std::vector<DWORD>{ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION}));
    EXPECT_EQ(file_content(summary), "new");
  }
}

// The temporary file, of an old summary as of a new one, is made with a
// DACL for the runner alone, protected and passing nothing on. Wine keeps
// no DACL, so the rights the system is given are looked at. On Windows a
// DACL not marked protected takes the folder's inheritable ACEs as well
// when the file is made ("ACE Inheritance Rules": SE_DACL_PROTECTED keeps
// them out), so protected is part of owner-only.
TEST(Win32Replace, TemporaryFileIsTheRunnersAlone) {
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed);
    TempDir dir;
    if (existed) create_file(wide_summary, "old");
    std::vector<win32::FileSecurity> made;
    fault::Guard seen(
        win32::on_temporary_rights, [&](const win32::FileSecurity& s) { made.push_back(s); });
    Replacement done = replace_with("new");
    ASSERT_TRUE(done.result.has_value()) << done.result.error().diagnostic();
    win32::FileSecurity alone;
    alone.owner = win32::runner_sid();
    alone.dacl_protected = true;
    alone.aces.push_back({win32::AceFacts::Type::Allow, win32::runner_sid(), FILE_ALL_ACCESS, 0});
    ASSERT_FALSE(alone.owner.empty());
    EXPECT_EQ(made, std::vector<win32::FileSecurity>{alone});
  }
}

// A new summary's rename never replaces a file that came to the name
// meanwhile: that file is decided on as an old one. Another run's, held by
// its lock, is waited for, untouched meanwhile, and then replaced whole;
// one with a second name is written in place, so both names show the new
// summary.
TEST(Win32Replace, NewSummaryNeverReplacesWhatCameToItsName) {
  for (bool second_name : {false, true}) {
    SCOPED_TRACE(second_name);
    TempDir dir;
    std::unique_ptr<HeldLock> other;
    fault::Guard renaming(fault::before_rename, [&] {
      create_file(wide_summary, "another run's");
      if (second_name) {
        ::CreateHardLinkW(L"Kopie.txt", wide_summary.c_str(), nullptr);
      } else {
        other = std::make_unique<HeldLock>(wide_summary);
      }
    });
    int pauses = 0;
    bool untouched = true;
    fault::Guard pausing(fault::pause, [&](int) {
      untouched = untouched && file_content(summary) == "another run's";
      if (++pauses == 3) other->release();
    });
    int told = 0;
    Replacement done = replace_with("new", [&] { ++told; });
    ASSERT_TRUE(done.result.has_value()) << done.result.error().diagnostic();
    EXPECT_EQ(pauses, second_name ? 0 : 3);
    EXPECT_EQ(told, second_name ? 0 : 1);
    EXPECT_TRUE(untouched);
    EXPECT_EQ(file_content(summary), "new");
    if (second_name) {
      EXPECT_EQ(file_content("Kopie.txt"), "new");
    } else {
      EXPECT_EQ(names_here(), std::vector<std::string>{summary});
    }
  }
}

// Two runs start a new summary of one name at once, each in its own
// private folder: the later rename follows the earlier's file and replaces
// it whole; no name is ever part of one and part of the other.
TEST(Win32Replace, TwoNewSummariesOfOneNameEndWhole) {
  TempDir dir;
  auto opened = ReplacedFile::open(summary);
  ASSERT_TRUE(opened.has_value());
  std::optional<ReplacedFile> first(std::move(*opened));
  ASSERT_TRUE(first->begin(5).has_value());
  ASSERT_TRUE(first->replaces());
  ASSERT_TRUE(first->output().write_all("first").has_value());
  Replacement second = replace_with("second");
  ASSERT_TRUE(second.result.has_value()) << second.result.error().diagnostic();
  EXPECT_EQ(file_content(summary), "second");
  auto committed = first->commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().diagnostic();
  EXPECT_FALSE(first->in_place_instead());
  first.reset();
  EXPECT_EQ(file_content(summary), "first");
  EXPECT_NE(id_of(wide_summary), *second.result);
  EXPECT_EQ(names_here(), std::vector<std::string>{summary});
}

// Written in place, the file is cut to its new length and flushed before
// its lock goes: another run never finds it unlocked and part old.
TEST(Win32Replace, InPlaceKeepsTheLockUntilCutAndFlushed) {
  TempDir dir;
  create_file(wide_summary, "an old content, longer than the new one");
  ASSERT_TRUE(::CreateHardLinkW(L"other name.txt", wide_summary.c_str(), nullptr));
  bool free_at_cut = true;
  std::string at_cut;
  fault::Guard steps(win32::on_step, [&](const char* step) {
    if (std::string_view(step) != "cut") return;
    free_at_cut = lock_is_free(wide_summary);
    at_cut = file_content(summary);
  });
  Replacement done = replace_with("new");
  ASSERT_TRUE(done.result.has_value()) << done.result.error().diagnostic();
  EXPECT_FALSE(done.replaced);
  EXPECT_FALSE(free_at_cut);
  EXPECT_EQ(at_cut, "new");
  EXPECT_TRUE(lock_is_free(wide_summary));
}

// Holds a private folder as a live run of the runner's does.
win32::Handle live_run_folder() {
  std::wstring name = to_wide(private_folder_prefix) + L"1";
  ::CreateDirectoryW(name.c_str(), nullptr);
  return win32::Handle(::CreateFileW(name.c_str(), FILE_LIST_DIRECTORY | DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// A held lock is waited for, once told, within the run's budget; who holds
// it is told as a run only where a live run of the runner's is in the
// folder. After the budget another run's lock sends the summary in place,
// said so; any other program's does not: it is replaced all the same.
TEST(Win32Replace, HeldLockIsWaitedForWithinTheRunsBudget) {
  for (bool by_run : {false, true}) {
    for (int released_after : {0, 5}) {
      SCOPED_TRACE(::testing::Message() << by_run << " " << released_after);
      TempDir dir;
      create_file(wide_summary, "an old content");
      win32::Handle live = by_run ? live_run_folder() : win32::Handle();
      auto holder = std::make_unique<HeldLock>(wide_summary);
      int waited = 0, pauses = 0;
      bool unchanged = true;
      fault::Guard pausing(fault::pause, [&](int ms) {
        waited += ms;
        unchanged = unchanged && file_content(summary) == "an old content";
        if (++pauses == released_after) holder->release();
      });
      Replacements run;
      auto file = ReplacedFile::open(summary, run);
      ASSERT_TRUE(file.has_value());
      std::vector<ReplacedFile::Holder> told;
      auto begun = file->begin(3, {}, [&](ReplacedFile::Holder h) { told.push_back(h); });
      ASSERT_TRUE(begun.has_value()) << begun.error().diagnostic();
      EXPECT_EQ(*begun, ReplacedFile::Rights::Kept);
      ASSERT_TRUE(file->output().write_all("new").has_value());
      bool instead = file->in_place_instead();
      ASSERT_TRUE(file->commit().has_value());
      holder.reset();
      auto who = by_run ? ReplacedFile::Holder::Run : ReplacedFile::Holder::Program;
      EXPECT_EQ(told, std::vector<ReplacedFile::Holder>{who});
      EXPECT_TRUE(unchanged);
      EXPECT_EQ(waited, released_after ? released_after * lock_poll_ms : temporary_wait_ms);
      EXPECT_EQ(run.wait_left_ms(), temporary_wait_ms - waited);
      EXPECT_EQ(instead, by_run && released_after == 0);
      EXPECT_EQ(file_content(summary), "new");
    }
  }
}

// The budget is the whole run's: once spent, a second held summary is not
// waited for at all.
TEST(Win32Replace, TheBudgetIsSpentOnce) {
  TempDir dir;
  const std::string second = "Zusammenfassung_2_2_3_45.txt";
  create_file(wide_summary, "old");
  create_file(to_wide(second), "old");
  HeldLock first_held(wide_summary), second_held(to_wide(second));
  int waited = 0;
  fault::Guard pausing(fault::pause, [&](int ms) { waited += ms; });
  Replacements run;
  for (const std::string& name : {summary, second}) {
    auto file = ReplacedFile::open(name, run);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->begin(3).has_value());
    ASSERT_TRUE(file->output().write_all("new").has_value());
    ASSERT_TRUE(file->commit().has_value());
    EXPECT_EQ(file_content(name), "new");
  }
  EXPECT_EQ(waited, temporary_wait_ms);
  EXPECT_EQ(run.wait_left_ms(), 0);
}

// What older versions, killed runs and colleagues leave in the folder:
// every ….txt.tmp and ….old.tmp of any name, and private folders of earlier
// runs, go where nobody holds them; a killed run's old summary whose name
// is empty goes back first; what cannot go is named; a live run's private
// folder is left to it; this run's own is never named.
TEST(Win32Replace, LeftoversOfEveryNameGoOrAreNamed) {
  TempDir dir;
  const std::wstring dead = to_wide(private_folder_prefix) + L"abc";
  ASSERT_TRUE(::CreateDirectoryW(dead.c_str(), nullptr));
  create_file(dead + L"\\" + wide_summary + L".old", "old");
  create_file(dead + L"\\" + wide_summary + L".tmp", "what the killed run wrote");
  create_file(L"Zusammenfassung_9_9_9_99.txt.old.tmp", "alone");
  create_file(L"Zusammenfassung_8_8_8_88.txt.tmp", "another group's");
  create_file(L"Zusammenfassung_7_7_7_77.txt.tmp", "held by a colleague");
  HeldLock colleague(L"Zusammenfassung_7_7_7_77.txt.tmp");
  ASSERT_TRUE(::CreateDirectoryW(L"Zusammenfassung_6_6_6_66.txt.tmp", nullptr));
  win32::Handle live = live_run_folder();
  {
    Replacements run;
    auto file = ReplacedFile::open(summary, run);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->begin(3).has_value());
    std::vector<std::string> named = run.leftovers();
    EXPECT_EQ(named, (std::vector<std::string>{"Zusammenfassung_6_6_6_66.txt.tmp",
                                               "Zusammenfassung_7_7_7_77.txt.tmp"}));
    ASSERT_TRUE(file->output().write_all("new").has_value());
    ASSERT_TRUE(file->commit().has_value());
  }
  EXPECT_EQ(file_content(summary), "new");
  std::wstring live_name = to_wide(private_folder_prefix) + L"1";
  EXPECT_EQ(names_here(),
            (std::vector<std::string>{from_wide(live_name, true), "Zusammenfassung_1_2_3_45.txt",
                                      "Zusammenfassung_6_6_6_66.txt.tmp",
                                      "Zusammenfassung_7_7_7_77.txt.tmp"}));
}

// A killed run's old summary is put back before the name is looked at.
TEST(Win32Replace, KilledBetweenTheRenamesPutsTheOldSummaryBack) {
  TempDir dir;
  const std::wstring dead = to_wide(private_folder_prefix) + L"abc";
  ASSERT_TRUE(::CreateDirectoryW(dead.c_str(), nullptr));
  create_file(dead + L"\\" + wide_summary + L".old", "old");
  Replacements run;
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(file_content(summary), "old");
  EXPECT_EQ(names_here(), std::vector<std::string>{summary});
}

// What has the temporary file's old name beside the summary and cannot be
// removed (here a folder) is named, and changes nothing else: the summary
// is replaced through the private folder.
TEST(Win32Replace, LeftoverThatCannotBeRemovedIsNamed) {
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed);
    TempDir dir;
    if (existed) create_file(wide_summary, "old");
    ASSERT_TRUE(::CreateDirectoryW((wide_summary + L".tmp").c_str(), nullptr));
    Replacement done = replace_with("new");
    ASSERT_TRUE(done.result.has_value()) << done.result.error().diagnostic();
    EXPECT_TRUE(done.replaced);
    EXPECT_EQ(done.leftovers, std::vector<std::string>{summary + ".tmp"});
    EXPECT_EQ(file_content(summary), "new");
  }
}

const std::string old_content = "the old content, longer than the new one";
const std::string new_content = "the new content";

// Run by the kill test in a folder it prepared: replaces the summary and
// ends the process at the step CONVERTER_KILL_AT names, as a kill would,
// closing every handle and running nothing else.
TEST(Win32Kill, DISABLED_Child) {
  const char* at = std::getenv("CONVERTER_KILL_AT");
  if (!at) GTEST_SKIP() << "only as the kill test's child";
  std::string step_name = at;
  fault::Guard pausing(fault::pause, [](int) {});
  fault::Guard steps(win32::on_step, [&](const char* step) {
    if (step_name == step) ::TerminateProcess(::GetCurrentProcess(), 9);
  });
  Replacements run;
  auto file = ReplacedFile::open(summary, run);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->begin(new_content.size()).has_value());
  ASSERT_TRUE(file->output().write_all(new_content).has_value());
  ASSERT_TRUE(file->commit().has_value());
}

// Runs the child in the current folder, killed at `step`; its exit code.
DWORD run_child_killed_at(const char* step) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) +
                         L"\" --gtest_filter=Win32Kill.DISABLED_Child "
                         L"--gtest_also_run_disabled_tests";
  ::SetEnvironmentVariableW(L"CONVERTER_KILL_AT", to_wide(step).c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  HANDLE null =
      ::CreateFileW(L"NUL", GENERIC_WRITE, share_all_modes, nullptr, OPEN_EXISTING, 0, nullptr);
  startup.hStdOutput = startup.hStdError = null;
  PROCESS_INFORMATION process{};
  BOOL started = ::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &process);
  ::SetEnvironmentVariableW(L"CONVERTER_KILL_AT", nullptr);
  ::CloseHandle(null);
  if (!started) return ::GetLastError();
  ::WaitForSingleObject(process.hProcess, 60'000);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return code;
}

// Killed at every step of its write while a colleague meddles (a lock of
// her own on the summary, a folder at the temporary file's old name, a
// second name that sends it in place): every summary is whole old or whole
// new. Killed between its two renames, the name is empty until the next
// run puts the old summary back, before it looks at the name.
TEST(Win32Replace, KilledAtEveryStepLeavesTheOldOrTheNewSummary) {
  const char* steps[] = {"temporary made", "locked", "rights set", "old aside", "renamed", "cut"};
  for (const char* meddling : {"none", "her lock", "folder at the temporary name", "second name"}) {
    for (const char* step : steps) {
      SCOPED_TRACE(::testing::Message() << meddling << ", killed at " << step);
      TempDir dir;
      create_file(wide_summary, old_content);
      std::string how = meddling;
      std::unique_ptr<HeldLock> her;
      if (how == "her lock") her = std::make_unique<HeldLock>(wide_summary);
      if (how == "folder at the temporary name") {
        ASSERT_TRUE(::CreateDirectoryW((wide_summary + L".tmp").c_str(), nullptr));
      }
      if (how == "second name") {
        ASSERT_TRUE(::CreateHardLinkW(L"Kopie.txt", wide_summary.c_str(), nullptr));
      }
      DWORD code = run_child_killed_at(step);
      her.reset();
      bool killed = code == 9;
      // In place there is no temporary file; renamed, nothing is cut.
      bool in_place = how == "second name";
      bool reached =
          std::string_view(step) == "locked" || (std::string_view(step) == "cut") == in_place;
      EXPECT_EQ(killed, reached) << "exit " << code;
      std::string now = std::filesystem::exists(summary) ? file_content(summary) : "absent";
      if (std::string_view(step) == "old aside" && killed) {
        EXPECT_EQ(now, "absent");
        Replacements next;
        next.leftovers();
        now = file_content(summary);
      }
      EXPECT_TRUE(now == old_content || now == new_content) << now << " (exit " << code << ")";
      // The next run, as the writer runs it: what is left is swept at its end.
      std::vector<std::string> named;
      {
        Replacements next;
        auto file = ReplacedFile::open(summary, next);
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(file->begin(new_content.size()).has_value());
        ASSERT_TRUE(file->output().write_all(new_content).has_value());
        ASSERT_TRUE(file->commit().has_value());
        named = next.leftovers();
      }
      EXPECT_EQ(file_content(summary), new_content);
      std::vector<std::string> expected{summary};
      if (how == "folder at the temporary name") expected.push_back(summary + ".tmp");
      EXPECT_EQ(named, std::vector<std::string>(expected.begin() + 1, expected.end()));
      if (how == "second name") expected.insert(expected.begin(), "Kopie.txt");
      EXPECT_EQ(names_here(), expected);
    }
  }
}

}  // namespace
}  // namespace converter::sys

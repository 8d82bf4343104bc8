// The replacement of a file whole: runs that meet on one name, leftovers of
// killed runs, refused and half-done renames, and identities.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "support.h"
#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/replace.h"
#include "sys/testing/fault.h"

namespace converter::sys {
namespace {

namespace fs = std::filesystem;
using converter::testing::read_file;
using converter::testing::TempDir;
using converter::testing::write_file;

const std::string name = "Zusammenfassung_1_2_3_45.txt";

std::expected<std::optional<FileId>, IoError> replace(const std::string& path,
                                                      std::string_view content) {
  auto file = ReplacedFile::open(path);
  if (!file) return std::unexpected(file.error());
  if (auto begun = file->begin(content.size()); !begun) return std::unexpected(begun.error());
  if (auto written = file->output().write_all(content); !written) {
    return std::unexpected(written.error());
  }
  return file->commit();
}

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

// A replacement of `name` that holds its lock and has written `content` to
// its temporary file; none where it went otherwise.
std::optional<ReplacedFile> writing_temporary(std::string_view content) {
  auto file = ReplacedFile::open(name);
  if (!file || !file->begin(0) || !file->replaces() || !file->output().write_all(content)) {
    ADD_FAILURE() << "no temporary file written";
    return std::nullopt;
  }
  return std::move(*file);
}

// Two replacements of one name, the second started while the first writes
// (as two runs in one folder): the second waits for the first's temporary
// file, and the name holds the old content or one whole new one throughout.
TEST(ReplacedFile, RunsThatMeetOnOneNameTakeTurns) {
  for (bool first_commits : {true, false}) {
    for (bool second_commits : {true, false}) {
      SCOPED_TRACE(::testing::Message() << first_commits << second_commits);
      TempDir dir;
      write_file(name, "old");
      std::optional<ReplacedFile> first = writing_temporary("first, half");
      ASSERT_TRUE(first.has_value());

      auto second = std::async(std::launch::async, [&]() -> std::string {
        auto file = ReplacedFile::open(name);
        if (!file) return "open: " + file.error().display();
        if (auto begun = file->begin(13); !begun) return "begin: " + begun.error().display();
        if (!file->replaces()) return "written in place";
        if (!file->output().write_all("second, whole").has_value()) return "write";
        if (!second_commits) return "dropped";
        auto committed = file->commit();
        return committed ? "committed" : "commit: " + committed.error().display();
      });
      // The second waits while the first holds its temporary file.
      EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      EXPECT_EQ(read_file(name), "old");
      std::string expected = "old";
      if (first_commits) {
        ASSERT_TRUE(first->output().write_all(", whole").has_value());
        ASSERT_TRUE(first->commit().has_value());
        expected = "first, half, whole";
      }
      first.reset();
      EXPECT_EQ(second.get(), second_commits ? "committed" : "dropped");
      EXPECT_EQ(read_file(name), second_commits ? "second, whole" : expected);
      EXPECT_EQ(files_in(dir.path()), 1u) << "no temporary file is left";
    }
  }
}

// A run that waited for another run's lock follows the name to the file the
// other run renamed into place meanwhile. Here the old file it opened has
// gained another name, so that it would be written in place: into the old
// file under that other name, lost to the summary, had it not followed.
TEST(ReplacedFile, RunThatWaitedFollowsTheNameToTheFileNowThere) {
  TempDir dir;
  write_file(name, "old");
  std::optional<ReplacedFile> first = writing_temporary("first");
  ASSERT_TRUE(first.has_value());
  std::error_code no_links;
  fs::create_hard_link(name, "other.dat", no_links);
  if (no_links) GTEST_SKIP() << "no hard links here: " << no_links.message();

  auto second = std::async(std::launch::async, [&]() -> std::string {
    auto file = ReplacedFile::open(name);
    if (!file) return "open: " + file.error().display();
    if (auto begun = file->begin(6); !begun) return "begin: " + begun.error().display();
    if (!file->output().write_all("second").has_value()) return "write";
    auto committed = file->commit();
    return committed ? "committed" : "commit: " + committed.error().display();
  });
  // The second has opened the old file and waits for the first's lock.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_TRUE(first->commit().has_value());
  first.reset();
  EXPECT_EQ(second.get(), "committed");
  EXPECT_EQ(read_file(name), "second");
  EXPECT_EQ(read_file("other.dat"), "old");
  EXPECT_EQ(files_in(dir.path()), 2u) << "no temporary or backup file is left";
}

// What killed runs and others left in the folder goes once no run holds it:
// a private folder with its copy, a summary's temporary or backup file of
// any group, a link at such a name (removed, never written through); a
// live run's private folder stays and is not named, a held temporary file
// is named.
TEST(ReplacedFile, LeftoversOfTheFolderGo) {
  TempDir dir;
  write_file(name, "old");
  write_file(temporary_name(name), "what a killed run left");
  write_file("Zusammenfassung_9_9_9_99.txt.tmp", "another group's copy");
  write_file("Zusammenfassung_9_9_9_99.old.tmp", "a backup");
  fs::create_directory(std::string(private_folder_prefix) + "dead");
  write_file(std::string(private_folder_prefix) + "dead/t1", "a killed run's copy");
  write_file("elsewhere.dat", "not to be touched");
  std::error_code no_links;
  fs::create_symlink("elsewhere.dat", "Zusammenfassung_8_8_8_88.txt.tmp", no_links);
  Replacements live(".");
  auto held = ReplacedFile::open("Zusammenfassung_7_7_7_77.txt", live);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->begin(0).has_value());

  Replacements run(".");
  auto file = ReplacedFile::open(name, run);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->begin(3).has_value());
  ASSERT_TRUE(file->output().write_all("new").has_value());
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(read_file(name), "new");
  EXPECT_EQ(read_file("elsewhere.dat"), "not to be touched");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 4u) << ::testing::PrintToString(left);
  // The live run's private folder and this run's, which goes with it.
  EXPECT_TRUE(left[0].starts_with(private_folder_prefix));
  EXPECT_TRUE(left[1].starts_with(private_folder_prefix));
  EXPECT_EQ(left[2], name);
  EXPECT_EQ(left[3], "elsewhere.dat");
  (void)no_links;
}


// A rename the system refuses (a mount point, a sticky folder; on Windows
// a file held without shared deletion) or leaves half done: the new content
// is put in place all the same, and no temporary or backup file is left.
TEST(ReplacedFile, RefusedOrHalfDoneRenamesEndWithTheNewContent) {
#ifdef _WIN32
  const int codes[] = {5, 32, 1175, 1176, 1177};
#else
  const int codes[] = {16, 1, 13};
#endif
  for (int code : codes) {
    for (bool existed : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "error " << code << (existed ? ", old file" : ""));
      TempDir dir;
      if (existed) write_file(name, "an old content, longer than the new one");
      auto id = [&] {
        fault::Guard renaming(fault::failing_rename, IoError::os(code));
        return replace(name, "new");
      }();
      ASSERT_TRUE(id.has_value()) << id.error().diagnostic();
      EXPECT_EQ(read_file(name), "new");
      EXPECT_EQ(files_in(dir.path()), 1u);
      auto again = ReplacedFile::open(name);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->current(), *id);
    }
  }
}

// A file that appears at a new summary's name while it is written (another
// run's summary) is decided on as an existing one: replaced whole, nothing
// of it or of the temporary file left beside.
TEST(ReplacedFile, FileThatAppearedAtANewNameIsReplacedWhole) {
  TempDir dir;
  fault::Guard appear(fault::before_rename, [] { write_file(name, "another run's, longer"); });
  auto id = replace(name, "new");
  ASSERT_TRUE(id.has_value()) << id.error().diagnostic();
  EXPECT_EQ(read_file(name), "new");
  EXPECT_EQ(files_in(dir.path()), 1u);
}

// A replacement dropped before its commit (a write failed, the disk is
// full) keeps the old file whole.
TEST(ReplacedFile, DroppedBeforeCommitKeepsTheOldFile) {
  TempDir dir;
  write_file(name, "old");
  {
    auto file = ReplacedFile::open(name);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->begin(4).has_value());
    ASSERT_TRUE(file->output().write_all("half").has_value());
  }
  EXPECT_EQ(read_file(name), "old");
  EXPECT_EQ(files_in(dir.path()), 1u);
}

// Holds the lock of `path` as a run writing it would, until destroyed.
struct Holder {
  explicit Holder(const std::string& path) : file(ReplacedFile::open(path)) {
    EXPECT_TRUE(file.has_value());
    if (file) {
      EXPECT_TRUE(file->begin(0).has_value());
    }
  }
  std::expected<ReplacedFile, IoError> file;
};

// A run that finds the lock held waits for it, saying so once and that a
// run of this program holds it, for exactly the bound of the whole run, and
// then writes in place, saying so; a second held file of the same run is
// not waited for at all. The pauses are counted, not slept.
TEST(ReplacedFile, HeldLockIsWaitedForUpToTheBoundOfTheRun) {
  TempDir dir;
  const std::string second = "Zusammenfassung_2_2_2_22.txt";
  write_file(name, "old");
  write_file(second, "old");
  int paused_ms = 0;
  std::vector<ReplacedFile::Holder> waits;
  {
    fault::Guard pausing(fault::pause, [&](int ms) { paused_ms += ms; });
    Holder holder(name), other(second);
    Replacements run(".");
    for (const std::string& path : {name, second}) {
      auto file = ReplacedFile::open(path, run);
      ASSERT_TRUE(file.has_value());
      auto begun = file->begin(3, {}, [&](ReplacedFile::Holder h) { waits.push_back(h); });
      ASSERT_TRUE(begun.has_value());
      EXPECT_EQ(*begun, ReplacedFile::Rights::Kept);
      EXPECT_FALSE(file->replaces());
      EXPECT_TRUE(file->in_place_instead());
      ASSERT_TRUE(file->output().write_all("new").has_value());
      ASSERT_TRUE(file->commit().has_value());
    }
    EXPECT_EQ(run.wait_left_ms(), 0);
  }
  EXPECT_EQ(waits, std::vector<ReplacedFile::Holder>{ReplacedFile::Holder::Run});
  EXPECT_GE(paused_ms, temporary_wait_ms);
  EXPECT_LT(paused_ms, temporary_wait_ms + 2 * lock_poll_ms);
  EXPECT_EQ(read_file(name), "new");
  EXPECT_EQ(read_file(second), "new");
}


// Between the close of the temporary file and its rename the lock is still
// held: another run looking then waits. A new file has no lock to wait for:
// the other run's file, put in place meanwhile, would be decided on as an
// existing one.
TEST(ReplacedFile, LockIsHeldUntilTheRename) {
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "old file" : "no old file");
    TempDir dir;
    if (existed) write_file(name, "old");
    bool waited = false;
    auto id = [&] {
      fault::Guard pausing(fault::pause, [](int) {});
      fault::Guard renaming(fault::before_rename, [&] {
        auto other = ReplacedFile::open(name);
        ASSERT_TRUE(other.has_value());
        EXPECT_TRUE(other->begin(0, [&] { waited = true; }).has_value());
      });
      return replace(name, "new");
    }();
    ASSERT_TRUE(id.has_value()) << id.error().diagnostic();
    EXPECT_EQ(waited, existed);
    EXPECT_EQ(read_file(name), "new");
  }
}


// Writing in place reserves room for the new content before the first byte
// of the old one changes: a full disk keeps the old content whole.
TEST(ReplacedFile, FullDiskInPlaceKeepsTheOldContent) {
  TempDir dir;
  write_file(name, "an old content");
  std::error_code no_links;
  fs::create_hard_link(name, "other link", no_links);
  if (no_links) GTEST_SKIP() << "no hard links here: " << no_links.message();
#ifdef _WIN32
  const int disk_full = 112;
#else
  const int disk_full = 28;
#endif
  {
    auto file = ReplacedFile::open(name);
    ASSERT_TRUE(file.has_value());
    auto begun = [&] {
      fault::Guard reserving(fault::failing_reserve, IoError::os(disk_full));
      return file->begin(100);
    }();
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error().code(), disk_full);
    EXPECT_EQ(read_file(name), "an old content");
  }

  // In place, the old content is overwritten and cut to the new length.
  ASSERT_TRUE(replace(name, "new").has_value());
  EXPECT_EQ(read_file("other link"), "new");
}

// A refused rename whose copy in place then fails leaves the temporary file,
// the only whole copy of the new content, and the error names it.
TEST(ReplacedFile, FailedCopyKeepsTheOnlyWholeCopy) {
#ifdef _WIN32
  const int refused = 5, broken = 1117;
#else
  const int refused = 16, broken = 5;
#endif
  TempDir dir;
  write_file(name, "an old content, longer than the new one");
  auto id = [&] {
    fault::Guard renaming(fault::failing_rename, IoError::os(refused));
    fault::Guard copying(fault::failing_copy, IoError::os(broken));
    return replace(name, "the new content");
  }();
  ASSERT_FALSE(id.has_value());
  std::string message = id.error().display();
  std::size_t at = message.find("; the whole new content is in ");
  ASSERT_NE(at, std::string::npos) << message;
  std::string kept = message.substr(at + std::string_view("; the whole new content is in ").size());
  EXPECT_TRUE(kept.starts_with(private_folder_prefix)) << kept;
  EXPECT_EQ(read_file(kept), "the new content");

  // The next run puts it right and the copy goes.
  Replacements run(".");
  ASSERT_TRUE(replace(name, "newer").has_value());
  EXPECT_EQ(read_file(name), "newer");
  EXPECT_EQ(run.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(kept));
}


}  // namespace
}  // namespace converter::sys

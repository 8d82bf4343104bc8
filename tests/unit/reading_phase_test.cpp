/*
 * Runs the reading phase on small directory trees and checks what it logs, which entries it keeps
 * and which findings it returns. Most tests take the same path: TempDir becomes the working
 * directory, write_file fills it through relative paths, and read_files walks it into a
 * DatevLohnGehaltFormat while CaptureLogger keeps the records. TempDir therefore has to come
 * before the first write_file, and the logger before the call whose records are compared.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "formats/mod.h"
#include "support.h"

namespace converter::formats {
namespace {

namespace fs = std::filesystem;
using converter::testing::CaptureLogger;
using converter::testing::TempDir;
using converter::testing::write_file;
using datev_lohn_gehalt::DatevLohnGehaltFormat;

const std::string valid = "123;048274;11/2023\ne1\n";

std::vector<std::string> read_names(const CaptureLogger& logger) {
  std::vector<std::string> names;
  for (const auto& m : logger.messages()) {
    // The prefix is 13 characters long with its final space; that space also keeps "Reading files
    // finished" out.
    if (m.starts_with("Reading file ")) names.push_back(m.substr(13));
  }
  return names;
}

TEST(ReadingPhase, RecordsAndWarningsForEachKindOfFile) {
  TempDir dir;
  write_file("a/good.txt", valid);
  write_file("a/empty.txt", "");
  write_file("a/bad.txt", "kein Kopf\r\nx\n");
  // The header is plain ASCII and valid; the failure comes only with the entry, where byte E4 is
  // not followed by a UTF-8 continuation byte.
  write_file("a/latin1.txt", "123;048274;11/2023\nM\xE4rz\n");
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  ASSERT_TRUE(read_files(format).has_value());

  const std::string io_warning =
      "    Error while reading file, skipping it: Error { kind: InvalidData, message: \"stream did "
      "not contain valid UTF-8\" }";
  // The walk order within a/ is the system's; check each file's records as a block.
  auto messages = logger.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front(), "#### Reading files:");
  // Returns the one or two messages after the record for this file: with that record at index 4,
  // those at 5 and 6. The loop stops before the last message, so a hit has at least one successor
  // and [0] exists.
  auto after = [&](const std::string& name) {
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
      if (messages[i] == "Reading file " + name) return std::vector<std::string>(
          messages.begin() + i + 1, messages.begin() + std::min(messages.size(), i + 3));
    }
    return std::vector<std::string>{};
  };
  EXPECT_EQ(after("good.txt")[0], "    Found 1 entries");
  EXPECT_EQ(after("empty.txt")[0], "    Error while reading file, skipping it: File is empty");
  EXPECT_EQ(after("bad.txt")[0],
            "    Error while reading file, skipping it: Header is invalid \"kein Kopf\"");
  // Two equal warnings are expected for one failure: the first under the reader's log target, the
  // second under converter::formats, as the target check below shows.
  EXPECT_EQ(after("latin1.txt"), (std::vector<std::string>{io_warning, io_warning}));
  std::size_t total = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The count includes the three skipped files. Index 0 holds the opening heading, so 0 can
    // stand for not found.
    if (messages[i] == "Reading files finished; read a total of 4 files") total = i;
  }
  ASSERT_NE(total, 0u);
  EXPECT_EQ(messages[total + 1], "#### Statistics:");
  // latin1.txt has the same header as good.txt, so a total of 1 shows that none of its entries
  // were counted.
  EXPECT_EQ(messages.back(),
            "    Group Beraternummer: 123; Mandantennummer: 048274; Abrechnungszeitraum: 11/2023: "
            "found a total of 1 entries");

  const std::string reader_target = "converter::formats::datev_lohn_gehalt";
  for (std::size_t i = 0; i < logger.records.size(); ++i) {
    const auto& r = logger.records[i];
    // Of two successive equal warnings the first belongs to the reader. Record 0 is the heading,
    // which matches neither text, so i - 1 is not evaluated there.
    bool from_reader = r.message.starts_with("    Found") ||
                       (r.message == io_warning && logger.records[i - 1].message != io_warning);
    EXPECT_EQ(r.target, from_reader ? reader_target : "converter::formats") << r.message;
    EXPECT_EQ(r.level, r.message.starts_with("    Error") ? log::Level::Warn : log::Level::Info);
  }
}

TEST(ReadingPhase, WhichFilesAreCandidates) {
  TempDir dir;
  for (const char* name : {"a.TXT", "a.Txt", "a.txt.bak", "Zusammenfassung_1_2_3_45.txt",
                           "sub/Zusammenfassung.txt", "sub/deeper/Zusammenfassung_x.txt"}) {
    write_file(name, valid);
  }
  // These are read: the bare ending is enough, the prefix counts only in its exact spelling and at
  // the start, and a directory named x.txt is entered.
  for (const char* name : {".txt", "zusammenfassung_1.txt", "Alt_Zusammenfassung.txt",
                           "x.txt/inner.txt", "sub/deeper/leaf.txt"}) {
    write_file(name, valid);
  }
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  read_files(format);
  auto names = read_names(logger);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".txt", "Alt_Zusammenfassung.txt", "inner.txt",
                                             "leaf.txt", "zusammenfassung_1.txt"}));
  auto messages = logger.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Reading files finished; read a total of 5 files"),
            messages.end());
  EXPECT_EQ(format.groups.begin()->entries.size(), 5u);
}

TEST(ReadingPhase, WhatTheCheckBlockWillShow) {
  TempDir dir;
  // A large file is changed in place as it is read; its copy is known all the same.
  std::string big = "1;2;3/45\n";
  for (int i = 0; big.size() < (3u << 19); ++i) {
    big += "e;" + std::to_string(i) + (i % 9 ? "\n" : "\n \n");
  }
  // Both are empty, yet only sub/log.txt is expected among the skipped files below: a log.txt at
  // the top of the tree is not reported.
  write_file("log.txt", "");
  write_file("sub/log.txt", "");
  write_file("a/x.Txt", valid);
  write_file("a/y.txt.TXT", valid);
  write_file("big/one.txt", big);
  write_file("big/copy/two.txt", big);
  // Equal without entries, equal but for one byte, equal but for the length.
  write_file("h1/h.txt", "9;9;9/99\n");
  write_file("h2/h.txt", "9;9;9/99\n");
  write_file("s1/s.txt", "1;2;3/45\na\n");
  write_file("s2/s.txt", "1;2;3/45\nb\n");
  write_file("s3/s.txt", "1;2;3/45\na\n\n");
  // The leading zero and the trailing space make this a group of its own beside 1;2;3/45; the
  // expected summary name keeps both.
  write_file("rel/r.txt", "01;2;3/45 \nr\n");
  // Enough files that the first of a pair is kept deep in the index.
  for (int i = 0; i < 40; ++i) {
    write_file("many/f" + std::to_string(i) + ".txt", "1;2;3/45\nm" + std::to_string(i) + "\n");
  }
  write_file("many/copy/f.txt", "1;2;3/45\nm37\n");
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  auto checks = read_files(format);
  ASSERT_TRUE(checks.has_value());
  auto n = [](std::string p) {
    for (char& c : p) c = c == '/' ? static_cast<char>(fs::path::preferred_separator) : c;
    return p;
  };
  using Pair = Checks::Pair;
  EXPECT_EQ(checks->skipped_files, (std::vector<Pair>{{n("./sub/log.txt"), "File is empty"}}));
  EXPECT_TRUE(checks->skipped_directories.empty());
  auto other_case = checks->other_case;
  std::sort(other_case.begin(), other_case.end());
  EXPECT_EQ(other_case, (std::vector<std::string>{n("./a/x.Txt"), n("./a/y.txt.TXT")}));
  // Which file of a pair comes first depends on the walk order, so each pair becomes a set.
  // Neither the h pair nor the s files may show up.
  std::set<std::set<std::string>> copies;
  for (const auto& [first, copy] : checks->same_content) copies.insert({first, copy});
  const std::set<std::set<std::string>> want = {{n("./big/one.txt"), n("./big/copy/two.txt")},
                                                 {n("./many/f37.txt"), n("./many/copy/f.txt")}};
  EXPECT_EQ(copies, want);
  ASSERT_EQ(checks->related_summaries.size(), 1u);
  std::set<std::string> related{checks->related_summaries[0].first,
                                checks->related_summaries[0].second};
  EXPECT_EQ(related, (std::set<std::string>{"Zusammenfassung_1_2_3_45.txt",
                                            "Zusammenfassung_01_2_3_45 .txt"}));
}

TEST(ReadingPhase, CheckBlockRecords) {
  CaptureLogger logger;
  log_checks(Checks{});
  // Without findings there is no heading either. The list compared below therefore comes from the
  // second call alone.
  EXPECT_TRUE(logger.records.empty());

  Checks checks;
  checks.skipped_files = {{"./a.txt", "File is empty"}, {"./b.txt", "Header is invalid \"x\""}};
  checks.skipped_directories = {{".", "Os { code: 13 }"}};
  checks.other_case = {"./C.TXT"};
  checks.same_content = {{"./d.txt", "./e/d.txt"}};
  checks.related_summaries = {{"Zusammenfassung_1_2_3_45.txt", "Zusammenfassung_01_2_3_45.txt"}};
  log_checks(checks);
  const std::vector<std::string> want = {
      "#### Check before importing:",
      "    Skipped file ./a.txt: File is empty",
      "    Skipped file ./b.txt: Header is invalid \"x\"",
      "    Skipped directory .: Os { code: 13 }",
      "    Not read, the name does not end in \".txt\": ./C.TXT",
      "    Same content as ./d.txt, its entries are taken twice: ./e/d.txt",
      "    Summaries that may belong together: Zusammenfassung_1_2_3_45.txt and "
      "Zusammenfassung_01_2_3_45.txt",
  };
  EXPECT_EQ(logger.messages(), want);
  for (const auto& r : logger.records) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "converter::formats");
  }
}

#ifndef _WIN32
TEST(ReadingPhase, WalkOrderIsTheDirectoryOrderAsFindSeesIt) {
  TempDir dir;
  // A few dozen uniquely named files in nested directories, created in an
  // order unlike any sorting.
  int n = 0;
  for (const char* d : {"k", "b/z", "b/a/q", "m", "b/a", "c/c/c/c", "."}) {
    for (int i = 0; i < 6; ++i) {
      // 101 is prime and n stays below it, so the numbers do not repeat: n = 0, 1, 2, 3 gives 0,
      // 41, 82, 22.
      std::string name = std::string(d) + "/f" + std::to_string((n * 7919) % 101) + ".txt";
      ++n;
      write_file(name, valid);
    }
  }
  // This summary, the FIFO and both symbolic links must be left out; the hard link is a regular
  // file and counts.
  write_file("b/Zusammenfassung_9.txt", valid);
  ASSERT_EQ(::mkfifo("k/pipe.txt", 0600), 0);
  fs::create_symlink("m", "linked_dir");
  fs::create_symlink("k/f0.txt", "linked.txt");
  fs::create_hard_link("m/" + std::string(fs::directory_iterator("m")->path().filename()),
                       "hard.txt");

  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  read_files(format);

  std::vector<std::string> expected;
  // find does not follow symbolic links by default and does not sort, so its output can be
  // compared with the walk name by name, order included.
  FILE* find = ::popen("find . -mindepth 1 -type f -name '*.txt' ! -name 'Zusammenfassung*'", "r");
  ASSERT_NE(find, nullptr);
  char line[4096];
  while (std::fgets(line, sizeof line, find)) {
    std::string path(line);
    path.pop_back();
    expected.push_back(fs::path(path).filename().string());
  }
  ::pclose(find);
  // Seven directories with six files each plus the hard link make 43. popen can succeed even when
  // the shell cannot run find, so this also catches an empty listing.
  EXPECT_EQ(expected.size(), 43u);
  EXPECT_EQ(read_names(logger), expected);
}

// What the walk listed as an export file is replaced before it is opened:
// the reader neither hangs on a FIFO nor reads what a link leads to.
TEST(ReadingPhase, FileSwappedAfterTheListingIsNotRead) {
  struct Case {
    const char* swap;
    std::string display;
  };
  // Texts and numbers are those of Linux. Both links give the same error whatever they lead to,
  // since the link itself is refused.
  const Case cases[] = {
      {"fifo", "Invalid argument (os error 22)"},
      {"link outside", "Too many levels of symbolic links (os error 40)"},
      {"link to /dev/zero", "Too many levels of symbolic links (os error 40)"},
      {"directory", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swap);
    TempDir dir;
    write_file("outside/foreign.txt", "999;999999;1/2000\nforeign entry\n");
    write_file("in/a.txt", valid);
    // The entry is taken while a.txt is still a regular file. The loop also ends when the walk is
    // over, so the name is checked afterwards.
    sys::Walker walker("in");
    sys::WalkEntry entry;
    while (walker.next(entry) && entry.name != "a.txt") {
    }
    ASSERT_EQ(entry.name, "a.txt");
    fs::remove("in/a.txt");
    std::string swap = c.swap;
    if (swap == "fifo") {
      ASSERT_EQ(::mkfifo("in/a.txt", 0600), 0);
    }
    // The target is absolute because a relative one would be resolved from in/, where outside/
    // does not exist.
    if (swap == "link outside") fs::create_symlink(fs::absolute("outside/foreign.txt"), "in/a.txt");
    if (swap == "link to /dev/zero") fs::create_symlink("/dev/zero", "in/a.txt");
    if (swap == "directory") fs::create_directory("in/a.txt");

    CaptureLogger logger;
    DatevLohnGehaltFormat format;
    auto read = format.read_export_file(entry.file());
    ASSERT_FALSE(read.has_value());
    ASSERT_NE(read.error().cause(), nullptr);
    EXPECT_EQ(read.error().cause()->display(), c.display);
    EXPECT_EQ(format.groups.group_count(), 0u);
  }
}
#endif

}  // namespace
}  // namespace converter::formats

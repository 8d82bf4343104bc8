/*
 * Builds small file trees in temporary directories, runs the reading phase over them and compares
 * the captured log with what the tree should give. Data flows from read_files, which fills a
 * format's groups and returns the checks, through compare_exports and write_files to log_checks,
 * which prints what was noticed. Paths are relative, so each test on disk sets up its TempDir
 * before it writes, and its CaptureLogger before the calls whose records it examines. The system
 * decides the walk order, so expectations are sorted, looked up by name or built from the order
 * observed. The last tests need POSIX file types and tools.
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
#include "sys/walk.h"

namespace converter::formats {
namespace {

namespace fs = std::filesystem;
using converter::testing::CaptureLogger;
using converter::testing::TempDir;
using converter::testing::write_file;
using datev_lohn_gehalt::DatevLohnGehaltFormat;

// A valid header with one entry. Files with this content all fall into one group, so a test can
// count the files read by the group's entries.
const std::string valid = "123;048274;11/2023\ne1\n";

// Recovers the order of reading from the log alone. The prefix is 13 characters long and ends in a
// blank, which keeps "Reading files finished" out. The names carry no folder, so callers that map
// them back to paths need file names that differ.
std::vector<std::string> read_names(const CaptureLogger& logger) {
  std::vector<std::string> names;
  for (const auto& m : logger.messages()) {
    if (m.starts_with("Reading file ")) names.push_back(m.substr(13));
  }
  return names;
}

// Each bad file fails at another stage: no content, an unusable header, and bytes that are not
// UTF-8 behind a good header. None of them may stop the phase or add entries.
TEST(ReadingPhase, RecordsAndWarningsForEachKindOfFile) {
  TempDir dir;
  write_file("a/good.txt", valid);
  write_file("a/empty.txt", "");
  write_file("a/bad.txt", "kein Kopf\r\nx\n");
  // In UTF-8 the byte E4 opens a three-byte sequence, and the "r" after it cannot continue one, so
  // decoding fails in the entry and not in the header.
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
  // Gives at most the two messages behind a file's "Reading file" line. The loop bound leaves at
  // least one message after a match, and min keeps the range inside the log when only one follows.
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
  // The decoding error is logged twice, first by the reader and then by the phase that skips the
  // file; the targets checked below tell the two apart.
  EXPECT_EQ(after("latin1.txt"), (std::vector<std::string>{io_warning, io_warning}));
  std::size_t total = 0;
  // Zero can stand for "not found" because message 0 is the opening heading. The total counts all
  // four files, the three skipped ones included, while the statistics hold only the one good
  // entry.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i] == "Reading files finished; read a total of 4 files") total = i;
  }
  ASSERT_NE(total, 0u);
  EXPECT_EQ(messages[total + 1], "#### Statistics:");
  EXPECT_EQ(messages.back(),
            "    Group Beraternummer: 123; Mandantennummer: 048274; Abrechnungszeitraum: 11/2023: "
            "found a total of 1 entries");

  const std::string reader_target = "converter::formats::datev_lohn_gehalt";
  for (std::size_t i = 0; i < logger.records.size(); ++i) {
    const auto& r = logger.records[i];
    // Of two equal decoding warnings, the one whose predecessor differs is the reader's. Looking
    // at i - 1 is in range because record 0 is the heading and never equals the warning.
    bool from_reader = r.message.starts_with("    Found") ||
                       (r.message == io_warning && logger.records[i - 1].message != io_warning);
    EXPECT_EQ(r.target, from_reader ? reader_target : "converter::formats") << r.message;
    EXPECT_EQ(r.level, r.message.starts_with("    Error") ? log::Level::Warn : log::Level::Info);
  }
}

// The suffix and the summary prefix are both matched with case, and the prefix only at the start
// of the file name.
TEST(ReadingPhase, WhichFilesAreCandidates) {
  TempDir dir;
  for (const char* name : {"a.TXT", "a.Txt", "a.txt.bak", "Zusammenfassung_1_2_3_45.txt",
                           "sub/Zusammenfassung.txt", "sub/deeper/Zusammenfassung_x.txt"}) {
    write_file(name, valid);
  }
  // These are read: a bare ".txt", a prefix in lower case or further inside the name, and files in
  // deeper folders, one of which itself ends in ".txt".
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
  // Five files with one header share a group, and their equal entries are all kept: 5 files with 1
  // entry each give 5.
  EXPECT_EQ(format.groups.begin()->entries.size(), 5u);
}

// A path from the start folder, with the platform's separator.
std::string native(std::string p) {
  // On POSIX this changes nothing. On Windows the separator is a wide character, hence the cast.
  for (char& c : p) c = c == '/' ? static_cast<char>(fs::path::preferred_separator) : c;
  return p;
}

// Reads and writes the tree in the working directory and gives the lines of
// the check block, and the order in which the walk met `paths` (whose file
// names are all different).
struct BlockRun {
  // The lines below the block's heading; empty when nothing was logged.
  std::vector<std::string> block;
  std::vector<std::string> walk;  // of the paths given
};
// Follows the order of a real run: the summaries must be written before log_checks, since the
// block also judges which ones this run wrote. The summaries stay in the directory, so a second
// call on the same tree meets them as old files.
BlockRun run_block(const std::vector<std::string>& paths) {
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  auto checks = read_files(format);
  EXPECT_TRUE(checks.has_value());
  compare_exports(format, *checks);
  EXPECT_TRUE(format.write_files(checks->written).has_value());
  // Marks where the block starts. The message at this index is the heading, which the loop below
  // passes over with i > from.
  std::size_t from = logger.records.size();
  log_checks(*checks);
  BlockRun run;
  auto messages = logger.messages();
  for (std::size_t i = from; i < messages.size(); ++i) {
    if (i > from) run.block.push_back(messages[i]);
  }
  for (const auto& name : read_names(logger)) {
    for (const auto& p : paths) {
      if (fs::path(p).filename().string() == name) run.walk.push_back(native(p));
    }
  }
  return run;
}

TEST(ReadingPhase, CopiesAreFoundByTheirEntries) {
  // The whole tree is one export and its copy: the copy is named, whichever
  // the walk meets first.
  {
    TempDir dir;
    // The two files differ in line ends and in a blank line but hold the same entries, a and b, so
    // a comparison of bytes would miss the copy.
    write_file("Lohn.txt", "1;2;3/45\r\na\r\nb\r\n");
    write_file("Kopie/Lohn2.txt", "1;2;3/45\na\n\nb\n");
    auto run = run_block({"./Lohn.txt", "./Kopie/Lohn2.txt"});
    ASSERT_EQ(run.walk.size(), 2u);
    EXPECT_EQ(run.block, (std::vector<std::string>{"    Same entries, taken twice: " + run.walk[0] +
                                                   " and " + run.walk[1]}));
  }
  // The same file with zero bytes behind its last entry holds another
  // entry: nothing to check.
  {
    TempDir dir;
    // The explicit lengths keep the zero bytes, which a plain literal would lose: 9 bytes of
    // header line, "q", then one or two zeros make 11 and 12.
    write_file("a.txt", std::string("1;2;3/45\nq\0", 11));
    write_file("b/b.txt", std::string("1;2;3/45\nq\0\0", 12));
    EXPECT_EQ(run_block({}).block, std::vector<std::string>{});
  }
  // A large file, changed in place as it is read, and its copy; three
  // copies give two lines, none of shared entries.
  {
    TempDir dir;
    std::string big = "1;2;3/45\n";
    // Grows the text to at least 1.5 MiB. Every ninth entry is followed by a line with a single
    // blank, which must not count as an entry.
    for (int i = 0; big.size() < (3u << 19); ++i) {
      big += "e;" + std::to_string(i) + (i % 9 ? "\n" : "\n \n");
    }
    write_file("one.txt", big);
    write_file("c/two.txt", big);
    write_file("d/three.txt", big);
    auto run = run_block({"./one.txt", "./c/two.txt", "./d/three.txt"});
    ASSERT_EQ(run.walk.size(), 3u);
    const std::string same = "    Same entries, taken twice: " + run.walk[0] + " and ";
    // Each later copy is paired with the first one met; the second and third are not paired with
    // each other.
    EXPECT_EQ(run.block, (std::vector<std::string>{same + run.walk[1], same + run.walk[2]}));

    // A small file with entries of the large one, which the reader's filter
    // of small files never saw.
    write_file("e/part.txt", "1;2;3/45\ne;1\ne;2\ne;3\nother\n");
    run = run_block({"./one.txt", "./c/two.txt", "./d/three.txt", "./e/part.txt"});
    ASSERT_EQ(run.walk.size(), 4u);
    const std::string part_path = native("./e/part.txt");
    std::vector<std::string> want;
    // The wanted lines depend on where the walk met part.txt. If it came last, there are two lines
    // for the copies here and three for the shared entries below, five in all.
    for (std::size_t k = 1; k < 4; ++k) {
      if (run.walk[k] != part_path && run.walk[0] != part_path) {
        want.push_back("    Same entries, taken twice: " + run.walk[0] + " and " + run.walk[k]);
      }
    }
    auto part = static_cast<std::size_t>(
        std::find(run.walk.begin(), run.walk.end(), part_path) - run.walk.begin());
    ASSERT_LT(part, run.walk.size());
    // For a file met before part.txt, part.txt is the later one and its entries are counted: e;1,
    // e;2 and e;3 of its four.
    for (std::size_t k = 0; k < part; ++k) {
      want.push_back("    3 of the 4 entries of " + part_path + " are also in " + run.walk[k] +
                     ", they are taken twice");
    }
    // A large file after it shares those three, whatever its share.
    std::uint64_t big_entries = std::count(big.begin(), big.end(), 'e');
    // Here the large file is the later one, so the line gives its own total. Each of its entries
    // holds exactly one "e", which is why counting that letter gives the number of entries.
    for (std::size_t k = part + 1; k < run.walk.size(); ++k) {
      want.push_back("    3 of the " + std::to_string(big_entries) + " entries of " + run.walk[k] +
                     " are also in " + part_path + ", they are taken twice");
    }
    std::vector<std::string> block = run.block;
    std::sort(block.begin(), block.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(block, want);
  }
}

// Puts files that must be reported beside near twins that must not: log.txt in the start folder, a
// note without a header under a summary-like name, an old summary this run overwrites, and an old
// .csv.
TEST(ReadingPhase, WhatTheCheckBlockWillShow) {
  TempDir dir;
  write_file("log.txt", "");
  write_file("sub/log.txt", "");
  write_file("a/x.Txt", valid);
  write_file("a/y.txt.TXT", valid);
  write_file("h/long.txt", std::string(150, 'x') + ";1\xC3\xA4\n");
  write_file("a/Lohn.CSV", valid);
  write_file("b/Zusammenfassung Trinkgeld.txt", valid);
  write_file("b/Zusammenfassung Notiz.txt", "Notiz\n");
  // The literal is split because the hex escape would otherwise swallow the digits "01". The mark,
  // the leading zero and the trailing blank make a group of its own, whose summary may still
  // belong with that of s.txt.
  write_file("rel/r.txt", "\xEF\xBB\xBF" "01;2;3/45 \nr\n");
  write_file("s/s.txt", "1;2;3/45\ns\n");
  write_file("p/p.txt", "1;2;4/45\np\n");
  write_file("Zusammenfassung_alt.txt", "");
  write_file("Zusammenfassung_1_2_3_45.txt", "");
  write_file("Zusammenfassung_alt.csv", "");
  auto run = run_block({"./s/s.txt", "./rel/r.txt"});
  ASSERT_EQ(run.walk.size(), 2u);
  // The walk decides which summary of the pair is named first, and also whether the main period is
  // shown as "3/45" or with its trailing blank.
  bool plain_first = run.walk[0] == native("./s/s.txt");
  std::string plain = "Zusammenfassung_1_2_3_45.txt";
  std::string bom = "Zusammenfassung_\xEF\xBB\xBF" "01_2_3_45 .txt";
  std::string bom_shown = "Zusammenfassung_<U+FEFF>01_2_3_45 .txt";
  std::string related = plain_first ? plain + " from " + native("./s/s.txt") + " and " +
                                          bom_shown + " from " + native("./rel/r.txt")
                                    : bom_shown + " from " + native("./rel/r.txt") + " and " +
                                          plain + " from " + native("./s/s.txt");
  std::vector<std::string> want = {
      "    Skipped file " + native("./h/long.txt") + ": Header is invalid \"" +
          std::string(100, 'x') + "\xE2\x80\xA6\"",
      "    1 other .txt files, not exports: " + native("./sub/log.txt"),
      "    Not read, the name does not end in \".txt\": " + native("./a/Lohn.CSV"),
      "    Not read, the name does not end in \".txt\": " + native("./a/x.Txt"),
      "    Not read, the name does not end in \".txt\": " + native("./a/y.txt.TXT"),
      "    Not read, the name begins with \"Zusammenfassung\": " +
          native("./b/Zusammenfassung Trinkgeld.txt"),
      "    Summaries that may belong together: " + related,
      "    Summary name holds a character that cannot be seen: " + bom_shown,
      "    Summary of period 4/45 while most are of " +
          std::string(plain_first ? "3/45" : "3/45 ") + ": Zusammenfassung_1_2_4_45.txt",
      "    Summary not written by this run: Zusammenfassung_alt.txt",
  };
  auto block = run.block;
  // Each kind in walk order, which the system decides.
  ASSERT_EQ(block.size(), want.size());
  // Only the three lines on the suffix, at indexes 2 to 4, can come in varying order; the size
  // check above keeps these iterators valid.
  std::sort(block.begin() + 2, block.begin() + 5);
  EXPECT_EQ(block, want);
}

TEST(ReadingPhase, CheckBlockRecords) {
  CaptureLogger logger;
  // With nothing to report, not even the heading may appear.
  log_checks(Checks{});
  EXPECT_TRUE(logger.records.empty());

  Checks checks;
  checks.skipped_files = {{"./a\xE2\x80\xAEtxt.exe", "File is empty"},
                          {"./b.txt", "Header is invalid \"\xEF\xBB\xBFx\""}};
  checks.skipped_directories = {{".", "Os { code: 13 }"}};
  checks.other_case = {"./C\xC2\xA0.TXT"};
  checks.related_summaries = {{"Zusammenfassung_1_2_3_45.txt", "./a.txt",
                               "Zusammenfassung_01_2_3_45.txt", "./b.txt"}};
  // This name is also among the written summaries below, so no line says that the run did not
  // write it.
  checks.summaries_listed = {"Zusammenfassung_x.txt"};
  // "3/45" and "03/45" count as one period, which outnumbers "2/45" by two to one and is shown in
  // the form met first.
  checks.written.summaries = {{"Zusammenfassung_1_2_3_45.txt", "3/45"},
                              {"Zusammenfassung_1_2_2_45.txt", "2/45"},
                              {"Zusammenfassung_x.txt", "03/45"}};
  log_checks(checks);
  const std::vector<std::string> want = {
      "#### Check before importing:",
      "    Skipped file ./a<U+202E>txt.exe: File is empty",
      "    Skipped file ./b.txt: Header is invalid \"<U+FEFF>x\"",
      "    Skipped directory .: Os { code: 13 }",
      "    Not read, the name does not end in \".txt\": ./C<U+00A0>.TXT",
      "    Summaries that may belong together: Zusammenfassung_1_2_3_45.txt from ./a.txt and "
      "Zusammenfassung_01_2_3_45.txt from ./b.txt",
      "    Summary of period 2/45 while most are of 3/45: Zusammenfassung_1_2_2_45.txt",
  };
  EXPECT_EQ(logger.messages(), want);
  for (const auto& r : logger.records) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "converter::formats");
  }
}

TEST(ReadingPhase, MainPeriodAndItsTie) {
  struct Case {
    std::vector<std::string> periods;
    // Index of the first summary that has the main period; 0 for an empty list as well.
    std::size_t main_first;
    // Indexes of the summaries of any other period, in ascending order.
    std::vector<std::size_t> others;
  };
  const Case cases[] = {
      {{}, 0, {}},
      {{"03/2024"}, 0, {}},
      // Loose form: leading zeros, blanks, a byte-order mark and letter case aside.
      {{"3/2024", "03/2024 ", "\xEF\xBB\xBF" "03/2024", "02/2024"}, 0, {3}},
      {{"02/2024", "03/2024", "3/2024"}, 1, {0}},
      // A tie: the period whose first summary is written first.
      {{"02/2024", "03/2024", "3/2024", "2/2024"}, 0, {1, 2}},
      {{"03/2024", "02/2024"}, 0, {1}},
      {{"1/24", "1/2024", "01/24"}, 0, {1}},
  };
  // Take 02/2024, 03/2024, 3/2024: the last two agree, so the main period starts at index 1 and
  // index 0 is the odd one. A year of two digits is not matched with one of four, as the last case
  // shows.
  for (const auto& c : cases) {
    OtherPeriods got = other_periods(c.periods);
    EXPECT_EQ(got.main_first, c.main_first) << ::testing::PrintToString(c.periods);
    EXPECT_EQ(got.others, c.others) << ::testing::PrintToString(c.periods);
  }
}

TEST(ReadingPhase, QuotesAreCutToAHundredCharacters) {
  const std::string a100(100, 'a');
  // A hundred characters in 200 bytes: a limit that counted bytes would cut this text, perhaps in
  // the middle of a character.
  const std::string u100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA4";
    return s;
  }();
  struct Case {
    std::string text, cut;
  };
  // The ellipsis comes on top of the hundred characters kept, and only when something was dropped.
  const Case cases[] = {
      {"", ""},
      {a100, a100},
      {a100 + "b", a100 + "\xE2\x80\xA6"},
      {u100, u100},
      {u100 + "\xF0\x9F\x98\x80", u100 + "\xE2\x80\xA6"},
      {std::string(34302, 'x'), std::string(100, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_text(c.text, 100), c.cut) << c.text.size();
}

#ifndef _WIN32
TEST(ReadingPhase, WalkOrderIsTheDirectoryOrderAsFindSeesIt) {
  TempDir dir;
  // A few dozen uniquely named files in nested directories, created in an
  // order unlike any sorting.
  int n = 0;
  for (const char* d : {"k", "b/z", "b/a/q", "m", "b/a", "c/c/c/c", "."}) {
    for (int i = 0; i < 6; ++i) {
      // 101 is prime and does not divide 7919, so the 42 values of n give 42 different numbers.
      // They begin 0, 41, 82, 22, which puts f0.txt, the target of a link below, into k.
      std::string name = std::string(d) + "/f" + std::to_string((n * 7919) % 101) + ".txt";
      ++n;
      write_file(name, valid);
    }
  }
  write_file("b/Zusammenfassung_9.txt", valid);
  // The pipe and the symbolic links must be left out although two of them end in ".txt". The hard
  // link is a regular file like any other and must be read.
  ASSERT_EQ(::mkfifo("k/pipe.txt", 0600), 0);
  fs::create_symlink("m", "linked_dir");
  fs::create_symlink("k/f0.txt", "linked.txt");
  fs::create_hard_link("m/" + std::string(fs::directory_iterator("m")->path().filename()),
                       "hard.txt");

  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  read_files(format);

  std::vector<std::string> expected;
  // find prints entries in directory order without sorting and by default does not follow symbolic
  // links, so it serves as an independent reference for the order too.
  FILE* find = ::popen("find . -mindepth 1 -type f -name '*.txt' ! -name 'Zusammenfassung*'", "r");
  ASSERT_NE(find, nullptr);
  char line[4096];
  while (std::fgets(line, sizeof line, find)) {
    std::string path(line);
    path.pop_back();
    expected.push_back(fs::path(path).filename().string());
  }
  ::pclose(find);
  // 42 numbered files and the hard link. The fixed count also catches a find that failed and
  // printed nothing.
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
  // The numbers are Linux errno values. "Too many levels of symbolic links" is what open reports
  // for a link when told not to follow one.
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
    sys::Walker walker("in");
    sys::WalkEntry entry;
    // Stops with the entry still describing the regular file the walk saw; the assertion tells a
    // match from a walk that ran out.
    while (walker.next(entry) && entry.name != "a.txt") {
    }
    ASSERT_EQ(entry.name, "a.txt");
    // The name has to be free first, since mkfifo and create_symlink fail on an existing one.
    fs::remove("in/a.txt");
    std::string swap = c.swap;
    if (swap == "fifo") {
      ASSERT_EQ(::mkfifo("in/a.txt", 0600), 0);
    }
    // The target is absolute because a relative one would be resolved from in/ and lead nowhere.
    if (swap == "link outside") fs::create_symlink(fs::absolute("outside/foreign.txt"), "in/a.txt");
    if (swap == "link to /dev/zero") fs::create_symlink("/dev/zero", "in/a.txt");
    if (swap == "directory") fs::create_directory("in/a.txt");

    CaptureLogger logger;
    DatevLohnGehaltFormat format;
    auto read = format.read_export_file(entry.file());
    ASSERT_FALSE(read.has_value());
    ASSERT_NE(read.error().cause(), nullptr);
    EXPECT_EQ(read.error().cause()->display(), c.display);
    // Neither the header nor the entry of the foreign file may have reached the groups, even in
    // part.
    EXPECT_EQ(format.groups.group_count(), 0u);
  }
}
#endif

}  // namespace
}  // namespace converter::formats

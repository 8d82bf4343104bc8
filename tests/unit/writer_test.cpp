/*
 * Checks how grouped entries become summary files: the name made from a header, the cutting of
 * lines into write requests, and the write phase with its log and its failures. requests_for
 * records what LineRequests hands to its callback, and expect_whole_line_requests judges that
 * record against the runs put in. Tests of the write phase call write_files inside a TempDir,
 * mostly on a store filled through add, then compare file bytes and captured messages. Files are
 * named relative to the working directory, so the TempDir has to come before the first file is
 * made. Fault guards replace file identities or make a close fail at a chosen moment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "formats/datev_lohn_gehalt/datev_lohn_gehalt.h"
#include "support.h"
#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/output_file.h"
#include "sys/replace.h"
#include "sys/testing/fault.h"

namespace converter::formats::datev_lohn_gehalt {
namespace {

namespace fs = std::filesystem;
using converter::testing::CaptureLogger;
using converter::testing::read_file;
using converter::testing::TempDir;
using converter::testing::write_file;

// Puts a group into the store. An empty `entries` still creates the group, which is how a test
// gets a summary of nothing but its header line. A header already present keeps its entries and
// has the new ones appended.
void add(DatevLohnGehaltFormat& format, const Header& h, const std::vector<std::string>& entries) {
  if (!format.groups.contains(h)) format.groups.insert(h, EntryList());
  for (const auto& e : entries) format.groups.entries_mut(h).push_back(e);
}

// Separators inside a header field would turn the name into a path. With '/' and '\' replaced by
// '_', a field of ".." can stay as it is: it is then just two dots in the middle of one longer
// name.
TEST(SummaryFileName, NeverLeavesTheWorkingDirectory) {
  struct Case {
    Header header;
    std::string name;
  };
  // One '_' stands for one replaced byte, and '_' also joins the three fields, so {"123",
  // "048274", "11/23"} ends in 123_048274_11_23. The NUL case passes the length 3, since the
  // string would otherwise end at the NUL. Literals are split after an escape because a digit or
  // hex letter that follows would be read as part of it.
  const Case cases[] = {
      {{"12345", "678", "11/2023"}, "Zusammenfassung_12345_678_11_2023.txt"},
      {{"123", "048274", "11/23"}, "Zusammenfassung_123_048274_11_23.txt"},
      {{"a/b\\c", "..", "1/2/3"}, "Zusammenfassung_a_b_c_.._1_2_3.txt"},
      {{" 1", "2 ", "3/45 "}, "Zusammenfassung_ 1_2 _3_45 .txt"},
      {{std::string("1\0" "2", 3), "2", "3/45"}, "Zusammenfassung_1_2_2_3_45.txt"},
      {{"\xEF\xBB\xBF" "1", "2", "3/45"}, "Zusammenfassung_\xEF\xBB\xBF" "1_2_3_45.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_file_name(c.header), c.name);
}

TEST(SummaryFileName, HoldsOnlyWhatWindowsNamesAllow) {
  struct Case {
    Header header;
    std::string name;
  };
  // Replaced characters are not merged: "3\r/\n45" holds three in a row and gives "3___45". For
  // "<1>" the leading '<' follows the joining '_', hence the two underscores before the 1.
  const Case cases[] = {
      // ':' would name an alternate data stream of "Zusammenfassung_Kopf".
      {{"Kopf: 123", "048274", "11/2023"}, "Zusammenfassung_Kopf_ 123_048274_11_2023.txt"},
      {{"<1>", "\"2\"", "3|4?5*"}, "Zusammenfassung__1___2__3_4_5_.txt"},
      {{"\t1\x01", "2\x1f", "3\r/\n45"}, "Zusammenfassung__1__2__3___45.txt"},
      // What Windows allows stays, multi-byte characters and DEL included.
      {{"a.b-c+d,e=f", "[g]{h}~#%&'!", "3/45 \x7f"},
       "Zusammenfassung_a.b-c+d,e=f_[g]{h}~#%&'!_3_45 \x7f.txt"},
      {{"M\xC3\xBCller", "Stra\xC3\x9F" "e", "\xE6\x97\xA5/\xF0\x9F\x98\x80"},
       "Zusammenfassung_M\xC3\xBCller_Stra\xC3\x9F" "e_\xE6\x97\xA5_\xF0\x9F\x98\x80.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_file_name(c.header), c.name);
}

// One call of the LineRequests callback: the bytes of its pieces joined, and how many pieces there
// were, since the two have separate limits.
struct SentRequest {
  std::string bytes;
  std::size_t pieces;
};

// The requests LineRequests sends for `runs`.
std::vector<SentRequest> requests_for(const std::vector<std::string>& runs) {
  std::vector<SentRequest> requests;
  // The pieces are views, so their bytes are copied into the record, which then does not depend on
  // how long the viewed memory lasts. The empty expected reports success, so no failure ends the
  // sequence early.
  LineRequests lines([&](std::span<const std::string_view> pieces) {
    SentRequest request{"", pieces.size()};
    for (std::string_view piece : pieces) request.bytes += piece;
    requests.push_back(request);
    return std::expected<void, sys::IoError>();
  });
  for (const std::string& run : runs) EXPECT_TRUE(lines.add(run).has_value());
  // add cannot know which run is the last, so lines that do not yet fill a request go out only
  // here. Without the flush the record would lack the tail.
  EXPECT_TRUE(lines.flush().has_value());
  return requests;
}

// Makes one line of exactly `size` bytes, its CR LF included: line_of(5) is "#xx\r\n". The '#'
// marks where a line begins, so a cut at the wrong place shows in the bytes.
std::string line_of(std::size_t size) {
  std::string line(size - 2, 'x');
  line.front() = '#';
  return line + "\r\n";
}

// Requests hold whole lines, as many as fit into 64 KiB and the piece limit,
// a longer line alone, and together the runs byte for byte.
void expect_whole_line_requests(const std::vector<std::string>& runs) {
  std::string all;
  for (const std::string& run : runs) all += run;
  auto requests = requests_for(runs);
  std::string joined;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& bytes = requests[i].bytes;
    // back() below needs at least one byte. The assertion leaves only this function, not the
    // calling test.
    ASSERT_FALSE(bytes.empty());
    EXPECT_LE(requests[i].pieces, sys::max_write_pieces);
    EXPECT_EQ(bytes.back(), '\n');
    // The first line feed being also the last byte proves that an oversized request holds a single
    // line.
    if (bytes.size() > LineRequests::request_size) {
      EXPECT_EQ(bytes.find('\n'), bytes.size() - 1) << "a long line goes alone";
    }
    joined += bytes;
    if (i + 1 < requests.size()) {
      // Length of the line that follows what has been sent so far. With "ab\r\ncd\r\n" and 4 bytes
      // joined, the line feed is found at 7, and 7 + 1 - 4 = 4. This relies on `joined` being a
      // prefix of `all`, which the comparison after the loop confirms.
      std::size_t next = all.find('\n', joined.size()) + 1 - joined.size();
      // A request may stop early for two reasons only: the next line would pass the byte limit, or
      // the pieces are used up. The last request is left out because no line follows it.
      EXPECT_TRUE(bytes.size() + next > LineRequests::request_size ||
                  requests[i].pieces == sys::max_write_pieces)
          << "the next line would have fitted";
    }
  }
  // Compared inside EXPECT_TRUE so that a failure does not print both strings, which can be very
  // large.
  EXPECT_TRUE(joined == all);
}

TEST(LineRequests, WholeLinesUpToTheLimit) {
  const std::size_t limit = LineRequests::request_size;
  const std::string head = "1;2;3/45\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> runs;
    std::vector<std::size_t> sizes;  // of the requests
  };
  std::string exact = head;  // the header and lines up to 64 KiB exactly
  while (exact.size() + 100 <= limit) exact += line_of(100);
  // Fills the remaining gap. The header has 10 bytes and 655 lines of 100 bring it to 65510, so
  // this line is 26 bytes long and the total is 65536.
  exact += line_of(limit - exact.size());
  std::string many;
  for (int i = 0; i < 3000; ++i) many += line_of(40);
  // In the second case the header goes out alone, as the 64 KiB line does not fit behind it. In
  // the last case (65536 - 10) / 40 gives 1638 whole lines, so the first request has 10 + 65520 =
  // 65530 bytes and the second the other 54480 of 120000.
  const Case cases[] = {
      {"a run ends at the limit", {head, exact.substr(head.size()), line_of(5)}, {limit, 5}},
      {"a line of exactly 64 KiB", {head, line_of(limit) + line_of(7)}, {head.size(), limit, 7}},
      {"a line longer than 64 KiB",
       {head + line_of(9) + line_of(limit + 1) + line_of(3)},
       {head.size() + 9, limit + 1, 3}},
      {"a long line first", {line_of(3 * limit) + line_of(4)}, {3 * limit, 4}},
      {"one run cut between lines",
       {head, many},
       {head.size() + (limit - head.size()) / 40 * 40,
        many.size() - (limit - head.size()) / 40 * 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> sizes;
    for (const SentRequest& request : requests_for(c.runs)) sizes.push_back(request.bytes.size());
    EXPECT_EQ(sizes, c.sizes);
    // The sizes alone would not notice swapped or altered bytes, so the same runs also go through
    // the general check.
    expect_whole_line_requests(c.runs);
  }
}

TEST(LineRequests, PieceLimitAndRandomRuns) {
  // More runs than one request takes pieces: every piece limit is a request.
  std::vector<std::string> tiny(3 * sys::max_write_pieces, "a\r\n");
  auto requests = requests_for(tiny);
  // Stops before the indexing below if requests are missing.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].pieces, sys::max_write_pieces);
  EXPECT_EQ(requests[0].bytes.size(), 3 * sys::max_write_pieces);

  // A fixed seed gives the same runs every time, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> runs;
    for (int r = 0; r < 40; ++r) {
      std::string run;
      // Counts down to 0 inclusive, so a run has 1 to 30 lines.
      for (int n = random() % 30; n >= 0; --n) {
        // About one line in eight has 60000 to 69999 bytes, a range that lies on both sides of the
        // 65536 limit.
        std::size_t size = random() % 8 == 0 ? 60000 + random() % 10000 : 2 + random() % 3000;
        std::string line = line_of(size);
        // The line then ends in "\r\r\n". Only the line feed may count as its end; a cut after the
        // first CR would split it.
        if (random() % 5 == 0) line.insert(line.size() - 2, "\r");  // its own CR
        run += line;
      }
      runs.push_back(run);
    }
    expect_whole_line_requests(runs);
  }
}

TEST(Writer, EmptyStoreWritesNothing) {
  TempDir dir;
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  ASSERT_TRUE(format.write_files().has_value());
  EXPECT_EQ(logger.messages(), (std::vector<std::string>{"#### Writing files:",
                                                         "    No files written, no entries found"}));
  // The heading is logged even for an empty store, but no file may be created for it.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Writer, WritesHeaderAndEntriesWithCrLf) {
  TempDir dir;
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  // Entries must come out byte for byte: outer spaces stay, and "b\r" keeps its own CR in front of
  // the added CR LF.
  add(format, {"12345", "678", "11/2023"}, {"  a;1  ", "b\r", "M\xC3\xBCller"});
  add(format, {"1", "2", "3/45"}, {});
  // Far longer than the 10 bytes that replace it, so any old content left behind the new end would
  // show.
  write_file("Zusammenfassung_1_2_3_45.txt", std::string(10000, 'o'));
  ASSERT_TRUE(format.write_files().has_value());
  EXPECT_EQ(read_file("Zusammenfassung_12345_678_11_2023.txt"),
            "12345;678;11/2023\r\n  a;1  \r\nb\r\r\nM\xC3\xBCller\r\n");
  EXPECT_EQ(read_file("Zusammenfassung_1_2_3_45.txt"), "1;2;3/45\r\n");
  // The groups appear in the order they were added, not sorted by header: "12345" comes before
  // "1".
  EXPECT_EQ(logger.messages(),
            (std::vector<std::string>{"#### Writing files:",
                                      "Writing to file Zusammenfassung_12345_678_11_2023.txt",
                                      "    Wrote 3 entries",
                                      "Writing to file Zusammenfassung_1_2_3_45.txt",
                                      "    File already exists, overwriting it",
                                      "    Wrote 0 entries"}));
  for (const auto& r : logger.records) EXPECT_EQ(r.target, "converter::formats::datev_lohn_gehalt");
}

TEST(Writer, LargeGroupsComeOutWhole) {
  TempDir dir;
  DatevLohnGehaltFormat format;
  std::vector<std::string> entries;
  std::string expected = "1;2;3/45\r\n";
  for (int i = 0; i < 30000; ++i) {
    entries.push_back("entry;" + std::to_string(i) + std::string(i % 50, ';'));
    // Replaces the entry just added, before `expected` takes it over, so a single line of 200002
    // bytes sits among short ones.
    if (i == 777) entries.back() = std::string(200000, 'L');  // longer than one write request
    expected += entries.back() + "\r\n";
  }
  add(format, {"1", "2", "3/45"}, entries);
  CaptureLogger logger;
  ASSERT_TRUE(format.write_files().has_value());
  EXPECT_EQ(read_file("Zusammenfassung_1_2_3_45.txt"), expected);
  EXPECT_EQ(logger.messages().back(), "    Wrote 30000 entries");
}

TEST(Writer, ShortAndLongEntriesKeepTheirOrder) {
  TempDir dir;
  DatevLohnGehaltFormat format;
  // Lengths on both sides of 1 KiB and of a full request, interleaved.
  const std::size_t lengths[] = {1, 1022, 1023, 1024, 1025, 40, 3000, 65534, 65535, 7, 70000};
  std::vector<std::string> entries;
  std::string expected = "1;2;3/45\r\n";
  for (int round = 0; round < 40; ++round) {
    for (std::size_t length : lengths) {
      // round % 3 adds 0 to 2 bytes, which moves the lengths across the limits from round to
      // round. The fill letter changes with the position, so longer neighbours that swap places
      // are noticed.
      std::string entry(length + round % 3, static_cast<char>('a' + entries.size() % 26));
      entry.front() = '#';
      entries.push_back(entry);
      expected += entry + "\r\n";
    }
  }
  add(format, {"1", "2", "3/45"}, entries);
  CaptureLogger logger;
  ASSERT_TRUE(format.write_files().has_value());
  EXPECT_TRUE(read_file("Zusammenfassung_1_2_3_45.txt") == expected);
  // 40 rounds of 11 lengths.
  EXPECT_EQ(logger.messages().back(), "    Wrote 440 entries");
}

// Names that lead to a file another group of the same run has written get
// the next free number, and a second run over the same store comes out the same.
TEST(Writer, GroupsThatMeetInOneFileGetNumberedNames) {
  TempDir dir;
  // Builds a new store for each run. The first three headers all become "7_1_2_11_2023" once ':'
  // and '?' are replaced and the fields joined; the fourth meets none of them.
  auto store = [] {
    DatevLohnGehaltFormat format;
    add(format, {"7:1", "2", "11/2023"}, {"colon"});
    add(format, {"7?1", "2", "11/2023"}, {"question"});
    add(format, {"7", "1_2", "11/2023"}, {"underscore"});
    add(format, {"8", "1", "1/24"}, {"alone"});
    return format;
  };
  // This name exists but was not written in the current run, so the third group takes it over
  // instead of moving on to (4).
  write_file("Zusammenfassung_7_1_2_11_2023 (3).txt", "left from before");
  for (int run = 0; run < 2; ++run) {
    CaptureLogger logger;
    DatevLohnGehaltFormat format = store();
    ASSERT_TRUE(format.write_files().has_value());
    EXPECT_EQ(read_file("Zusammenfassung_7_1_2_11_2023.txt"), "7:1;2;11/2023\r\ncolon\r\n");
    EXPECT_EQ(read_file("Zusammenfassung_7_1_2_11_2023 (2).txt"),
              "7?1;2;11/2023\r\nquestion\r\n");
    EXPECT_EQ(read_file("Zusammenfassung_7_1_2_11_2023 (3).txt"),
              "7;1_2;11/2023\r\nunderscore\r\n");
    EXPECT_EQ(read_file("Zusammenfassung_8_1_1_24.txt"), "8;1;1/24\r\nalone\r\n");
    // The second run finds every name the first has written.
    const char* again = run == 1 ? "    File already exists, overwriting it" : nullptr;
    std::vector<std::string> expected;
    for (const char* message : {"#### Writing files:",
                                "Writing to file Zusammenfassung_7_1_2_11_2023.txt", again,
                                "    Wrote 1 entries",
                                "Writing to file Zusammenfassung_7_1_2_11_2023 (2).txt", again,
                                "    Wrote 1 entries",
                                "Writing to file Zusammenfassung_7_1_2_11_2023 (3).txt",
                                "    File already exists, overwriting it", "    Wrote 1 entries",
                                "Writing to file Zusammenfassung_8_1_1_24.txt", again,
                                "    Wrote 1 entries"}) {
      // `again` is null in the first run, and its places drop out of the expected log.
      if (message) expected.push_back(message);
    }
    EXPECT_EQ(logger.messages(), expected) << "run " << run;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      (void)entry;
      ++files;
    }
    // Three numbered summaries and the one for group 8. The second run overwrites them, so the
    // count stays the same.
    EXPECT_EQ(files, 4u) << "no temporary file is left";
  }
}

// Where the system gives no identity (0: a redirected drive, some network
// file systems), names decide: a name is numbered only when another group of
// this run wrote it, on Windows compared without regard to case; a summary
// left by an earlier run is replaced under its own name.
TEST(Writer, NamesDecideWhereFilesHaveNoIdentity) {
  // Both ways of telling files apart have to lead to the same names and contents.
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "identities known" : "no identities");
    TempDir dir;
    CaptureLogger logger;
    std::uint64_t next = 0;
    std::map<std::string, std::uint64_t> ids;
    DatevLohnGehaltFormat format;
    add(format, {"7:1", "2", "11/2023"}, {"colon"});
    add(format, {"7?1", "2", "11/2023"}, {"question"});
    add(format, {"x9", "9", "9/99"}, {"lower"});
    add(format, {"X9", "9", "9/99"}, {"upper"});
    write_file("Zusammenfassung_x9_9_9_99.txt", "left by an earlier run");
    auto result = [&] {
      // The guard lives only inside the lambda, which limits the replaced identities to
      // write_files.
      sys::fault::Guard identities(
          sys::fault::file_ids, [&](const std::string& path) -> std::optional<sys::FileId> {
            if (!known) return sys::FileId{};
            // One file per name, as the file system takes names.
            std::string key = sys::name_key(path);
            // A name seen for the first time gets the next number, beginning with 1; names with
            // equal keys share one. None gets the 0 that means no identity.
            if (!ids.contains(key)) ids[key] = ++next;
            return sys::FileId{1, 0, ids[key]};
          });
      return format.write_files();
    }();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(read_file("Zusammenfassung_7_1_2_11_2023.txt"), "7:1;2;11/2023\r\ncolon\r\n");
    EXPECT_EQ(read_file("Zusammenfassung_7_1_2_11_2023 (2).txt"),
              "7?1;2;11/2023\r\nquestion\r\n");
    EXPECT_EQ(read_file("Zusammenfassung_x9_9_9_99.txt"), "x9;9;9/99\r\nlower\r\n");
#ifdef _WIN32
    // "x9" and "X9" are one name here, so the later group is numbered. Elsewhere they are two
    // names and both stay unnumbered.
    EXPECT_EQ(read_file("Zusammenfassung_X9_9_9_99 (2).txt"), "X9;9;9/99\r\nupper\r\n");
#else
    EXPECT_EQ(read_file("Zusammenfassung_X9_9_9_99.txt"), "X9;9;9/99\r\nupper\r\n");
#endif
  }
}

// The number goes before the extension, and 1 leaves the name as it is, so a group that meets no
// other keeps its plain name.
TEST(Writer, NumberedNames) {
  EXPECT_EQ(numbered_file_name("Zusammenfassung_1_2_3_45.txt", 1), "Zusammenfassung_1_2_3_45.txt");
  EXPECT_EQ(numbered_file_name("Zusammenfassung_1_2_3_45.txt", 2),
            "Zusammenfassung_1_2_3_45 (2).txt");
  EXPECT_EQ(numbered_file_name("Zusammenfassung_1_2_3_45.txt", 12),
            "Zusammenfassung_1_2_3_45 (12).txt");
}

// A close that fails (as a network volume reports a delayed write error)
// fails the group, and the old summary stays whole.
TEST(Writer, FailedCloseKeepsTheOldSummary) {
  TempDir dir;
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  add(format, {"2", "2", "2/22"}, {"new"});
  write_file("Zusammenfassung_2_2_2_22.txt", "2;2;2/22\r\nold\r\n");
  auto result = [&] {
    sys::fault::Guard closing(sys::fault::failing_close, sys::IoError::os(5));
    return format.write_files();
  }();
  // error() may be called only on a failed result, so the test must not go on without one.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().cause()->code(), 5);
  // The new content goes to a temporary file that takes the summary's name only after a successful
  // close. A failure before that leaves the old bytes in place, and the temporary has to be
  // removed.
  EXPECT_EQ(read_file("Zusammenfassung_2_2_2_22.txt"), "2;2;2/22\r\nold\r\n");
  EXPECT_FALSE(fs::exists(sys::temporary_name("Zusammenfassung_2_2_2_22.txt")));
  // The count of entries is logged only after success, so the log ends at the overwrite message.
  EXPECT_EQ(logger.messages(),
            (std::vector<std::string>{"#### Writing files:",
                                      "Writing to file Zusammenfassung_2_2_2_22.txt",
                                      "    File already exists, overwriting it"}));
}

TEST(Writer, FailedOpenStopsThePhase) {
  TempDir dir;
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  add(format, {"1", "1", "1/11"}, {"a"});
  add(format, {"2", "2", "2/22"}, {"b"});
  add(format, {"3", "3", "3/33"}, {"c"});
  // A directory under the second group's name makes that group fail, while the names before and
  // after it are free.
  fs::create_directory("Zusammenfassung_2_2_2_22.txt");
  auto result = format.write_files();
  ASSERT_FALSE(result.has_value());
  // The outer error has only a general text; the system's own error is in its cause.
  EXPECT_EQ(result.error().display(), "IoError occurred");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_TRUE(result.error().cause()->is_os());
#ifndef _WIN32
  EXPECT_EQ(result.error().cause()->display(), "Is a directory (os error 21)");
#endif
  // Groups finished before the failure keep their files. The third group is not started, so
  // neither its file nor a log line for it appears.
  EXPECT_EQ(read_file("Zusammenfassung_1_1_1_11.txt"), "1;1;1/11\r\na\r\n");
  EXPECT_FALSE(fs::exists("Zusammenfassung_3_3_3_33.txt"));
  EXPECT_EQ(logger.messages(),
            (std::vector<std::string>{"#### Writing files:",
                                      "Writing to file Zusammenfassung_1_1_1_11.txt",
                                      "    Wrote 1 entries",
                                      "Writing to file Zusammenfassung_2_2_2_22.txt",
                                      "    File already exists, overwriting it"}));
}

#ifndef _WIN32
// The later group's name is a link to the summary an earlier group has just
// replaced by a rename: it is still known as that file.
TEST(Writer, LinkToAnEarlierSummaryGetsANumberedName) {
  TempDir dir;
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  add(format, {"1", "1", "1/11"}, {"first"});
  add(format, {"x2", "2", "2/22"}, {"second"});
  write_file("Zusammenfassung_1_1_1_11.txt", "old");
  // The target is relative and is looked up in the directory that holds the link, so both names
  // lead to one file.
  fs::create_symlink("Zusammenfassung_1_1_1_11.txt", "Zusammenfassung_x2_2_2_22.txt");
  ASSERT_TRUE(format.write_files().has_value());
  EXPECT_EQ(read_file("Zusammenfassung_1_1_1_11.txt"), "1;1;1/11\r\nfirst\r\n");
  // Writing under the link's name would touch the first group's summary, so the link stays and the
  // second group goes to (2).
  EXPECT_TRUE(fs::is_symlink("Zusammenfassung_x2_2_2_22.txt"));
  EXPECT_EQ(read_file("Zusammenfassung_x2_2_2_22 (2).txt"), "x2;2;2/22\r\nsecond\r\n");
}

TEST(Writer, ReplacementKeepsPermissionsAndTakesALeftoverTemporary) {
  TempDir dir;
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  add(format, {"1", "1", "1/11"}, {"new"});
  const std::string name = "Zusammenfassung_1_1_1_11.txt";
  write_file(name, "old content, longer than the new one");
  // A rename brings the temporary file's permissions along, so they must be set to those of the
  // old summary. Group read without read for others makes a difference visible.
  fs::permissions(name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // An existing file under the temporary name must neither stop the write nor remain afterwards.
  write_file(sys::temporary_name(name), "what a killed run left");
  ASSERT_TRUE(format.write_files().has_value());
  EXPECT_EQ(read_file(name), "1;1;1/11\r\nnew\r\n");
  EXPECT_EQ(fs::status(name).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists(sys::temporary_name(name)));
}

TEST(Writer, FailedWriteStopsThePhase) {
  TempDir dir;
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  add(format, {"1", "1", "1/11"}, {"a"});
  add(format, {"2", "2", "2/22"}, {"b"});
  write_file("Zusammenfassung_2_2_2_22.txt", "old");
  // Group 1's rename comes just before group 2 is written.
  sys::fault::Guard no_space(sys::fault::failing_close, std::nullopt);
  // By the time of this rename group 1 has been closed, so the fault set here first meets the
  // close of group 2. Set from the start, it would already fail group 1.
  sys::fault::Guard after_first(sys::fault::before_rename,
                                [] { sys::fault::failing_close = sys::IoError::os(28); });
  auto result = format.write_files();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().cause()->display(), "No space left on device (os error 28)");
  EXPECT_EQ(read_file("Zusammenfassung_1_1_1_11.txt"), "1;1;1/11\r\na\r\n");
  // Group 2 fails before its rename, so the old file is untouched.
  EXPECT_EQ(read_file("Zusammenfassung_2_2_2_22.txt"), "old");
  EXPECT_EQ(logger.messages().back(), "    File already exists, overwriting it");
}
#endif

}  // namespace
}  // namespace converter::formats::datev_lohn_gehalt

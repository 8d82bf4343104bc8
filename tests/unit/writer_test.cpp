#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/datev_lohn_gehalt/datev_lohn_gehalt.h"
#include "support.h"

namespace converter::formats::datev_lohn_gehalt {
namespace {

namespace fs = std::filesystem;
using converter::testing::CaptureLogger;
using converter::testing::read_file;
using converter::testing::TempDir;
using converter::testing::write_file;

void add(DatevLohnGehaltFormat& format, const Header& h, const std::vector<std::string>& entries) {
  if (!format.groups.contains(h)) format.groups.insert(h, EntryList());
  for (const auto& e : entries) format.groups.entries_mut(h).push_back(e);
}

TEST(SummaryFileName, NeverLeavesTheWorkingDirectory) {
  struct Case {
    Header header;
    std::string name;
  };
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

TEST(Writer, EmptyStoreWritesNothing) {
  TempDir dir;
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  ASSERT_TRUE(format.write_files().has_value());
  EXPECT_EQ(logger.messages(), (std::vector<std::string>{"#### Writing files:",
                                                         "    No files written, no entries found"}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Writer, WritesHeaderAndEntriesWithCrLf) {
  TempDir dir;
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  add(format, {"12345", "678", "11/2023"}, {"  a;1  ", "b\r", "M\xC3\xBCller"});
  add(format, {"1", "2", "3/45"}, {});
  write_file("Zusammenfassung_1_2_3_45.txt", std::string(10000, 'o'));
  ASSERT_TRUE(format.write_files().has_value());
  EXPECT_EQ(read_file("Zusammenfassung_12345_678_11_2023.txt"),
            "12345;678;11/2023\r\n  a;1  \r\nb\r\r\nM\xC3\xBCller\r\n");
  EXPECT_EQ(read_file("Zusammenfassung_1_2_3_45.txt"), "1;2;3/45\r\n");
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
  // Short lines are copied into a request, longer ones sent from the store:
  // lengths on both sides of that line and of a full request, interleaved.
  const std::size_t lengths[] = {1, 1022, 1023, 1024, 1025, 40, 3000, 65534, 65535, 7, 70000};
  std::vector<std::string> entries;
  std::string expected = "1;2;3/45\r\n";
  for (int round = 0; round < 40; ++round) {
    for (std::size_t length : lengths) {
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
  EXPECT_EQ(logger.messages().back(), "    Wrote 440 entries");
}

TEST(Writer, CollidingNamesOverwriteInGroupOrder) {
  TempDir dir;
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  add(format, {"1", "2", "3/45"}, {"first"});
  add(format, {"1", "2", "3\\45"}, {"second"});
  ASSERT_TRUE(format.write_files().has_value());
  EXPECT_EQ(read_file("Zusammenfassung_1_2_3_45.txt"), "1;2;3\\45\r\nsecond\r\n");
  EXPECT_EQ(logger.messages()[4], "    File already exists, overwriting it");
}

TEST(Writer, FailedOpenStopsThePhase) {
  TempDir dir;
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  add(format, {"1", "1", "1/11"}, {"a"});
  add(format, {"2", "2", "2/22"}, {"b"});
  add(format, {"3", "3", "3/33"}, {"c"});
  fs::create_directory("Zusammenfassung_2_2_2_22.txt");
  auto result = format.write_files();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "IoError occurred");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_TRUE(result.error().cause()->is_os());
#ifndef _WIN32
  EXPECT_EQ(result.error().cause()->display(), "Is a directory (os error 21)");
#endif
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
TEST(Writer, FailedWriteStopsThePhase) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  TempDir dir;
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  add(format, {"1", "1", "1/11"}, {"a"});
  add(format, {"2", "2", "2/22"}, {"b"});
  fs::create_symlink("/dev/full", "Zusammenfassung_2_2_2_22.txt");
  auto result = format.write_files();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().cause()->display(), "No space left on device (os error 28)");
  EXPECT_EQ(read_file("Zusammenfassung_1_1_1_11.txt"), "1;1;1/11\r\na\r\n");
  EXPECT_EQ(logger.messages().back(), "    File already exists, overwriting it");
}
#endif

}  // namespace
}  // namespace converter::formats::datev_lohn_gehalt

/*
 * Checks what a run tells its user, down to the exact text: which refused files may be exports,
 * which files repeat entries of another with other values, which leftover files are listed, and
 * how the window reports the end. Most tests send a table of cases through one function and
 * compare complete results, so wording and order count. Entries reach find_reexports through
 * GroupOfFiles, which keeps them in one list beside each file's number and size.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/run_end.h"
#include "formats/check_lines.h"
#include "formats/export_guess.h"
#include "formats/reexport.h"
#include "group_files.h"
#include "sys/io_error.h"
#include "sys/start_folder.h"
#include "sys/testing/fault.h"

namespace converter::formats {
namespace {

TEST(ExportGuess, WhichRefusedFilesMayBeExports) {
  struct Case {
    std::string line;
    bool may_be;
  };
  // The accepted lines show how far a header may be off: tab, space or comma in place of ';', and
  // periods such as Mrz 24, 032024 or 3/24. Digits around a slash are not enough, as 12/2 and
  // 1/123456 show.
  const Case cases[] = {
      // What a clerk imports by mistake or saves wrongly.
      {"29143;207;Mrz 24", true},
      {"29143\t10056\t03/2024", true},
      {"29143;10056;032024", true},
      {"29143 10056 03/2024", true},
      {"29143,10056,3/24", true},
      {"Beraternummer;Mandantennummer;1", true},
      // Notes, templates, logs.
      {"", false},
      {"Anrufen bei Frau Meier wegen der Stunden im März 2024", false},
      {"Name;Datum;Stunden;Unterschrift", false},
      {"2024-03-05 10:00:00 Starting korvo DATEV Lohn&Gehalt converter (version 0.3.0)", false},
      {"Termin am 12/2", false},
      {"Seite 1/123456", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_be_export_line(c.line), c.may_be) << c.line;
    EXPECT_EQ(may_be_export(FormatError(InvalidHeader{c.line})), c.may_be) << c.line;
  }
  EXPECT_FALSE(may_be_export(FormatError(EmptyFile{})));
  // ANSI or UTF-16: not UTF-8, likely an export.
  EXPECT_TRUE(may_be_export(FormatError(IoError{sys::IoError::invalid_utf8()})));
}

TEST(ExportGuess, HeaderAtTheStartOfAFile) {
  EXPECT_TRUE(starts_with_header("123;048274;03/2024\r\n1;2"));
  EXPECT_TRUE(starts_with_header("123;048274;03/2024"));
  EXPECT_FALSE(starts_with_header("Notiz\n123;048274;03/2024\n"));
  // The literal is split because a hex escape takes every hex digit that follows: joined, \xFE1
  // would be read as one value.
  EXPECT_FALSE(starts_with_header("\xFF\xFE" "1\0;\0"));
  EXPECT_FALSE(starts_with_header(""));
}

// Files numbered 10, 11, ... in walk order, compared as the writing phase does.
std::vector<ReExport> reexports(const std::vector<std::vector<std::string>>& files) {
  testing::GroupOfFiles group(files);
  std::vector<ReExport> out;
  find_reexports(group.entries(), group.files, out);
  return out;
}

TEST(ReExport, HalfOfTheEntriesRepeatTheFirstTwoFieldsWithOtherValues) {
  const std::vector<std::string> first = {"100;1000;8,5", "100;1200;2", "200;1000;7", "300;1000;1"};
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> files;
    // Each result gives the later file, the earlier file, the entries repeated with other values,
    // and the later file's entries.
    std::vector<ReExport> want;
  };
  // In "half is enough", file 11 repeats 100;1000 with 9 for 8,5 and 200;1000 with 8 for 7, while
  // 400 and 500 are new: 2 of 4, so it is reported. In "less than half", 1 of 3 gives nothing.
  const Case cases[] = {
      {"corrected values", {first, {"100;1000;9", "100;1200;3", "200;1000;7,5", "300;1000;2"}},
       {{11, 10, 4, 4}}},
      {"half is enough", {first, {"100;1000;9", "200;1000;8", "400;1000;1", "500;1000;1"}},
       {{11, 10, 2, 4}}},
      {"less than half", {first, {"100;1000;9", "400;1000;1", "500;1000;1"}}, {}},
      // Equal entries are taken twice, which another line names.
      {"the same values", {first, first}, {}},
      {"a Nachtrag of other employees", {first, {"400;1000;1", "500;1000;2"}}, {}},
      {"other wage types", {first, {"100;2000;1", "200;2000;1"}}, {}},
      {"only the first field", {{"100"}, {"100"}}, {}},
      {"two fields, more after them", {{"100;1000"}, {"100;1000;1"}}, {{11, 10, 1, 1}}},
      {"within one file only", {{"100;1000;1", "100;1000;2"}, {"900;1;1"}}, {}},
      {"each later file with each earlier",
       {first, {"100;1000;9"}, {"100;1000;10"}},
       {{11, 10, 1, 1}, {12, 10, 1, 1}, {12, 11, 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Order counts too: by later file, then by earlier one, as in 11-10, 12-10, 12-11.
    EXPECT_EQ(reexports(c.files), c.want);
  }
  EXPECT_EQ(first_two_fields("100;1000;8,5;x"), "100;1000");
  EXPECT_EQ(first_two_fields("100;1000"), "100;1000");
  EXPECT_EQ(first_two_fields("100"), "100");
  // Every place of the second ';' within and across words, and ':' beside it.
  for (std::size_t a = 0; a < 20; ++a) {
    for (std::size_t b = a + 1; b < 24; ++b) {
      std::string e(30, 'x');
      e[a] = ';';
      e[b] = ';';
      // ':' is 0x3A and ';' 0x3B, one bit apart, so a search that tests whole words can take a ':'
      // right behind a ';' for a match. With a = 3 and b = 9, colons at 4 and 10 must still leave
      // a result of 9 bytes.
      if (b + 1 < e.size()) e[b + 1] = ':';
      // Needs a gap between the two: with b = a + 1 this would overwrite the second ';'.
      if (a + 1 < b) e[a + 1] = ':';
      EXPECT_EQ(first_two_fields(e), e.substr(0, b)) << a << " " << b;
      // Cut at b, the text keeps only the ';' at a and must come back whole, at every length from
      // 1 to 23.
      EXPECT_EQ(first_two_fields(e.substr(0, b)), e.substr(0, b)) << a << " " << b;
    }
  }
}

TEST(CheckLines, OldSummariesOfOtherPeriodsSummedUp) {
  EXPECT_EQ(summary_period("Zusammenfassung_123_048274_03_2024.txt"), "03/2024");
  EXPECT_EQ(summary_period("Zusammenfassung_123_048274_03_2024 (2).txt"), "03/2024");
  EXPECT_EQ(summary_period("Zusammenfassung_1_2_3_24.txt"), "3/24");
  EXPECT_EQ(summary_period("Zusammenfassung_alt.txt"), "");
  EXPECT_EQ(summary_period("Zusammenfassung_1_2.txt"), "");

  const std::vector<std::string> names = {
      "Zusammenfassung_1_2_02_2024.txt", "Zusammenfassung_1_3_03_2024.txt",
      "Zusammenfassung_1_4_2_2024.txt",  "Zusammenfassung_alt.txt",
      "Zusammenfassung_1_5_01_2024.txt", "Zusammenfassung_1_6_02_2024.txt",
  };
  // Lines stand where their period first turns up. 02_2024 and 2_2024 are one period, hence 3
  // summaries, labelled in the first one's spelling. The 1_3 file has the run's own period, 03 and
  // 3 being equal, so it is named on its own, as is the name without a period.
  const std::vector<std::string> want = {
      "    3 summaries of period 02/2024 not written by this run, the first "
      "Zusammenfassung_1_2_02_2024.txt",
      "    Summary not written by this run: Zusammenfassung_1_3_03_2024.txt",
      "    Summary not written by this run: Zusammenfassung_alt.txt",
      "    1 summaries of period 01/2024 not written by this run, the first "
      "Zusammenfassung_1_5_01_2024.txt",
  };
  EXPECT_EQ(not_written_lines(names, "3/2024"), want);
  EXPECT_EQ(not_written_lines({}, "3/2024"), std::vector<std::string>{});

  EXPECT_EQ(not_exports_lines({}), std::vector<std::string>{});
  EXPECT_EQ(not_exports_lines(std::vector<std::string>{"./a.txt"}),
            std::vector<std::string>{"    1 other .txt files, not exports: ./a.txt"});
  // The count covers all four names but only three are written out; the last bytes are the
  // ellipsis U+2026.
  EXPECT_EQ(not_exports_lines(std::vector<std::string>{"./a.txt", "./b.txt", "./c.txt", "./d.txt"}),
            std::vector<std::string>{
                "    4 other .txt files, not exports: ./a.txt, ./b.txt, ./c.txt, \xE2\x80\xA6"});
}

}  // namespace
}  // namespace converter::formats

namespace korvo_converter_datev_lohn_und_gehalt {
namespace {

TEST(RunEnd, TheWindowTellsHowTheRunEnded) {
  RunEnd good{"C:\\Lohn\\03", 12, 8, std::nullopt};
  EXPECT_EQ(run_end_lines(good),
            "\nFertig: 12 Zusammenfassungen geschrieben in C:\\Lohn\\03\n"
            "Vor dem Import prüfen: 8 Hinweise am Ende von log.txt\n");
  good.written = 1;
  good.hints = 0;
  EXPECT_EQ(run_end_lines(good),
            "\nFertig: 1 Zusammenfassung geschrieben in C:\\Lohn\\03\n"
            "Vor dem Import prüfen: Keine Hinweise\n");
  // Only the 50 unwritten summaries are mentioned, not the 3 already written, since none of this
  // run's may be imported yet. The line on hints still follows, here in the singular.
  RunEnd failed{"C:\\Lohn\\03", 3, 1,
                RunEnd::Stop{"Zusammenfassung_1_2_03_2024.txt", "Access denied. (os error 5)", 50}};
  EXPECT_EQ(run_end_lines(failed),
            "\nABGEBROCHEN bei Zusammenfassung_1_2_03_2024.txt: Access denied. (os error 5)\n"
            "50 Zusammenfassungen wurden nicht geschrieben.\n"
            "Importieren Sie keine Zusammenfassung dieses Laufs, bevor ein Lauf ohne Abbruch\n"
            "durchgelaufen ist: Beheben Sie die Ursache (siehe Anleitung.html) und starten Sie\n"
            "das Programm erneut.\n"
            "Vor dem Import prüfen: 1 Hinweis am Ende von log.txt\n");
}

// The window's lines and the wait come only where the process is alone on
// its console (GetConsoleProcessList gives 1: Explorer, a shortcut or the
// Task Scheduler made the console for it), never in a console or script.
TEST(RunEnd, ShownOnlyOnAConsoleOfItsOwn) {
  namespace fault = converter::sys::fault;
  int waits = 0;
  fault::Guard waiting(fault::enter_wait, [&](int) { ++waits; });
  RunEnd end{"C:\\Lohn", 1, 0, std::nullopt};
  // GetConsoleProcessList returns 0 when it fails, so an unknown count must behave like a shared
  // console: no lines and no wait, which could hold up a script.
  for (unsigned processes : {0u, 1u, 2u}) {
    fault::Guard console(fault::console_processes, processes);
    waits = 0;
#ifdef _WIN32
    bool alone = processes == 1;
#else
    // Elsewhere than on Windows nothing is shown, even with the count forced to 1.
    bool alone = false;
#endif
    EXPECT_EQ(show_run_end(end, "\nEnter\n"), alone) << processes;
    EXPECT_EQ(waits, alone ? 1 : 0) << processes;
  }
}

}  // namespace
}  // namespace korvo_converter_datev_lohn_und_gehalt

/*
 * Checks what log_statistics reports for a store of entry groups, and that the log macros skip
 * work for records nobody keeps. A CaptureLogger comes first in each test, because it installs
 * itself on construction and records only what is logged after that. The tests then fill
 * format.groups by hand, with no parsing involved, and compare the captured messages as whole
 * strings, so wording, indentation and order all count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "formats/mod.h"
#include "support.h"
#include "sys/page_buffer.h"

namespace converter::formats {
namespace {

using converter::testing::CaptureLogger;
using datev_lohn_gehalt::DatevLohnGehaltFormat;
using datev_lohn_gehalt::EntryList;
using datev_lohn_gehalt::Header;

TEST(Statistics, EmptyStore) {
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  log_statistics(format);
  EXPECT_EQ(logger.messages(), (std::vector<std::string>{"#### Statistics:",
                                                         "Found a total of 0 entries",
                                                         "Found a total of 0 groups"}));
  for (const auto& r : logger.records) EXPECT_EQ(r.target, "converter::formats");
}

// The groups come out in the order of insertion: sorted by Beraternummer, "1" would come before
// "12345". A group without entries still gets its own record.
TEST(Statistics, TotalsAndOneRecordPerGroup) {
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  Header a{"12345", "678", "11/2023"}, b{"1", "2", "3/45"};
  format.groups.insert(a, EntryList());
  format.groups.insert(b, EntryList());
  for (const char* e : {"x", "y", "z"}) format.groups.entries_mut(a).push_back(e);
  log_statistics(format);
  EXPECT_EQ(logger.messages(),
            (std::vector<std::string>{
                "#### Statistics:", "Found a total of 3 entries", "Found a total of 2 groups",
                "    Group Beraternummer: 12345; Mandantennummer: 678; Abrechnungszeitraum: "
                "11/2023: found a total of 3 entries",
                "    Group Beraternummer: 1; Mandantennummer: 2; Abrechnungszeitraum: 3/45: found a "
                "total of 0 entries"}));
}

// Counts past 2^32 must neither wrap nor turn negative. The buffer holds two
// entries but claims five billion: the statistics read only the counts.
TEST(Statistics, CountsBeyondThirtyTwoBits) {
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  Header a{"1", "2", "3/45"}, b{"1", "2", "3/46"};
  // Above 2^32 = 4294967296, so a 32-bit count would show 705032704 instead.
  constexpr std::uint64_t many = 5'000'000'000;
  for (const Header& h : {a, b}) {
    format.groups.insert(h, EntryList());
    sys::PageBuffer buffer(6);
    std::memcpy(buffer.data(), "x\r\ny\r\n", 6);
    const std::string_view run(buffer.data(), 6);
    format.groups.entries_mut(h).adopt(std::move(buffer), {&run, 1}, many);
  }
  log_statistics(format);
  // Two groups of 5000000000 each; a total kept in 32 bits would read 1410065408.
  EXPECT_EQ(logger.messages()[1], "Found a total of 10000000000 entries");
  EXPECT_EQ(logger.messages()[3],
            "    Group Beraternummer: 1; Mandantennummer: 2; Abrechnungszeitraum: 3/45: found a "
            "total of 5000000000 entries");
}

// The lambda counts its own calls. The logger is installed at Info, so the arguments of the Debug
// and Trace lines must not run at all, and the kept record carries the value of the first call.
TEST(LogRecords, DroppedRecordsAreNotFormatted) {
  CaptureLogger logger;
  constexpr std::string_view log_target = "test";
  int evaluated = 0;
  auto argument = [&] { return ++evaluated; };
  LOG_DEBUG("never {}", argument());
  LOG_TRACE("never {}", argument());
  LOG_INFO("kept {}", argument());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(logger.messages(), std::vector<std::string>{"kept 1"});
}

}  // namespace
}  // namespace converter::formats

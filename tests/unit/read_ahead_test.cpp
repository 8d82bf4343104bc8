// Reading ahead: the same records, groups and checks as reading in order,
// whatever the readers do, and the bounds they keep.
#include "formats/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "util/internal_failure.h"
#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/testing/fault.h"
#include "sys/thread.h"
#include "sys/walk.h"

namespace converter::formats {
namespace {

using converter::testing::CaptureLogger;
using converter::testing::TempDir;
using converter::testing::write_file;
using datev_lohn_gehalt::DatevLohnGehaltFormat;
using namespace std::chrono_literals;

// Keeps the records and, from the record `trigger` on, writes them to
// log.txt as well, a line each, as the logging does once its buffer goes
// out: whether the run's own log file is empty when it is read depends on
// when it is read.
class FileLogger : public CaptureLogger {
 public:
  explicit FileLogger(std::string trigger) : trigger_(std::move(trigger)) {}
  void log(const log::Record& r) override {
    CaptureLogger::log(r);
    lines_ += std::string(r.message) + "\n";
    if (r.message == trigger_) writing_ = true;
    if (!writing_) return;
    std::FILE* f = std::fopen("log.txt", "ab");
    std::fputs(lines_.c_str(), f);
    std::fclose(f);
    lines_.clear();
  }

 private:
  std::string trigger_;
  std::string lines_;
  bool writing_ = false;
};

// A tree in which the order of reading shows: one header in files of many
// folders (the order of its entries is the walk's), copies, files that
// fail in each way, names passed over, and a large file and its copy.
void write_tree() {
  for (int d = 0; d < 12; ++d) {
    std::string folder = "m" + std::to_string(d) + "/";
    for (int f = 0; f < 5; ++f) {
      std::string name = folder + "f" + std::to_string(f);
      write_file(name + ".txt", "1;2;3/45\n" + name + ";a\n" + name + ";b\n");
    }
    write_file(folder + "copy.txt", "1;2;3/45\nm0/f0;a\n");
    write_file(folder + "other.txt", "7;" + std::to_string(d % 3) + ";3/45\nx\n");
    write_file(folder + "empty.txt", "");
    write_file(folder + "bad.txt", "no header " + folder + "\n");
    write_file(folder + "latin1.txt", "1;2;3/45\nM\xE4rz\n");
    write_file(folder + "a.csv", "1;2;3/45\nx\n");
    write_file(folder + "Zusammenfassungx.txt", "1;2;3/45\nx\n");
  }
  std::string big = "1;2;3/45\n";
  for (int i = 0; big.size() < (3u << 19); ++i) big += "big;" + std::to_string(i) + "\n";
  write_file("m3/big.txt", big);
  write_file("m7/sub/big.txt", big);
  // Before the run's own log file in the listing, as likely as not.
  for (int f = 0; f < 50; ++f) write_file("a" + std::to_string(f) + ".txt", "1;2;3/45\nr\n");
  write_file("log.txt", "");
}

// The name of the file read just before log.txt, if any.
std::string read_before_log(const std::vector<std::string>& records) {
  const std::string reading = "converter::formats Reading file ";
  std::string last;
  for (const auto& r : records) {
    if (!r.starts_with(reading)) continue;
    if (r == reading + "log.txt") return last;
    last = r.substr(reading.size() - 13);
  }
  return "";
}

struct Outcome {
  std::vector<std::string> records;  // target, then message
  std::vector<std::string> groups;   // each header, then its entries
  std::vector<std::string> checks;
  bool operator==(const Outcome&) const = default;
};

Outcome run(const ReadAheadOptions& options, const std::string& trigger) {
  write_file("log.txt", "");
  Outcome outcome;
  {
    FileLogger logger(trigger);
    DatevLohnGehaltFormat format;
    auto checks = read_files(format, options);
    EXPECT_TRUE(checks.has_value());
    compare_exports(format, *checks);
    std::size_t from = logger.records.size();
    log_checks(*checks);
    for (std::size_t i = 0; i < logger.records.size(); ++i) {
      auto& r = logger.records[i];
      (i < from ? outcome.records : outcome.checks).push_back(r.target + " " + r.message);
    }
    for (const auto& group : format.groups) {
      outcome.groups.push_back(group.header.display());
      for (std::string_view entry : group.entries) outcome.groups.emplace_back(entry);
    }
  }
  return outcome;
}

TEST(ReadAhead, SameRecordsGroupsAndChecksAsReadingInOrder) {
  TempDir dir;
  write_tree();
  ReadAheadOptions in_order;
  in_order.most_readers = 0;
  // log.txt begins to fill with the record of the file read before it (when
  // it is listed first, it stays empty and shows nothing).
  const std::string trigger = read_before_log(run(in_order, "").records);
  const Outcome expected = run(in_order, trigger);
  ASSERT_GT(expected.records.size(), 200u);

  std::atomic<int> started = 0, refused = 0;
  auto counting = [&](bool refuse_after_first) {
    return [&, refuse_after_first](
               std::function<void()> body) -> std::expected<sys::Thread, sys::IoError> {
      if (refuse_after_first && started > 0) {
        ++refused;
        return std::unexpected(sys::IoError::os(11));
      }
      ++started;
      return sys::Thread::start(std::move(body));
    };
  };
  struct Case {
    const char* name;
    ReadAheadOptions options;
    int started, refused;  // reader starts at least, refused ones
  };
  ReadAheadOptions many, one_window, no_thread, first_only;
  // Every file slow: a reader joins every four files, up to four.
  many.most_readers = 4;
  many.slow_read = 0us;
  many.most_dirs = 1;
  many.most_files = 5;
  many.start_thread = counting(false);
  // A reader waits after every file until it is taken.
  one_window.window = 1;
  one_window.slow_read = 0us;
  one_window.start_thread = counting(false);
  no_thread.slow_read = 0us;
  no_thread.start_thread = [&](std::function<void()>) -> std::expected<sys::Thread, sys::IoError> {
    ++refused;
    return std::unexpected(sys::IoError::os(11));
  };
  first_only.slow_read = 0us;
  first_only.start_thread = counting(true);
  for (Case c : {Case{"many", many, 4, 0}, Case{"one_window", one_window, 1, 0},
                 Case{"no_thread", no_thread, 0, 1}, Case{"first_only", first_only, 1, 1}}) {
    SCOPED_TRACE(c.name);
    started = 0;
    refused = 0;
    Outcome outcome = run(c.options, trigger);
    EXPECT_EQ(outcome.records, expected.records);
    EXPECT_EQ(outcome.groups, expected.groups);
    EXPECT_EQ(outcome.checks, expected.checks);
    EXPECT_GE(started, c.started);
    EXPECT_EQ(refused, c.refused);
  }
  // A fault hook set before the phase holds for its readers too.
  sys::fault::Guard short_reads(sys::fault::short_reads, std::size_t{5});
  EXPECT_EQ(run(many, trigger), expected);
}

// Readers that begin only when the test lets them, through the thread seam.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
  ReadAheadOptions::StartThread start() {
    return [this](std::function<void()> body) {
      return sys::Thread::start([this, body = std::move(body)] {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
        lock.unlock();
        body();
      });
    };
  }
};

void wait_for_reads(const ReadAhead& ahead, std::size_t files) {
  for (int i = 0; i < 2000 && ahead.files_read() < files; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ahead.files_read(), files);
}

TEST(ReadAhead, ReadersKeepTheWindowAndTheDirectoriesHeld) {
  TempDir dir;
  write_file("a/1.txt", "1;2;3/45\na\n");
  write_file("a/2.txt", "1;2;3/45\nb\n");
  write_file("b/3.txt", "1;2;3/45\nc\n");
  // The files as the walk gives them, each with its directory open.
  std::vector<sys::FileRef> files;
  {
    sys::Walker walker(".");
    sys::WalkEntry entry;
    while (walker.next(entry)) {
      if (entry.type == sys::WalkEntry::Type::File) files.push_back(entry.file());
    }
  }
  std::sort(files.begin(), files.end(),
            [](const sys::FileRef& x, const sys::FileRef& y) { return x.path < y.path; });
  ASSERT_EQ(files.size(), 3u);

  Gate gate;
  ReadAheadOptions options;
  options.window = 1;
  options.most_dirs = 1;
  options.most_files = 2;
  options.start_thread = gate.start();
  ReadAhead ahead(options);
  ASSERT_TRUE(ahead.start());
  EXPECT_TRUE(ahead.has_room(files[2]));  // nothing handed over yet
  ahead.hand_over(files[0]);
  EXPECT_TRUE(ahead.has_room(files[1]));   // a/ is held already
  EXPECT_FALSE(ahead.has_room(files[2]));  // b/ would be a second directory
  ahead.hand_over(files[1]);
  EXPECT_FALSE(ahead.has_room(files[1]));  // two files are the most

  gate.let_go();
  // One file read fills the window: the second waits until it is taken.
  wait_for_reads(ahead, 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ahead.files_read(), 1u);
  auto first = ahead.take();
  EXPECT_EQ(first.entries, "a\n");
  ahead.give_back(std::move(first.buffer));
  wait_for_reads(ahead, 2);
  EXPECT_TRUE(ahead.has_room(files[2]));  // a/ is no longer held by a file to read
  EXPECT_EQ(ahead.take().entries, "b\n");
}


// An internal failure on a reader ends the run on the walk's thread, in the
// file's turn, as if the walk had read it: the files before it are taken.
TEST(ReadAhead, AFailureOnAReaderIsThrownInTheFilesTurn) {
  TempDir dir;
  write_file("1.txt", "1;2;3/45\na\n");
  write_file("2.txt", "1;2;3/45\nb\n");
  ReadAheadOptions options;
  options.read = [](const sys::FileRef& file, sys::PageBuffer buffer) {
    if (file.path == "2.txt") internal_failure("a reader failed");
    return datev_lohn_gehalt::read_export(file, std::move(buffer));
  };
  ReadAhead ahead(options);
  ASSERT_TRUE(ahead.start());
  ahead.hand_over(sys::FileRef("1.txt"));
  ahead.hand_over(sys::FileRef("2.txt"));
  EXPECT_EQ(ahead.take().entries, "a\n");
  EXPECT_THROW(ahead.take(), InternalFailure);
}
}  // namespace
}  // namespace converter::formats

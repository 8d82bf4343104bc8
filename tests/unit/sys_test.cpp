#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support.h"
#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/output_file.h"
#include "sys/page_buffer.h"
#include "sys/testing/fault.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#endif

namespace converter::sys {
namespace {

using converter::testing::TempDir;
using converter::testing::write_file;

// The unit a fresh read buffer is rounded to: a page, or on Windows the
// allocation granularity.
std::size_t buffer_unit() {
  write_file("unit.txt", "x");
  PageBuffer buffer;
  EXPECT_TRUE(read_file("unit.txt", buffer).has_value());
  return buffer.capacity();
}

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

TEST(ReadFile, BufferSizedForTheLengthIsNeverReplaced) {
  TempDir dir;
  const std::size_t unit = buffer_unit();
  // One byte short of a unit multiple used to fill the buffer exactly and
  // double it before the read that found the end.
  for (std::size_t size : {unit - 2, unit - 1, unit, unit + 1, 3 * unit - 1, 3 * unit}) {
    SCOPED_TRACE(size);
    std::string content = pattern(size);
    write_file("f.txt", content);
    PageBuffer buffer;
    auto first = read_file("f.txt", buffer);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, content);
    EXPECT_GT(buffer.capacity(), size);
    EXPECT_LE(buffer.capacity(), size + read_spare + unit);

    const char* data = buffer.data();
    const std::size_t capacity = buffer.capacity();
    auto again = read_file("f.txt", buffer);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, content);
    EXPECT_EQ(buffer.data(), data);
    EXPECT_EQ(buffer.capacity(), capacity);
  }
}

// File systems that report a size of 0 (procfs, sysfs) or give less than
// asked before the end (FUSE, network file systems) are read to the end.
TEST(ReadFile, ShortReadsAndNoSizeStillReadToTheEnd) {
  TempDir dir;
  std::string lines = "123;048274;11/2023\n";
  for (int i = 0; i < 80; ++i) lines += "entry " + std::to_string(i) + "\n";
  const std::string large = pattern(3 * read_piece + 5);
  const std::pair<const std::string&, std::size_t> cases[] = {
      {lines, 7}, {lines, 4099}, {large, 4099}, {large, read_piece - 1}};
  for (const auto& [content, limit] : cases) {
    SCOPED_TRACE(::testing::Message() << content.size() << " bytes, reads of " << limit);
    write_file("f.txt", content);
    PageBuffer buffer;
    std::size_t calls = 0;
    auto text = [&] {
      fault::Guard short_reads(fault::short_reads, limit);
      return read_file("f.txt", buffer, [&](std::string_view) { ++calls; });
    }();
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(*text == content);
    EXPECT_GE(calls, (content.size() + limit - 1) / limit);
  }
}

TEST(PageBuffer, ShrinkKeepsTheFrontInPlace) {
  PageBuffer buffer(4 << 20);
  const std::size_t before = buffer.capacity();
  std::memset(buffer.data(), 'q', before);
  char* data = buffer.data();

  buffer.shrink(5000);
  EXPECT_EQ(buffer.data(), data);
  EXPECT_GE(buffer.capacity(), 5000u);
  EXPECT_LT(buffer.capacity(), before);
  EXPECT_EQ(std::string(data, buffer.capacity()), std::string(buffer.capacity(), 'q'));

  const std::size_t kept = buffer.capacity();
  buffer.shrink(kept + 1);
  EXPECT_EQ(buffer.capacity(), kept);

  buffer.shrink(0);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(buffer.capacity(), 0u);
}

#ifndef _WIN32
TEST(PageBuffer, ReleaseFrontGivesBackWholePagesOnly) {
  // A buffer on huge pages gives them back whole, so that none is split; a
  // small one gives back pages. Bytes from `size` on stay in memory.
  auto resident = [](const char* p) {
    unsigned char in_core = 0;
    return ::mincore(const_cast<char*>(p), 4096, &in_core) == 0 && (in_core & 1) != 0;
  };
  PageBuffer large(8 << 20);
  std::memset(large.data(), 'q', large.capacity());
  large.release_front((5 << 20) + 100);
  EXPECT_FALSE(resident(large.data()));
  EXPECT_FALSE(resident(large.data() + (4 << 20) - 4096));
  EXPECT_TRUE(resident(large.data() + (4 << 20)));
  EXPECT_EQ(large.data()[(5 << 20) + 100], 'q');
  large.release_front(1 << 20);
  EXPECT_TRUE(resident(large.data() + (4 << 20)));
  large.release_front(large.capacity());
  EXPECT_FALSE(resident(large.data() + large.capacity() - 4096));

  PageBuffer small(1 << 20);
  std::memset(small.data(), 'q', small.capacity());
  small.release_front(3 * 4096 - 1);
  EXPECT_FALSE(resident(small.data() + 4096));
  EXPECT_TRUE(resident(small.data() + 2 * 4096));
}
#endif

// Pieces of many sizes, empty ones among them, more of them than one system
// write takes, and one larger than a write request.
std::vector<std::string> sample_pieces() {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < 3 * max_write_pieces; ++i) {
    pieces.push_back(i % 7 == 3 ? "" : pattern(i % 97 + 5).substr(i % 5) + "\r\n");
  }
  pieces[1500] = pattern(200000);
  return pieces;
}

std::vector<std::string_view> views(const std::vector<std::string>& pieces) {
  return {pieces.begin(), pieces.end()};
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

TEST(GatherWrite, PiecesComeOutInOrder) {
  TempDir dir;
  auto pieces = sample_pieces();
  {
    auto file = OutputFile::create("out.txt");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write_all(views(pieces)).has_value());
    ASSERT_TRUE(file->write_all(std::vector<std::string_view>{"", ""}).has_value());
    ASSERT_TRUE(file->write_all(std::vector<std::string_view>{"end"}).has_value());
  }
  EXPECT_EQ(converter::testing::read_file("out.txt"), joined(pieces) + "end");
}

#ifndef _WIN32
std::atomic<int> alarms{0};

// A pipe with a small buffer, read slowly, while a timer interrupts the
// writer: writev comes back partial or interrupted again and again.
TEST(GatherWrite, ContinuesAfterPartialAndInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::optional<OutputFile> file = OutputFile::adopt(fds[1]);

  sigset_t alarm_set, old_set;
  sigemptyset(&alarm_set);
  sigaddset(&alarm_set, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_set, &old_set);
  std::string received;
  std::thread reader([&] {
    char chunk[1500];
    for (;;) {
      ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

  struct sigaction action = {}, old_action;
  action.sa_handler = [](int) { ++alarms; };  // no SA_RESTART
  sigaction(SIGALRM, &action, &old_action);
  itimerval timer = {{0, 200}, {0, 200}}, old_timer;
  setitimer(ITIMER_REAL, &timer, &old_timer);

  auto pieces = sample_pieces();
  auto written = file->write_all(views(pieces));

  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_action, nullptr);
  file->close();
  reader.join();
  ::close(fds[0]);

  ASSERT_TRUE(written.has_value()) << written.error().diagnostic();
  EXPECT_GT(alarms.load(), 0);
  EXPECT_EQ(received, joined(pieces));
}

// A file size limit cuts a writev short, then refuses the rest.
TEST(GatherWrite, FailureLeavesExactlyWhatWasWritten) {
  TempDir dir;
  auto pieces = sample_pieces();
  const rlim_t limit = 10007;
  rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = {limit, old_limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  auto file = OutputFile::create("out.txt");
  std::expected<void, IoError> written;
  if (file) written = file->write_all(views(pieces));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(file.has_value());
  file->close();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "File too large (os error 27)");
  EXPECT_EQ(converter::testing::read_file("out.txt"), joined(pieces).substr(0, limit));
}
#endif

}  // namespace
}  // namespace converter::sys

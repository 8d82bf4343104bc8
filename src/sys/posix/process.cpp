// The process on POSIX: its standard streams and the local time.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "sys/io_error.h"
#include "sys/posix/posix.h"
#include "sys/process.h"

namespace converter::sys {

using namespace posix;

LocalTime local_time_now() {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::expected<void, IoError> init_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = ::open("/dev/null", O_RDWR);
      // Nothing is ever read from standard input, so a file that takes its
      // number does no harm; only the output streams need a stand-in.
      if (null_fd < 0 && fd == 0) continue;
      if (null_fd < 0) return std::unexpected(last_error());
      if (null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
  // A reader that went away shows up as EPIPE on the write, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  return {};
}

std::expected<void, IoError> write_stream(Stream stream, std::string_view text) {
  auto written = write_fd(stream == Stream::Out ? 1 : 2, text);
  if (!written && written.error().is_os() && written.error().code() == EBADF) return {};
  return written;
}

}  // namespace converter::sys

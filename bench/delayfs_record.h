// The delayed file system's bookkeeping: the kinds of request it answers, the
// classes of file they concern, and the record of every request it served.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace delayfs {

// One per low-level request the file system implements. Requests it does not
// implement are answered by libfuse itself (ENOSYS) and never reach it.
enum class Kind : std::uint8_t {
  lookup, forget, getattr, setattr, readlink, mknod, mkdir, unlink, rmdir, symlink, rename,
  link, open, read, write, flush, release, fsync, opendir, readdir, releasedir, fsyncdir,
  statfs, setxattr, getxattr, listxattr, removexattr, create, flock, fallocate, ioctl, count
};
constexpr std::size_t kinds = static_cast<std::size_t>(Kind::count);

std::string_view name(Kind kind);
// The kind called `name`, or Kind::count.
Kind kind_named(std::string_view name);

// What a request concerns, so that a benchmark can tell a program's reading
// from its writing: the mount's top folder itself, the outputs in it (names
// with the output prefix), the log file in it, or anything else (the inputs
// and every folder below the top).
enum class Class : std::uint8_t { folder, output, log, input, count };
constexpr std::size_t classes = static_cast<std::size_t>(Class::count);

std::string_view name(Class c);

struct Served {
  std::int64_t start_ns;  // CLOCK_MONOTONIC, when the request reached us
  std::int64_t end_ns;    // after the reply
  Kind kind;
  Class cls;
};

// Every request served, kept in memory and written out at unmount: a run
// makes tens of thousands, a few hundred kilobytes.
class Record {
 public:
  void add(const Served& served) {
    std::lock_guard lock(mutex_);
    served_.push_back(served);
  }

  // Counts and total time per kind and class, then (with `trace`) one line
  // per request; false when the file cannot be written.
  bool write(const char* path, bool trace, const std::vector<std::string>& settings) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Served> served_;
};

std::int64_t now_ns();

}  // namespace delayfs

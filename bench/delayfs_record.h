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
// getxattr_capability is the kernel's own query for "security.capability"
// before every write to a FUSE file (to drop file capabilities), which a
// share's client does not send: kept apart from the program's getxattr.
#define DELAYFS_KINDS(X) \
  X(lookup)              \
  X(forget)              \
  X(getattr)             \
  X(setattr)             \
  X(readlink)            \
  X(mknod)               \
  X(mkdir)               \
  X(unlink)              \
  X(rmdir)               \
  X(symlink)             \
  X(rename)              \
  X(link)                \
  X(open)                \
  X(read)                \
  X(write)               \
  X(flush)               \
  X(release)             \
  X(fsync)               \
  X(opendir)             \
  X(readdir)             \
  X(releasedir)          \
  X(fsyncdir)            \
  X(statfs)              \
  X(setxattr)            \
  X(getxattr)            \
  X(getxattr_capability) \
  X(listxattr)           \
  X(removexattr)         \
  X(create)              \
  X(flock)               \
  X(fallocate)           \
  X(ioctl)

// clang-format off
enum class Kind : std::uint8_t {
#define DELAYFS_KIND(k) k,
  DELAYFS_KINDS(DELAYFS_KIND)
#undef DELAYFS_KIND
  count  // not a kind: their number
};
// clang-format on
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

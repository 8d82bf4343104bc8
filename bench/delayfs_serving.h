// Serving one request of the delayed file system: the wait, the record, and
// the helpers every operation shares (its inode, its open handle, its class).
#pragma once

#include <fcntl.h>
#include <sys/fsuid.h>
#include <time.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "delayfs.h"

namespace delayfs {

inline Fs& fs_of(fuse_req_t req) { return *static_cast<Fs*>(fuse_req_userdata(req)); }

inline Inode& inode(fuse_req_t req, fuse_ino_t ino) {
  return ino == FUSE_ROOT_ID ? fs_of(req).root : *reinterpret_cast<Inode*>(ino);
}

inline Handle& handle(fuse_file_info* fi) { return *reinterpret_cast<Handle*>(fi->fh); }

inline Class class_of(fuse_req_t req, fuse_ino_t parent, const char* name) {
  // What lies in a folder with the output prefix (a run's private folder of
  // temporary files) is an output's too.
  if (parent != FUSE_ROOT_ID) {
    return inode(req, parent).cls == Class::output ? Class::output : Class::input;
  }
  const Options& o = fs_of(req).options;
  std::string_view n(name);
  if (n.starts_with(o.output_prefix)) return Class::output;
  return n == o.log_name ? Class::log : Class::input;
}

// The O_PATH descriptor as a path, for the calls that take no descriptor of
// that kind (open, chmod, truncate, the xattr calls).
inline std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// One request being served: waits the delay where it applies and records the
// request when the reply has gone out.
class Serving {
 public:
  Serving(fuse_req_t req, Kind kind, Class cls)
      : fs_(fs_of(req)), kind_(kind), cls_(cls), start_(now_ns()) {
    if (!fs_.options.delayed[static_cast<std::size_t>(kind)]) return;
    std::int64_t until = start_ + static_cast<std::int64_t>(fs_.options.delay_ms * 1e6);
    timespec t{static_cast<time_t>(until / 1'000'000'000),
               static_cast<long>(until % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
  }
  ~Serving() { fs_.record.add({start_, now_ns(), kind_, cls_}); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  Fs& fs_;
  Kind kind_;
  Class cls_;
  std::int64_t start_;
};

// New files and folders belong to the caller, not to the file system's user.
class AsCaller {
 public:
  explicit AsCaller(fuse_req_t req) {
    const fuse_ctx* c = fuse_req_ctx(req);
    gid_ = setfsgid(c->gid);
    uid_ = setfsuid(c->uid);
  }
  ~AsCaller() {
    setfsuid(uid_);
    setfsgid(gid_);
  }
  AsCaller(const AsCaller&) = delete;
  AsCaller& operator=(const AsCaller&) = delete;

 private:
  int uid_, gid_;
};

inline int error_or_zero(int result) { return result == 0 ? 0 : errno; }

// The entry of `name` in `parent`, counted as one more lookup of its inode;
// 0 or the errno of the failure.
int lookup_entry(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_entry_param* e);

// The entry of a name just made, or `error` when making it failed.
void reply_entry(fuse_req_t req, fuse_ino_t parent, const char* name, int error);

void reply_attr(fuse_req_t req, fuse_ino_t ino);

// Adds the operations on open files and folders (delayfs_files.cpp).
void add_file_operations(fuse_lowlevel_ops& ops);

}  // namespace delayfs

// delayfs: a pass-through FUSE file system over a backing folder that waits a
// fixed time in every request it answers, standing in for a file share one
// round trip away. It records every request (kind, what it concerns, when)
// and writes counts and trace out at unmount, for bench/share.py.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "delayfs.h"

namespace delayfs {

namespace {

Fs& fs_of(fuse_req_t req) { return *static_cast<Fs*>(fuse_req_userdata(req)); }

Inode& inode(fuse_req_t req, fuse_ino_t ino) {
  return ino == FUSE_ROOT_ID ? fs_of(req).root : *reinterpret_cast<Inode*>(ino);
}

Handle& handle(fuse_file_info* fi) { return *reinterpret_cast<Handle*>(fi->fh); }

Class class_of(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID) return Class::input;
  const Options& o = fs_of(req).options;
  std::string_view n(name);
  if (n.starts_with(o.output_prefix)) return Class::output;
  return n == o.log_name ? Class::log : Class::input;
}

// The O_PATH descriptor as a path, for the calls that take no descriptor of
// that kind (open, chmod, truncate, the xattr calls).
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// One request being served: waits the delay where it applies and records the
// request when the reply has gone out.
class Serving {
 public:
  Serving(fuse_req_t req, Kind kind, Class cls)
      : fs_(fs_of(req)), kind_(kind), cls_(cls), start_(now_ns()) {
    if (!fs_.options.delayed[static_cast<std::size_t>(kind)]) return;
    std::int64_t until = start_ + static_cast<std::int64_t>(fs_.options.delay_ms * 1e6);
    timespec t{static_cast<time_t>(until / 1'000'000'000), static_cast<long>(until % 1'000'000'000)};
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

int error_or_zero(int result) { return result == 0 ? 0 : errno; }

// The entry of `name` in `parent`, counted as one more lookup of its inode.
int lookup_entry(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_entry_param* e) {
  Fs& fs = fs_of(req);
  *e = {};
  e->attr_timeout = e->entry_timeout = fs.options.cache_timeout;
  int fd = openat(inode(req, parent).fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (fstatat(fd, "", &e->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    int error = errno;
    close(fd);
    return error;
  }
  std::lock_guard lock(fs.mutex);
  std::unique_ptr<Inode>& slot = fs.inodes[{e->attr.st_dev, e->attr.st_ino}];
  if (slot) {
    close(fd);
  } else {
    slot = std::make_unique<Inode>(
        Inode{fd, e->attr.st_dev, e->attr.st_ino, 0, class_of(req, parent, name)});
  }
  ++slot->lookups;
  e->ino = reinterpret_cast<fuse_ino_t>(slot.get());
  return 0;
}

void reply_entry(fuse_req_t req, fuse_ino_t parent, const char* name, int error) {
  fuse_entry_param e;
  if (error == 0) error = lookup_entry(req, parent, name, &e);
  if (error != 0) {
    fuse_reply_err(req, error);
  } else {
    fuse_reply_entry(req, &e);
  }
}

void reply_attr(fuse_req_t req, fuse_ino_t ino) {
  struct stat st;
  if (fstatat(inode(req, ino).fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
    return (void)fuse_reply_err(req, errno);
  fuse_reply_attr(req, &st, fs_of(req).options.cache_timeout);
}

void forget_one(Fs& fs, fuse_ino_t ino, std::uint64_t count) {
  if (ino == FUSE_ROOT_ID) return;
  std::lock_guard lock(fs.mutex);
  Inode* i = reinterpret_cast<Inode*>(ino);
  i->lookups -= std::min(count, i->lookups);
  if (i->lookups > 0) return;
  close(i->fd);
  fs.inodes.erase({i->dev, i->ino});
}

// Write-back caching lets the kernel read pages of a file opened for writing
// only, and keeps appends in order itself.
int open_flags(fuse_req_t req, int flags) {
  flags &= ~O_NOFOLLOW;
  if (fs_of(req).options.writeback) {
    if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    flags &= ~O_APPEND;
  }
  return flags | O_CLOEXEC;
}

void op_init(void* data, fuse_conn_info* conn) {
  const Options& o = static_cast<Fs*>(data)->options;
  if (o.writeback && (conn->capable & FUSE_CAP_WRITEBACK_CACHE)) {
    conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  } else {
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  }
  // One lookup per name, as a share's client makes one query per name.
  conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Serving s(req, Kind::lookup, class_of(req, parent, name));
  fuse_entry_param e;
  int error = lookup_entry(req, parent, name, &e);
  double negative = fs_of(req).options.negative_timeout;
  if (error == ENOENT && negative > 0) {
    e = {};
    e.entry_timeout = negative;
    fuse_reply_entry(req, &e);
  } else if (error != 0) {
    fuse_reply_err(req, error);
  } else {
    fuse_reply_entry(req, &e);
  }
}

void op_forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t count) {
  {
    Serving s(req, Kind::forget, inode(req, ino).cls);
  }
  forget_one(fs_of(req), ino, count);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
  {
    Serving s(req, Kind::forget, Class::input);
  }
  for (std::size_t i = 0; i < count; ++i) forget_one(fs_of(req), forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Serving s(req, Kind::getattr, inode(req, ino).cls);
  reply_attr(req, ino);
}

int set_attributes(const Inode& node, const struct stat* attr, int valid, fuse_file_info* fi) {
  int fd = fi ? handle(fi).fd : -1;
  std::string path = proc_path(node.fd);
  if (valid & FUSE_SET_ATTR_MODE) {
    int r = fd >= 0 ? fchmod(fd, attr->st_mode) : chmod(path.c_str(), attr->st_mode);
    if (r != 0) return errno;
  }
  if (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    uid_t uid = (valid & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    gid_t gid = (valid & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    if (fchownat(node.fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return errno;
  }
  if (valid & FUSE_SET_ATTR_SIZE) {
    int r = fd >= 0 ? ftruncate(fd, attr->st_size) : truncate(path.c_str(), attr->st_size);
    if (r != 0) return errno;
  }
  if (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (valid & FUSE_SET_ATTR_ATIME_NOW) {
      times[0].tv_nsec = UTIME_NOW;
    } else if (valid & FUSE_SET_ATTR_ATIME) {
      times[0] = attr->st_atim;
    }
    if (valid & FUSE_SET_ATTR_MTIME_NOW) {
      times[1].tv_nsec = UTIME_NOW;
    } else if (valid & FUSE_SET_ATTR_MTIME) {
      times[1] = attr->st_mtim;
    }
    int r = fd >= 0 ? futimens(fd, times) : utimensat(AT_FDCWD, path.c_str(), times, 0);
    if (r != 0) return errno;
  }
  return 0;
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid, fuse_file_info* fi) {
  Serving s(req, Kind::setattr, inode(req, ino).cls);
  if (int error = set_attributes(inode(req, ino), attr, valid, fi)) {
    fuse_reply_err(req, error);
  } else {
    reply_attr(req, ino);
  }
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  Serving s(req, Kind::readlink, inode(req, ino).cls);
  char target[PATH_MAX + 1];
  ssize_t n = readlinkat(inode(req, ino).fd, "", target, sizeof target - 1);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  target[n] = '\0';
  fuse_reply_readlink(req, target);
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  Serving s(req, Kind::mknod, class_of(req, parent, name));
  AsCaller as(req);
  reply_entry(req, parent, name, error_or_zero(mknodat(inode(req, parent).fd, name, mode, rdev)));
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  Serving s(req, Kind::mkdir, class_of(req, parent, name));
  AsCaller as(req);
  reply_entry(req, parent, name, error_or_zero(mkdirat(inode(req, parent).fd, name, mode)));
}

void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  Serving s(req, Kind::symlink, class_of(req, parent, name));
  AsCaller as(req);
  reply_entry(req, parent, name, error_or_zero(symlinkat(target, inode(req, parent).fd, name)));
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const char* name) {
  Serving s(req, Kind::link, class_of(req, parent, name));
  std::string from = proc_path(inode(req, ino).fd);
  int r = linkat(AT_FDCWD, from.c_str(), inode(req, parent).fd, name, AT_SYMLINK_FOLLOW);
  reply_entry(req, parent, name, error_or_zero(r));
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Serving s(req, Kind::unlink, class_of(req, parent, name));
  fuse_reply_err(req, error_or_zero(unlinkat(inode(req, parent).fd, name, 0)));
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Serving s(req, Kind::rmdir, class_of(req, parent, name));
  fuse_reply_err(req, error_or_zero(unlinkat(inode(req, parent).fd, name, AT_REMOVEDIR)));
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t to_parent,
               const char* to_name, unsigned flags) {
  // A temporary file renamed to an output's name is part of writing it.
  Class to = class_of(req, to_parent, to_name);
  Serving s(req, Kind::rename, to != Class::input ? to : class_of(req, parent, name));
  int r = renameat2(inode(req, parent).fd, name, inode(req, to_parent).fd, to_name, flags);
  fuse_reply_err(req, error_or_zero(r));
}

void reply_open(fuse_req_t req, fuse_file_info* fi, Handle* h) {
  fi->fh = reinterpret_cast<std::uint64_t>(h);
  if (fuse_reply_open(req, fi) != 0) {
    // The caller is gone; nobody will release it.
    if (h->dir) closedir(h->dir); else close(h->fd);
    delete h;
  }
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Serving s(req, Kind::open, inode(req, ino).cls);
  int fd = open(proc_path(inode(req, ino).fd).c_str(), open_flags(req, fi->flags));
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  reply_open(req, fi, new Handle{fd});
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
               fuse_file_info* fi) {
  Serving s(req, Kind::create, class_of(req, parent, name));
  AsCaller as(req);
  int fd = openat(inode(req, parent).fd, name, open_flags(req, fi->flags) | O_CREAT, mode);
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  fuse_entry_param e;
  if (int error = lookup_entry(req, parent, name, &e)) {
    close(fd);
    return (void)fuse_reply_err(req, error);
  }
  fi->fh = reinterpret_cast<std::uint64_t>(new Handle{fd});
  if (fuse_reply_create(req, &e, fi) != 0) {
    close(fd);
    delete &handle(fi);
  }
}

void op_read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi) {
  Serving s(req, Kind::read, inode(req, ino).cls);
  thread_local std::vector<char> buffer;
  buffer.resize(size);
  ssize_t n = pread(handle(fi).fd, buffer.data(), size, off);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_buf(req, buffer.data(), static_cast<std::size_t>(n));
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size, off_t off,
              fuse_file_info* fi) {
  Serving s(req, Kind::write, inode(req, ino).cls);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(handle(fi).fd, data + done, size - done, off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return (void)fuse_reply_err(req, errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  fuse_reply_write(req, done);
}

void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Serving s(req, Kind::flush, inode(req, ino).cls);
  // What close would report, while the file stays open for its release.
  fuse_reply_err(req, error_or_zero(close(dup(handle(fi).fd))));
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Serving s(req, Kind::release, inode(req, ino).cls);
  close(handle(fi).fd);
  delete &handle(fi);
  fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  Serving s(req, Kind::fsync, inode(req, ino).cls);
  int fd = handle(fi).fd;
  fuse_reply_err(req, error_or_zero(datasync ? fdatasync(fd) : fsync(fd)));
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Serving s(req, Kind::opendir, inode(req, ino).cls);
  int fd = openat(inode(req, ino).fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int error = errno;
    close(fd);
    return (void)fuse_reply_err(req, error);
  }
  reply_open(req, fi, new Handle{fd, dir});
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi) {
  Serving s(req, Kind::readdir, inode(req, ino).cls);
  Handle& d = handle(fi);
  if (off != d.offset) {
    seekdir(d.dir, off);
    d.entry = nullptr;
    d.offset = off;
  }
  std::vector<char> reply(size);
  std::size_t used = 0;
  int error = 0;
  for (;;) {
    if (!d.entry) {
      errno = 0;
      d.entry = readdir(d.dir);
      if (!d.entry) {
        error = errno;
        break;
      }
    }
    struct stat st{};
    st.st_ino = d.entry->d_ino;
    st.st_mode = static_cast<mode_t>(d.entry->d_type) << 12;
    std::size_t need = fuse_add_direntry(req, reply.data() + used, size - used, d.entry->d_name,
                                         &st, d.entry->d_off);
    if (need > size - used) break;
    used += need;
    d.offset = d.entry->d_off;
    d.entry = nullptr;
  }
  if (error != 0 && used == 0) return (void)fuse_reply_err(req, error);
  fuse_reply_buf(req, reply.data(), used);
}

void op_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Serving s(req, Kind::releasedir, inode(req, ino).cls);
  closedir(handle(fi).dir);
  delete &handle(fi);
  fuse_reply_err(req, 0);
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  Serving s(req, Kind::fsyncdir, inode(req, ino).cls);
  int fd = handle(fi).fd;
  fuse_reply_err(req, error_or_zero(datasync ? fdatasync(fd) : fsync(fd)));
}

void op_statfs(fuse_req_t req, fuse_ino_t ino) {
  Serving s(req, Kind::statfs, inode(req, ino).cls);
  struct statvfs st;
  if (fstatvfs(inode(req, ino).fd, &st) != 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_statfs(req, &st);
}

void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value,
                 std::size_t size, int flags) {
  Serving s(req, Kind::setxattr, inode(req, ino).cls);
  std::string path = proc_path(inode(req, ino).fd);
  fuse_reply_err(req, error_or_zero(setxattr(path.c_str(), name, value, size, flags)));
}

// Size 0 asks for the length only, as for the system calls.
void reply_xattr(fuse_req_t req, std::size_t size, ssize_t got, const std::vector<char>& value) {
  if (got < 0) {
    fuse_reply_err(req, errno);
  } else if (size == 0) {
    fuse_reply_xattr(req, static_cast<std::size_t>(got));
  } else {
    fuse_reply_buf(req, value.data(), static_cast<std::size_t>(got));
  }
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, std::size_t size) {
  Serving s(req, Kind::getxattr, inode(req, ino).cls);
  std::string path = proc_path(inode(req, ino).fd);
  std::vector<char> value(size);
  reply_xattr(req, size, getxattr(path.c_str(), name, size ? value.data() : nullptr, size), value);
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, std::size_t size) {
  Serving s(req, Kind::listxattr, inode(req, ino).cls);
  std::string path = proc_path(inode(req, ino).fd);
  std::vector<char> value(size);
  reply_xattr(req, size, listxattr(path.c_str(), size ? value.data() : nullptr, size), value);
}

void op_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  Serving s(req, Kind::removexattr, inode(req, ino).cls);
  std::string path = proc_path(inode(req, ino).fd);
  fuse_reply_err(req, error_or_zero(removexattr(path.c_str(), name)));
}

void op_flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
  Serving s(req, Kind::flock, inode(req, ino).cls);
  fuse_reply_err(req, error_or_zero(flock(handle(fi).fd, op)));
}

void op_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t off, off_t length,
                  fuse_file_info* fi) {
  Serving s(req, Kind::fallocate, inode(req, ino).cls);
  fuse_reply_err(req, error_or_zero(fallocate(handle(fi).fd, mode, off, length)));
}

// The inode flags (immutable, append-only, ...) are what the kernel asks for
// through ioctl; other ioctls a share would not pass on either.
void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned cmd, void*, fuse_file_info* fi,
              unsigned flags, const void* in, std::size_t in_size, std::size_t out_size) {
  Serving s(req, Kind::ioctl, inode(req, ino).cls);
  if (flags & FUSE_IOCTL_COMPAT) return (void)fuse_reply_err(req, ENOSYS);
  int fd = handle(fi).fd;
  if (cmd == FS_IOC_GETFLAGS || cmd == FS_IOC_FSGETXATTR) {
    union {
      int flags;
      fsxattr attr;
    } out{};
    if (ioctl(fd, cmd, &out) != 0) return (void)fuse_reply_err(req, errno);
    std::size_t n = cmd == FS_IOC_GETFLAGS ? sizeof out.flags : sizeof out.attr;
    return (void)fuse_reply_ioctl(req, 0, &out, std::min(n, out_size));
  }
  if (cmd == FS_IOC_SETFLAGS || cmd == FS_IOC_FSSETXATTR) {
    union {
      int flags;
      fsxattr attr;
    } arg{};
    std::memcpy(&arg, in, std::min(in_size, sizeof arg));
    if (ioctl(fd, cmd, &arg) != 0) return (void)fuse_reply_err(req, errno);
    return (void)fuse_reply_ioctl(req, 0, nullptr, 0);
  }
  fuse_reply_err(req, ENOTTY);
}

}  // namespace

fuse_lowlevel_ops operations() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsyncdir;
  ops.statfs = op_statfs;
  ops.setxattr = op_setxattr;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;
  ops.removexattr = op_removexattr;
  ops.create = op_create;
  ops.flock = op_flock;
  ops.fallocate = op_fallocate;
  ops.ioctl = op_ioctl;
  return ops;
}

}  // namespace delayfs

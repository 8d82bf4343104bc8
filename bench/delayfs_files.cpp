// delayfs's operations on open files and folders: open, create, read, write,
// close, listing, locks, the inode flags.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "delayfs_serving.h"

namespace delayfs {

namespace {

// Write-back caching lets the kernel read pages of a file opened for writing
// only, and keeps appends in order itself.
int open_flags(fuse_req_t req, int flags) {
  // op_open goes through proc_path, whose last part is itself a link; O_NOFOLLOW would make that
  // open fail with ELOOP.
  flags &= ~O_NOFOLLOW;
  if (fs_of(req).options.writeback) {
    // O_WRONLY | O_APPEND | O_TRUNC becomes O_RDWR | O_TRUNC. O_APPEND has to go because on Linux
    // pwrite then ignores its offset and writes at the end, while op_write relies on the offset.
    if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    flags &= ~O_APPEND;
  }
  return flags | O_CLOEXEC;
}

// Takes ownership of h. Once the reply is delivered, the kernel carries its address in fi->fh
// until op_release or op_releasedir deletes it. closedir also closes h->fd, so a folder must not
// have it closed a second time.
void reply_open(fuse_req_t req, fuse_file_info* fi, Handle* h) {
  fi->fh = reinterpret_cast<std::uint64_t>(h);
  if (fuse_reply_open(req, fi) != 0) {
    // The caller is gone; nobody will release it.
    if (h->dir)
      closedir(h->dir);
    else
      close(h->fd);
    delete h;
  }
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Serving s(req, Kind::open, inode(req, ino).cls);
  // Opening through proc_path turns the node's O_PATH descriptor into one that can read and write,
  // and reaches the same file even after a rename.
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
  // The reply to create carries an entry as well as an open file, so the new name has to be looked
  // up and counted as in any other lookup.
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
  // Each worker thread keeps its own buffer, so parallel reads do not share one and the memory is
  // reused between requests.
  thread_local std::vector<char> buffer;
  buffer.resize(size);
  ssize_t n = pread(handle(fi).fd, buffer.data(), size, off);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  // Fewer bytes than asked for, or none, is how the end of the file shows.
  fuse_reply_buf(req, buffer.data(), static_cast<std::size_t>(n));
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size, off_t off,
              fuse_file_info* fi) {
  Serving s(req, Kind::write, inode(req, ino).cls);
  std::size_t done = 0;
  // Carries on after a short write: if 6 of 10 bytes are written at offset 100, the next round
  // writes the other 4 at 106. An interrupted call is simply repeated.
  while (done < size) {
    ssize_t n = pwrite(handle(fi).fd, data + done, size - done, off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return (void)fuse_reply_err(req, errno);
    // Without progress the loop would never end; the reply then gives the shorter count.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  fuse_reply_write(req, done);
}

// Runs for each close of a descriptor in the program, so possibly several times per open file; the
// Handle must survive it.
void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Serving s(req, Kind::flush, inode(req, ino).cls);
  // What close would report, while the file stays open for its release.
  fuse_reply_err(req, error_or_zero(close(dup(handle(fi).fd))));
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Serving s(req, Kind::release, inode(req, ino).cls);
  // Comes once per open, after the last use of the Handle, so descriptor and Handle go here, in
  // this order because the descriptor is read from the Handle.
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
  // Opening "." relative to the O_PATH descriptor gives one that can list the folder.
  int fd = openat(inode(req, ino).fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int error = errno;
    // fdopendir takes over the descriptor only when it succeeds.
    close(fd);
    return (void)fuse_reply_err(req, error);
  }
  // The Handle keeps the descriptor next to the stream for op_fsyncdir, but the stream owns it.
  reply_open(req, fi, new Handle{fd, dir});
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi) {
  Serving s(req, Kind::readdir, inode(req, ino).cls);
  Handle& d = handle(fi);
  // A listing that continues where the last reply stopped needs no seek and keeps the entry that
  // did not fit. Any other offset moves the stream and drops that entry, which belongs to the old
  // position.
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
      // readdir returns null both at the end and on failure; only errno tells them apart, so it is
      // cleared first.
      errno = 0;
      d.entry = readdir(d.dir);
      if (!d.entry) {
        error = errno;
        break;
      }
    }
    struct stat st {};
    st.st_ino = d.entry->d_ino;
    // The directory entry types are the file type bits of a mode shifted down by 12: DT_DIR, 4,
    // becomes 0040000, which is S_IFDIR.
    st.st_mode = static_cast<mode_t>(d.entry->d_type) << 12;
    std::size_t need = fuse_add_direntry(req, reply.data() + used, size - used, d.entry->d_name,
                                         &st, d.entry->d_off);
    // fuse_add_direntry returns the size it needs and writes nothing if that is too much: with 16
    // bytes left and 32 needed, the entry stays in d.entry for the next request and the offset
    // does not move.
    if (need > size - used) break;
    used += need;
    d.offset = d.entry->d_off;
    d.entry = nullptr;
  }
  // Entries gathered before a failure are still sent. An empty reply without an error marks the
  // end of the folder.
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

void op_flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
  Serving s(req, Kind::flock, inode(req, ino).cls);
  // The lock belongs to this open file, so two opens of one file compete as they would locally.
  // Closing the duplicate in op_flush does not drop it; the close in op_release does.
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
  // Calls from 32-bit programs on a 64-bit kernel may lay out their data differently and are not
  // translated.
  if (flags & FUSE_IOCTL_COMPAT) return (void)fuse_reply_err(req, ENOSYS);
  int fd = handle(fi).fd;
  if (cmd == FS_IOC_GETFLAGS || cmd == FS_IOC_FSGETXATTR) {
    union {
      int flags;
      fsxattr attr;
    } out{};
    if (ioctl(fd, cmd, &out) != 0) return (void)fuse_reply_err(req, errno);
    // Only the member that the request filled is sent, and never more than the caller has room
    // for.
    std::size_t n = cmd == FS_IOC_GETFLAGS ? sizeof out.flags : sizeof out.attr;
    return (void)fuse_reply_ioctl(req, 0, &out, std::min(n, out_size));
  }
  if (cmd == FS_IOC_SETFLAGS || cmd == FS_IOC_FSSETXATTR) {
    union {
      int flags;
      fsxattr attr;
    } arg{};
    // The copy is limited to the union's size; if the input is shorter, the rest stays zero.
    std::memcpy(&arg, in, std::min(in_size, sizeof arg));
    if (ioctl(fd, cmd, &arg) != 0) return (void)fuse_reply_err(req, errno);
    return (void)fuse_reply_ioctl(req, 0, nullptr, 0);
  }
  fuse_reply_err(req, ENOTTY);
}

}  // namespace

// Sets only its own members of a table that operations has already zeroed.
void add_file_operations(fuse_lowlevel_ops& ops) {
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsyncdir;
  ops.flock = op_flock;
  ops.fallocate = op_fallocate;
  ops.ioctl = op_ioctl;
}

}  // namespace delayfs

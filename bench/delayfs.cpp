// delayfs: a pass-through FUSE file system over a backing folder that waits a
// fixed time in every request it answers, standing in for a file share one
// round trip away. This part: names, attributes and extended attributes.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "delayfs_serving.h"

namespace delayfs {

// Repeats requests about names, attributes and extended attributes on the backing folder. A name
// becomes an Inode here, found or made in a table keyed by device and inode number, and the node's
// address serves as the kernel's inode number. Every success adds one to the node's lookups; the
// forget requests hand those counts back, and the node is closed and freed at zero, both under
// fs.mutex. Handlers that create a name finish in reply_entry, which looks the new name up and so
// counts it too. The finished table of handlers also takes in those for open files.
int lookup_entry(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_entry_param* e) {
  Fs& fs = fs_of(req);
  *e = {};
  e->attr_timeout = e->entry_timeout = fs.options.cache_timeout;
  // O_PATH needs no read permission on the file, and with O_NOFOLLOW a symbolic link gets a node
  // of its own instead of leading to its target.
  int fd = openat(inode(req, parent).fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (fstatat(fd, "", &e->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    // close may overwrite errno, so it is saved first.
    int error = errno;
    close(fd);
    return error;
  }
  std::lock_guard lock(fs.mutex);
  // Indexing makes an empty slot for a new file. Search and insertion share one lock, so two
  // lookups of the same file cannot make two nodes.
  std::unique_ptr<Inode>& slot = fs.inodes[{e->attr.st_dev, e->attr.st_ino}];
  if (slot) {
    // The node already holds a descriptor for this file; the new one would leak.
    close(fd);
  } else {
    // The open descriptor keeps the inode number from being reused while the node exists, which
    // keeps the key valid. The class comes from the name that first led here: a second hard link
    // shares the node and its class. class_of runs with fs.mutex held, so it must not lock it.
    slot = std::make_unique<Inode>(
        Inode{fd, e->attr.st_dev, e->attr.st_ino, 0, class_of(req, parent, name)});
  }
  ++slot->lookups;
  e->ino = reinterpret_cast<fuse_ino_t>(slot.get());
  return 0;
}

// Takes the error of the call that made the name, 0 for success, and looks the name up only in
// that case.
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

namespace {

void forget_one(Fs& fs, fuse_ino_t ino, std::uint64_t count) {
  // The root is a member of Fs, not an entry of the table, and its number is a constant, not an
  // address to cast.
  if (ino == FUSE_ROOT_ID) return;
  std::lock_guard lock(fs.mutex);
  Inode* i = reinterpret_cast<Inode*>(ino);
  // The subtraction is clamped because lookups is unsigned: forgetting 5 of 3 gives 0, not a huge
  // number.
  i->lookups -= std::min(count, i->lookups);
  if (i->lookups > 0) return;
  // Inode has no destructor that closes its descriptor, so this must come before the erase that
  // frees the node. The lock is still held, so no lookup can find the node in between.
  close(i->fd);
  fs.inodes.erase({i->dev, i->ino});
}

void op_init(void* data, fuse_conn_info* conn) {
  const Options& o = static_cast<Fs*>(data)->options;
  // The cache is requested only if the kernel offers it; otherwise the bit is cleared, whatever it
  // was before.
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
    // An entry with inode number 0 tells the kernel that the name does not exist and that it may
    // remember this for entry_timeout seconds. With the default of 0 the plain ENOENT below is
    // sent instead.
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
  { Serving s(req, Kind::forget, inode(req, ino).cls); }
  // May free the node, so its class is read above, beforehand.
  forget_one(fs_of(req), ino, count);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
  { Serving s(req, Kind::forget, Class::input); }
  // A batch can span files of several classes, yet one Serving with class input stands for all of
  // it.
  for (std::size_t i = 0; i < count; ++i)
    forget_one(fs_of(req), forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Serving s(req, Kind::getattr, inode(req, ino).cls);
  reply_attr(req, ino);
}

// Applies the parts selected by valid in turn and stops at the first failure, leaving earlier
// parts in place. With an open handle it uses that descriptor; otherwise it goes through
// proc_path, since calls such as fchmod refuse an O_PATH descriptor.
int set_attributes(const Inode& node, const struct stat* attr, int valid, fuse_file_info* fi) {
  int fd = fi ? handle(fi).fd : -1;
  std::string path = proc_path(node.fd);
  if (valid & FUSE_SET_ATTR_MODE) {
    int r = fd >= 0 ? fchmod(fd, attr->st_mode) : chmod(path.c_str(), attr->st_mode);
    if (r != 0) return errno;
  }
  if (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    // An id of -1 leaves that owner unchanged: with only the GID bit and group 100 the call gets
    // (-1, 100).
    uid_t uid = (valid & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    gid_t gid = (valid & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    if (fchownat(node.fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return errno;
  }
  if (valid & FUSE_SET_ATTR_SIZE) {
    int r = fd >= 0 ? ftruncate(fd, attr->st_size) : truncate(path.c_str(), attr->st_size);
    if (r != 0) return errno;
  }
  // Times come after the size, because truncating sets a new modification time that would replace
  // the one requested.
  if (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    // The NOW bit is tested first, so it wins when the plain bit is set as well. A time with
    // neither bit stays at UTIME_OMIT and is not touched.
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
  // The empty path reads the link that the descriptor itself stands for. readlinkat adds no
  // terminator, so one byte is kept back for it.
  ssize_t n = readlinkat(inode(req, ino).fd, "", target, sizeof target - 1);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  target[n] = '\0';
  fuse_reply_readlink(req, target);
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  Serving s(req, Kind::mknod, class_of(req, parent, name));
  AsCaller as(req);
  // The node is made while the arguments are evaluated, so it exists by the time reply_entry looks
  // it up.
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
  // AT_SYMLINK_FOLLOW goes through the link in /proc to the file itself; without it the call would
  // try to link the /proc entry. The lookup that follows finds the existing node and raises its
  // count.
  int r = linkat(AT_FDCWD, from.c_str(), inode(req, parent).fd, name, AT_SYMLINK_FOLLOW);
  reply_entry(req, parent, name, error_or_zero(r));
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Serving s(req, Kind::unlink, class_of(req, parent, name));
  // Only the name goes. The node and its descriptor stay until the kernel forgets them, so a file
  // still in use keeps working.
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
  // Nodes are keyed by device and inode number, not by name, so the table needs no change. The
  // flags, such as RENAME_NOREPLACE, go through unchanged.
  int r = renameat2(inode(req, parent).fd, name, inode(req, to_parent).fd, to_name, flags);
  fuse_reply_err(req, error_or_zero(r));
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
  // fsetxattr refuses an O_PATH descriptor, hence the path; the other extended attribute handlers
  // do the same.
  std::string path = proc_path(inode(req, ino).fd);
  fuse_reply_err(req, error_or_zero(setxattr(path.c_str(), name, value, size, flags)));
}

// Size 0 asks for the length only, as for the system calls.
void reply_xattr(fuse_req_t req, std::size_t size, ssize_t got, const std::vector<char>& value) {
  // errno still comes from the system call in the caller's argument list; a call added before this
  // test could overwrite it.
  if (got < 0) {
    fuse_reply_err(req, errno);
  } else if (size == 0) {
    fuse_reply_xattr(req, static_cast<std::size_t>(got));
  } else {
    fuse_reply_buf(req, value.data(), static_cast<std::size_t>(got));
  }
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, std::size_t size) {
  bool capability = std::string_view(name) == "security.capability";
  Serving s(req, capability ? Kind::getxattr_capability : Kind::getxattr, inode(req, ino).cls);
  std::string path = proc_path(inode(req, ino).fd);
  std::vector<char> value(size);
  // For a 20-byte value, size 0 is answered with the number 20 and size 20 with the bytes; a
  // smaller size fails with ERANGE, which is passed on.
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

}  // namespace

fuse_lowlevel_ops operations() {
  // Members left null are requests that libfuse answers itself, so a new handler has no effect
  // until it is entered here or in add_file_operations.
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
  ops.statfs = op_statfs;
  ops.setxattr = op_setxattr;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;
  ops.removexattr = op_removexattr;
  add_file_operations(ops);
  return ops;
}

}  // namespace delayfs

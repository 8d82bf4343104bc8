// The delayed file system: its settings, what it knows of the backing tree,
// and the table of operations libfuse calls.
#pragma once

#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fuse_lowlevel.h>
#include <sys/types.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "delayfs_record.h"

namespace delayfs {

// What the command line sets (delayfs_main.cpp has their meaning).
struct Options {
  double delay_ms = 1;
  double cache_timeout = 1;
  double negative_timeout = 0;
  unsigned threads = 16;
  bool writeback = true;
  std::array<bool, kinds> delayed{};
  std::string output_prefix = "Zusammenfassung";
  std::string log_name = "log.txt";
  std::string report;
  bool trace = false;
  bool exit_with_parent = false;
  bool debug = false;
  std::string backing, mountpoint;
};

// A file or folder of the backing tree the kernel knows, held by an O_PATH
// descriptor so that a rename behind its back cannot change what it is.
struct Inode {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t lookups = 0;
  Class cls = Class::input;
};

// An open file or folder (the folder's listing position with it).
struct Handle {
  int fd = -1;
  DIR* dir = nullptr;
  off_t offset = 0;
  dirent* entry = nullptr;
};

// The whole file system's state, the session's data for libfuse.
struct Fs {
  Options options;
  Inode root;
  Record record;
  std::mutex mutex;  // guards `inodes` and every Inode's `lookups`
  std::map<std::pair<dev_t, ino_t>, std::unique_ptr<Inode>> inodes;
};

// libfuse's table of operations; each takes its `Fs` from the session's data.
fuse_lowlevel_ops operations();

}  // namespace delayfs

// Inside the replacement of one file on POSIX: what the name has, where the
// new content goes, and the steps between (posix/replace*.cpp).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/output_file.h"
#include "sys/posix/readers.h"
#include "sys/posix/replacements.h"
#include "sys/readers.h"
#include "sys/replace.h"

namespace converter::sys {

namespace posix {

// What is at the name.
enum class At {
  Nothing,
  File,     // a regular file
  Link,     // a link the run may follow, to a regular file or a device
  Foreign,  // a link it may not follow, a FIFO, device or socket
};

// Where the new content goes; kept after commit() as what was done.
enum class Mode {
  Opened,          // nothing begun yet
  Fresh,           // the temporary file, for a name that had nothing
  Over,            // the temporary file, renamed over what the name has
  InPlace,         // the file itself, cut to length at the end
  InPlaceInstead,  // the same where a rename was possible
  Refused,         // nothing begun: the name is not the run's to replace
};

enum class Lock { Held, TimedOut, None };

// The temporary file in the run's private folder: made where it has a
// name; its descriptor is given to the output while the content is written.
// Only the user running can change names in that folder, so the name leads
// to it until it is renamed.
struct Temporary {
  std::string name;
  Fd fd;
  struct stat st {};
};

// Which file `st` describes at `path`, none where the system gives no identity.
std::optional<FileId> file_id(const std::string& path, const struct stat& st);

}  // namespace posix

struct ReplacedFile::Impl {
  using At = posix::At;
  using Mode = posix::Mode;
  using Lock = posix::Lock;

  std::unique_ptr<Replacements> own_run;  // where open() was given none
  Replacements::Impl* run = nullptr;
  std::string path, name;
  At at = At::Nothing;
  posix::Fd existing;  // what the name names, for writing; holds its lock
  struct stat old {};  // the file at the name (a followed link's: what it leads to)
  std::optional<int> unwritable;  // why a regular file at the name cannot be written
  std::optional<posix::FileRights> old_rights;
  std::optional<FileId> current;
  std::vector<Readers> exports;
  std::function<void(Holder)> on_wait;
  bool waited = false;  // on_wait was called

  Mode mode = Mode::Opened;
  Rights rights = Rights::New;
  posix::Temporary temporary;
  OutputFile output;
  std::vector<std::string> leftovers;

  ~Impl() {
    output.discard();
    drop_temporary();
  }

  int dir() const { return run->dir.get(); }
  bool in_place() const { return mode == Mode::InPlace || mode == Mode::InPlaceInstead; }

  // replace_look.cpp: what the name has.
  //
  // Looks at what the name has, on a descriptor that opens nothing, and
  // opens for writing only a regular file (or a followed link's one).
  std::expected<void, IoError> look();
  std::expected<void, IoError> follow(const posix::Fd& link, const struct stat& st);
  std::expected<void, IoError> open_regular(int folder, const std::string& file, int flags);
  // Whether the name still leads to the file open as `existing`: another
  // run may have put its file in place while this one waited.
  bool still_named() const;
  // Whether the folder lets the run put another file at the name.
  bool replaceable() const;
  // What the rights at the name decide, the file there looked at.
  Rights decided() const;
  // Whether a rename over the file may keep what writing in place keeps.
  bool may_rename() const;

  // replace_temporary.cpp: the temporary file and the file made at the name.
  //
  // Creates the temporary file in the private folder: for the file at the
  // name (`fresh` false) with no reader that file lacks, or with the rights
  // a new file of the folder gets, narrowed to the bound. False where the
  // folder refuses it.
  std::expected<bool, IoError> make_temporary(bool fresh);
  // Puts on the temporary file the owner, group, attributes and, last, the
  // bits of the old file; false where one of them cannot be set or the old
  // file's flags would be lost. `written`: it holds the new content already
  // and is not one made for the old file, so nothing of it is known.
  bool take_over_metadata(bool written);
  // The temporary file's descriptor, opened again by its name where the
  // output had it; -1 with errno set where it cannot be.
  int temporary_fd();
  void drop_temporary();
  // Creates the file at the name as `existing`, owner only, never over
  // something that is there; false with errno set where it cannot.
  bool create_at_name();
  // The content goes to the temporary file, whose checked close comes
  // before its rename; the old file's descriptor keeps the lock.
  void start_temporary_output();
  // The content goes through a second descriptor of the file at the name,
  // which keeps the lock through the checked close and the cut.
  std::expected<void, IoError> start_output(int fd);

  // replace.cpp: the decision and the commit.
  std::expected<Rights, IoError> begin(std::uint64_t size);
  std::expected<Mode, IoError> decide_existing(bool written);
  bool pause();
  Lock take_lock(int fd);
  std::expected<void, IoError> begin_in_place(std::uint64_t size, Mode in_place_mode);
  std::expected<void, IoError> end_in_place();
  std::expected<std::optional<FileId>, IoError> commit();
  std::expected<std::optional<FileId>, IoError> copy_in_place(Mode in_place_mode);
};

}  // namespace converter::sys

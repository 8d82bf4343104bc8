// Replacing a summary whole among colleagues: the rule for its readers, its
// temporary file, its lock and the leftovers of earlier runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/output_file.h"
#include "sys/readers.h"

namespace converter::sys {

// A file whose content is replaced whole (posix/replace*.cpp, win32/replace*.cpp).
//
// The rule: a summary is never readable by an account that could not read
// every export file it carries, nothing of the run is written anywhere but
// into files the run created or verified, and nobody but the user running
// can change which file ends up at a summary's name.
//
// Readers: the bound is the distinct readers of the exports (`exports` of
// begin()); an account is within it only where it may read every one of
// them, and what cannot be decided counts as wider. A new file gets the
// rights a new file gets in that folder (umask, inherited group, default
// ACL; on Windows inherited ACEs), narrowed to the bound. An existing file
// within the bound keeps its rights exactly (Rights::Kept). One beyond it,
// and a link the run may not follow, a FIFO, device or socket, is replaced
// by a new file with narrowed rights (Rights::Replaced); where the folder
// refuses that, nothing changes (Rights::Refused) and the caller takes
// another name. A link is followed only where it belongs to the user running
// or to the folder's owner (on Windows a reparse point likewise), and what
// it leads to must then be a regular file or a device the user chose so.
//
// The temporary file: made in a private folder of the run inside the
// file's folder (owner only; hidden on Windows), held open, and renamed
// from there by descriptor or handle, so no name outside that folder is
// trusted between a check and its use. It is renamed over an existing file
// only where that keeps everything writing in place keeps (on POSIX owner,
// group, bits, ACL, extended attributes, inode flags, its only link; on
// Windows owner, DACL, SACL, streams, its only link, see win32/replace_parts.cpp;
// the old file goes into the private folder by handle as the temporary
// file takes its name, a kill between the two leaving the old one there
// for the next run to put back); a new file's
// rename never replaces a file that appeared at the name meanwhile, which
// is then decided on as an existing one. Otherwise, and wherever the system
// refuses the temporary file or the rename, the file is written in place:
// room reserved first, overwritten from its start, cut to the new length
// last, so a full disk keeps the old content, but a kill or an I/O error in
// the middle leaves a part. In place where a rename was possible (a lock not
// released in time, a refused temporary file or rename) is never silent:
// in_place_instead() says so for the record.
//
// Nothing readable that was not: the temporary file can be opened by the
// user running alone until its content is complete and its rights are set:
// the old file's (kept) or the narrowed new ones.
//
// The lock: one per file, the system's lock on the file itself (POSIX: an
// flock; Windows: LockFileEx on a byte far beyond any end), held from before
// anything changes until the file is final; where the name had nothing, on
// Windows the new file's, on POSIX none (its rename never replaces a file
// that appeared meanwhile, whose lock is then taken). A run that finds it held waits,
// calling `on_wait` once with who holds it (a run of this program only where
// that is known), within what is left of the whole run's budget
// (Replacements, temporary_wait_ms in all), then writes in place.
//
// Leftovers: the private folders of earlier runs, and temporary or backup
// files of summaries beside them (….txt.tmp, ….old.tmp) of any name, are
// removed where no run holds them; Replacements::leftovers() names every one
// that stays. A temporary file is kept after a failure only while it is the
// only complete copy of the new content, and the error then says where.
class Replacements;

class ReplacedFile {
 public:
  // What begin() did with the rights at the name.
  enum class Rights {
    Kept,      // an existing file within the bound keeps its own
    New,       // no file was there: the folder's new-file rights, narrowed
    Replaced,  // a file beyond the bound, or no regular file, replaced by a new one
    Refused,   // such a file the folder does not let the run replace: nothing changed
  };
  // Who holds the lock the run waits for.
  enum class Holder { Run, Program };

  ReplacedFile(ReplacedFile&&) noexcept;
  ReplacedFile& operator=(ReplacedFile&&) = delete;
  // Before commit(): removes the temporary file. A file cut in place keeps
  // what was written to it.
  ~ReplacedFile();

  // Opens what `path` names, for a replacement that shares `run`; `path`
  // lies in the folder of `run`. Nothing is created or cut, and nothing is
  // opened for writing that is not verified: the caller can look at which
  // file it is before anything changes. Fails as OutputFile::create would
  // where a file within the bound cannot be written (read-only, a directory).
  static std::expected<ReplacedFile, IoError> open(const std::string& path, Replacements& run);
  // The same with a run of its own.
  static std::expected<ReplacedFile, IoError> open(const std::string& path);
  // Which file `path` names now; none when it is absent or the system gives
  // no identity.
  const std::optional<FileId>& current() const;
  // Whether something was at `path`, as exists() would have said.
  bool existed() const;
  // Takes the lock (waiting as told above), decides the rights against
  // `exports` (the distinct readers of the exports; none: no bound), and
  // starts the new content of `size` bytes: in a temporary file, or in
  // place with room for `size` bytes reserved, so that a full disk fails
  // here with the old content whole. With Rights::Refused nothing is begun.
  std::expected<Rights, IoError> begin(std::uint64_t size, std::span<const Readers> exports,
                                       const std::function<void(Holder)>& on_wait = {});
  std::expected<Rights, IoError> begin(std::uint64_t size,
                                       const std::function<void()>& on_wait = {}) {
    return begin(size, {}, [&](Holder) {
      if (on_wait) on_wait();
    });
  }
  // What became of the rights at the name: as begin() gave it, and final
  // after commit(), where a file that appeared at a new file's name
  // meanwhile is decided on as an existing one.
  Rights rights() const;
  // Whether begin() chose the temporary file.
  bool replaces() const;
  // Whether the file is written in place where a rename was possible.
  bool in_place_instead() const;
  OutputFile& output();
  // Closes the file, checking the close, and puts a temporary file in place
  // (or, where the rename is refused, copies it in place), then releases
  // the lock. Gives which file `path` names afterwards (none when unknown).
  std::expected<std::optional<FileId>, IoError> commit();
  // The temporary or backup files of `path` that begin() could not remove.
  const std::vector<std::string>& leftovers() const;

  struct Impl;

 private:
  explicit ReplacedFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What the replacements of one run in one folder share: the private folder
// of their temporary files, made at the first need and removed when this is
// destroyed, the whole run's budget of waiting for locks, and what holds for
// the whole run, asked of the system once (the user running, the folder's
// owner and rights, whether its file system keeps ACLs, attributes and
// flags), so that a summary costs only the requests about its own file.
class Replacements {
 public:
  explicit Replacements(std::string folder = ".");
  Replacements(Replacements&&) noexcept;
  Replacements& operator=(Replacements&&) = delete;
  ~Replacements();

  const std::string& folder() const;
  // Milliseconds of waiting for locks still left to the run.
  int wait_left_ms() const;
  // Removes the leftovers of earlier runs in the folder that no run holds:
  // private folders, and temporary and backup files of summaries of any
  // name; gives the ones that stay, the run's own never among them.
  std::vector<std::string> leftovers();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The temporary file beside `path` that a replacement of `path` is written
// to: the same name with ".tmp" added, so that it never ends in ".txt".
inline std::string temporary_name(const std::string& path) { return path + ".tmp"; }

// How long the replacements of one run wait for locks, in all, before
// each further one held writes in place at once.
inline constexpr int temporary_wait_ms = 30'000;

// The private folders of runs' temporary files begin so; the reading phase
// does not search them.
inline constexpr std::string_view private_folder_prefix = "Zusammenfassung.tmp.";
// The pause between two looks at a held lock.
inline constexpr int lock_poll_ms = 10;

}  // namespace converter::sys

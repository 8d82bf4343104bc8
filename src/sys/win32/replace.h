// Inside the platform layer on Windows: the state of one replacement,
// shared by its beginning (win32/replace.cpp) and its commit
// (win32/replace_commit.cpp).
#pragma once

#include <windows.h>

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
#include "sys/replace.h"
#include "sys/win32/replace_parts.h"
#include "sys/win32/security.h"
#include "sys/win32/win32.h"

namespace converter::sys {

// Which file `h` is, or what the tests say `path` is.
std::optional<FileId> replaced_identity(const std::string& path, HANDLE h);
// Whether anything has the name `path`.
bool present(const std::wstring& path);

struct ReplacedFile::Impl {
  // The one state of a replacement; the handles say the rest.
  enum class Mode {
    Opened,          // nothing changed; `target` is what the name names, if anything
    NewFile,         // `output` is a temporary file in the run's private folder
    Renaming,        // as NewFile, but `target` holds the lock and goes aside for it
    InPlace,         // `output` is the file itself: room reserved, cut to length at the end
    InPlaceInstead,  // as InPlace, where a rename was possible
    Refused,         // nothing begun: the folder keeps a file the run may not replace
    Done,
  };
  // What the name named when last looked at.
  enum class Found { Absent, File, FollowedLink, Foreign };
  // What the name named when last looked at (open_existing), taken
  // together: facts of the old file, not steps of the replacement.
  struct Seen {
    Found found = Found::Absent;
    bool existed = false;    // as exists() says of the name: links followed
    bool deletable = false;  // `target` was opened with DELETE access
    DWORD attributes = 0;
  };
  // What taking the lock came to.
  enum class Got { Lock, Bound, Absent };

  std::string path;
  std::wstring wide, leaf;
  std::unique_ptr<Replacements> own_run;  // where opened without a run
  Replacements::Impl* run = nullptr;
  Mode mode = Mode::Opened;
  Seen seen;
  win32::Handle target;  // what the name names, where it names anything
  std::optional<FileId> current;
  OutputFile output;
  win32::FileLock lock;  // through `target`, or in NewFile through `output`
  win32::FileSecurity new_rights;  // the rights the temporary file gets before its rename
  std::vector<std::string> leftovers;
  std::function<void(Holder)> on_wait;
  std::vector<win32::FileSecurity> exports;  // the readers of the exports
  Rights rights = Rights::New;

  HANDLE folder() const { return run->dir.get(); }

  // A replacement of `path`, in the folder of `run`, its system form `wide`.
  Impl(std::string path, std::wstring wide, Replacements::Impl& run);
  ~Impl();

  HANDLE out() const { return reinterpret_cast<HANDLE>(output.handle_); }
  HANDLE take_out();
  void give_out(HANDLE h) { output = OutputFile(reinterpret_cast<std::intptr_t>(h)); }

  void release() { lock.reset(); }

  // Opens what the name names now, as open() describes; false where it is absent.
  std::expected<bool, IoError> open_existing();

  // A link at the name is followed only where it is the runner's or the
  // folder owner's, as the kernel's protected_symlinks rule has it;
  // anyone else's is replaced, never written through.
  std::expected<bool, IoError> open_link_target(win32::Handle link);

  // Whether the name still names the file open as `target`.
  bool names_target();

  // Takes the lock of `target`, waiting for another run's as bounded, and
  // follows the name where another run replaced the file meanwhile.
  std::expected<Got, IoError> lock_target(win32::Wait& wait);

  // What decides a rename over `target`, whose rights are `rights`.
  win32::RenameFacts facts(const win32::FileSecurity& rights) const;

  // The temporary file, in a private folder made now: only the runner can
  // open it, and nobody else opens it while it is written. False where the
  // folder refuses it; a full disk fails.
  std::expected<bool, IoError> make_temporary();

  // The rights a new file gets in the summary's folder.
  win32::FileSecurity new_file() const;

  // A new file's rights narrowed to the exports' readers.
  win32::FileSecurity narrowed_new() const;

  // Who holds the lock waited for: a run only where one of the runner's
  // holds its private folder here.
  Holder holder() const;

  win32::Wait waiting();

  std::expected<Rights, IoError> begin(std::uint64_t size);

  // What is at the name may not stay: a new file of narrowed rights takes
  // its place, where the folder lets the run remove it.
  std::expected<Rights, IoError> replace();

  Rights refuse();

  std::expected<Rights, IoError> in_place(std::uint64_t size, Mode how, Rights rights);

  // The rights the old file (`rights`, as read) keeps where a rename over it
  // keeps everything writing in place keeps; none where it does not.
  std::optional<win32::FileSecurity> renamable(const win32::FileSecurity& rights) const;

  // The temporary and backup files beside this name, which no run makes
  // any more: removed where no run holds them, else named.
  void remove_own_leftovers();

  // A temporary file that takes the place of `target` at the commit, with
  // `rights` then.
  std::expected<void, IoError> begin_renaming(std::uint64_t size, win32::FileSecurity rights);

  // Writes over the file itself from its start, with room for `size` bytes
  // reserved first; commit() cuts it to the length written.
  std::expected<void, IoError> begin_in_place(std::uint64_t size, Mode how);

  // Closes the file written in place: cut to the length written and
  // flushed where the volume may be remote, all under the lock.
  std::expected<void, IoError> finish_in_place();

  std::expected<std::optional<FileId>, IoError> commit();

  // The old file's attributes and creation time, which a new file lacks.
  void keep_attributes();

  // The temporary file of an absent name: renamed through its handle, never
  // over a file that appeared meanwhile; that one is written in place,
  // under its own lock.
  std::expected<std::optional<FileId>, IoError> commit_new(std::optional<IoError> refused);

  // The old file goes into the private folder, the temporary file to its
  // name, and the old one is removed. A killed run leaves the old one
  // there, where the next run puts it back.
  std::expected<std::optional<FileId>, IoError> commit_renaming(std::optional<IoError> refused);

  // The temporary file has the name: unlocked, closed, the folder removed.
  std::expected<std::optional<FileId>, IoError> finish_renamed();

  // The content of `from`, the temporary file, written over `target`. While
  // it is the only complete copy, it stays; afterwards it is removed.
  std::expected<std::optional<FileId>, IoError> copy_in_place(win32::Handle& from,
                                                              Mode how = Mode::InPlaceInstead);

  // The only complete copy of the new content goes beside the summary,
  // where the error names it.
  std::unexpected<IoError> kept_copy(const IoError& error, const win32::Handle& from);
};

}  // namespace converter::sys

// The commit of a replacement on Windows: the temporary file closed,
// checked and renamed by handle, the old file put aside in the private
// folder; where the system refuses, the content copied in place.
#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/replace.h"
#include "sys/testing/fault.h"
#include "sys/win32/private_folder.h"
#include "sys/win32/replace.h"

namespace converter::sys {

using namespace win32;

// Closes the file written in place: cut to the length written and
// flushed where the volume may be remote, all under the lock.
std::expected<void, IoError> ReplacedFile::Impl::finish_in_place() {
  HANDLE h = out();
  if (::GetFileType(h) == FILE_TYPE_DISK && !::SetEndOfFile(h)) {
    return std::unexpected(last_error());
  }
  if (auto flushed = flush_if_remote(h); !flushed) return flushed;
  step("cut");
  release();
  auto closed = output.close();
  target.reset();
  return closed;
}

std::expected<std::optional<FileId>, IoError> ReplacedFile::Impl::commit() {
  if (mode == Mode::Refused) return std::unexpected(IoError::os(ERROR_ACCESS_DENIED));
  if (mode == Mode::InPlace || mode == Mode::InPlaceInstead) {
    if (auto closed = finish_in_place(); !closed) return std::unexpected(closed.error());
    return current;
  }
  if (auto flushed = flush_if_remote(out()); !flushed) return std::unexpected(flushed.error());
  if (auto set = set_dacl(out(), new_rights); !set) return std::unexpected(set.error());
  keep_attributes();
  step("rights set");
  // Closed, and the close checked, before the rename: a network volume
  // reports a delayed write error only then. A handle for deletion alone,
  // which its sharing lets in, holds the file meanwhile; the one after it
  // shares nothing but deletion either.
  Handle keeper(::ReOpenFile(out(), DELETE | SYNCHRONIZE, share_all, 0));
  if (!keeper.valid()) return std::unexpected(last_error());
  if (mode == Mode::NewFile) release();
  if (auto closed = output.close(); !closed) {
    delete_open(keeper.get());
    return std::unexpected(closed.error());
  }
  Handle held(::ReOpenFile(keeper.get(), GENERIC_READ | DELETE | WRITE_DAC | FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_DELETE, 0));
  if (!held.valid()) {
    IoError error = last_error();
    delete_open(keeper.get());
    return std::unexpected(error);
  }
  give_out(held.release());
  keeper.reset();
  // A new file's lock, its own, goes with it to the name.
  if (mode == Mode::NewFile) lock.take(out());
  if (fault::before_rename) fault::before_rename();
  std::optional<IoError> refused = fault::take(fault::failing_rename);
  if (mode == Mode::NewFile) return commit_new(refused);
  return commit_renaming(refused);
}

// The old file's attributes and creation time, which a new file lacks.
void ReplacedFile::Impl::keep_attributes() {
  if (mode != Mode::Renaming || seen.found != Found::File) return;
  FILE_BASIC_INFO old{};
  if (!::GetFileInformationByHandleEx(target.get(), FileBasicInfo, &old, sizeof old)) return;
  FILE_BASIC_INFO now{};
  now.CreationTime = old.CreationTime;
  constexpr DWORD keep = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  now.FileAttributes =
      (old.FileAttributes & keep) ? old.FileAttributes & keep : FILE_ATTRIBUTE_NORMAL;
  ::SetFileInformationByHandle(out(), FileBasicInfo, &now, sizeof now);
}

// The temporary file of an absent name: renamed through its handle, never
// over a file that appeared meanwhile; that one is written in place,
// under its own lock.
std::expected<std::optional<FileId>, IoError> ReplacedFile::Impl::commit_new(
    std::optional<IoError> refused) {
  if (!refused) {
    if (DWORD error = rename_into(out(), folder(), leaf, false); error != 0) {
      refused = IoError::os(static_cast<int>(error));
    }
  }
  if (!refused) return finish_renamed();
  // Kept open, sharing nothing, until its content is in place.
  release();
  Handle from(take_out());
  mode = Mode::Opened;
  Wait wait = waiting();
  for (;;) {
    auto opened = open_existing();
    if (!opened) return kept_copy(opened.error(), from);
    if (!*opened || seen.found == Found::Foreign) {
      // Nothing, or nothing to write into, is at the name: the copy takes it.
      if (rename_into(from.get(), folder(), leaf, seen.found == Found::Foreign) == 0) {
        give_out(from.release());
        return finish_renamed();
      }
      return kept_copy(last_error(), from);
    }
    auto got = lock_target(wait);
    if (!got) return kept_copy(got.error(), from);
    if (*got == Got::Absent) continue;
    // Another run's summary: replaced as an old one is, where that keeps
    // everything, else written in place; one beyond the bound, replaced.
    auto old = rights_of(target.get());
    bool within = old && readers_within(*old, exports, runner_sid(), account_groups);
    auto old_rights = *got == Got::Lock && within ? renamable(*old) : std::nullopt;
    rights = within ? Rights::Kept : Rights::Replaced;
    if (within && !old_rights)
      return copy_in_place(from, *got == Got::Lock ? Mode::InPlace : Mode::InPlaceInstead);
    if (!within && !seen.deletable) return kept_copy(IoError::os(ERROR_ACCESS_DENIED), from);
    give_out(from.release());
    mode = Mode::Renaming;
    new_rights = within ? std::move(*old_rights) : narrowed_new();
    if (auto set = set_dacl(out(), new_rights); !set)
      return kept_copy(set.error(), Handle(take_out()));
    return commit_renaming(std::nullopt);
  }
}

// The old file goes into the private folder, the temporary file to its
// name, and the old one is removed. A killed run leaves the old one
// there, where the next run puts it back.
std::expected<std::optional<FileId>, IoError> ReplacedFile::Impl::commit_renaming(
    std::optional<IoError> refused) {
  Handle aside(::ReOpenFile(target.get(), DELETE, share_all,
                            seen.found == Found::Foreign ? FILE_FLAG_OPEN_REPARSE_POINT : 0));
  if (!aside.valid()) {
    // The lock goes with the handle, released when it closes.
    lock.leave_to_close();
    aside = std::move(target);
  }
  std::wstring backup = leaf + L".old";
  bool moved = false;
  if (!refused || refused->code() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    DWORD error = rename_into(aside.get(), run->private_folder.get(), backup, false);
    moved = error == 0;
    if (!refused && !moved) refused = IoError::os(static_cast<int>(error));
  }
  step("old aside");
  if (!refused) {
    // Whatever came to the empty name meanwhile is not the old file, and
    // nothing of it is kept.
    if (DWORD error = rename_into(out(), folder(), leaf, true); error != 0) {
      refused = IoError::os(static_cast<int>(error));
    }
  }
  if (!refused) {
    delete_open(aside.get());
    aside.reset();
    return finish_renamed();
  }
  if (moved) rename_into(aside.get(), folder(), leaf, false);
  if (seen.found == Found::Foreign) return kept_copy(*refused, Handle(take_out()));
  Handle from(take_out());
  if (!names_target()) {
    auto opened = open_existing();
    if (!opened) return kept_copy(opened.error(), from);
    if (!*opened) return kept_copy(IoError::os(ERROR_FILE_NOT_FOUND), from);
  }
  return copy_in_place(from);
}

// The temporary file has the name: unlocked, closed, the folder removed.
std::expected<std::optional<FileId>, IoError> ReplacedFile::Impl::finish_renamed() {
  current = replaced_identity(path, out());
  step("renamed");
  release();
  auto closed = output.close();
  target.reset();
  if (!closed) return std::unexpected(closed.error());
  return current;
}

// The content of `from`, the temporary file, written over `target`. While
// it is the only complete copy, it stays; afterwards it is removed.
std::expected<std::optional<FileId>, IoError> ReplacedFile::Impl::copy_in_place(Handle& from,
                                                                                Mode how) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(from.get(), &size)) return kept_copy(last_error(), from);
  auto begun = begin_in_place(static_cast<std::uint64_t>(size.QuadPart), how);
  if (!begun) {
    return kept_copy(begun.error(), from);
  }
  auto copied = copy_content(from.get(), out());
  if (!copied) return kept_copy(copied.error(), from);
  if (auto closed = finish_in_place(); !closed) return kept_copy(closed.error(), from);
  delete_open(from.get());
  from.reset();
  return current;
}

// The only complete copy of the new content goes beside the summary,
// where the error names it.
std::unexpected<IoError> ReplacedFile::Impl::kept_copy(const IoError& error, const Handle& from) {
  mode = Mode::Done;
  if (!from.valid() || !run->private_folder.valid()) return std::unexpected(error);
  // Closed, not removed: the private folder stays with it.
  std::string kept = from_wide(run->private_folder.name() + L"\\" + leaf + L".tmp", true);
  run->private_folder.keep();
  return std::unexpected(
      IoError::custom(error.kind(), error.display() + "; the whole new content is in " + kept));
}

}  // namespace converter::sys

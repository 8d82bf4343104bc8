// Replacing a file whole on Windows: under the file's lock, a temporary file
// in a private folder of the run, put in its place by handle where that
// keeps everything, else the file written in place.
//
// The rule: a summary is never readable by an account that could not read
// every export file it carries, nothing of the run is written anywhere but
// into files the run created or verified, and nobody but the user running
// can change which file ends up at a summary's name. So the temporary file
// lies in a folder only the user running may change, held open, made and
// renamed through handles: no name outside it is looked up between a check
// and the rename.
//
// A rename over an old file keeps what writing in place keeps only where
// the new file can carry it all: it is given the old file's DACL (as it
// stands, inherited ACEs marked so), its attributes and creation time; it
// cannot carry another owner (only the runner's), a SACL of the file's own
// or one the run may not read (reading one needs SeSecurityPrivilege
// enabled, which clerks lack), other hard links or named streams. Such a
// file within the readers' bound is written in place. NTFS renames over a
// file nobody holds open only, so the old file first goes aside into the
// private folder and the new one takes the free name; a run killed between
// the two leaves the old one there, and the next run puts it back.
#include "sys/win32/replace.h"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <vector>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/output_file.h"
#include "sys/readers.h"
#include "sys/replace.h"
#include "sys/testing/fault.h"
#include "sys/win32/private_folder.h"

namespace converter::sys {

using namespace win32;

std::optional<FileId> replaced_identity(const std::string& path, HANDLE h) {
  if (!fault::file_ids) return file_identity(h);
  std::optional<FileId> id = fault::file_ids(path);
  if (id && id->high == 0 && id->low == 0) return std::nullopt;
  return id;
}

bool present(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// The reparse point at `path` itself, if it is a symbolic link or junction.
Handle open_link(const std::wstring& path) {
  Handle h(::CreateFileW(path.c_str(), READ_CONTROL | DELETE | FILE_READ_ATTRIBUTES, share_all,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!h.valid() ||
      !::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !IsReparseTagNameSurrogate(tag.ReparseTag)) {
    return Handle();
  }
  return h;
}

// Whether the SACL holds entries of its own; those inherited from the folder
// come to the new file as well.
RenameFacts::Sacl sacl_kind(const ACL* sacl) {
  for (DWORD i = 0; sacl && i < sacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(const_cast<ACL*>(sacl), i, &ace) ||
        !(static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE)) {
      return RenameFacts::Sacl::OwnEntries;
    }
  }
  return RenameFacts::Sacl::NoOwnEntries;
}

// The owner (from `rights`, read before), WRITE_DAC and the SACL of the
// file open as `h`. ACCESS_SYSTEM_SECURITY is granted only with
// SeSecurityPrivilege enabled; without it the SACL cannot be read.
void security_facts(HANDLE h, const FileSecurity& rights, RenameFacts& facts) {
  Handle every(::ReOpenFile(h, READ_CONTROL | WRITE_DAC | ACCESS_SYSTEM_SECURITY, share_all, 0));
  facts.write_dac = every.valid() || Handle(::ReOpenFile(h, WRITE_DAC, share_all, 0)).valid();
  facts.owned_by_runner = rights.owner == runner_sid();
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (every.valid() &&
      ::GetSecurityInfo(every.get(), SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, &sacl, &descriptor) == ERROR_SUCCESS) {
    facts.sacl = sacl_kind(sacl);
    ::LocalFree(descriptor);
  }
}

// Whether the file open as `h` has streams besides its content. A volume
// that cannot tell (FAT, Wine) has none.
bool has_named_streams(HANDLE h) {
  alignas(8) BYTE buffer[4096];
  if (!::GetFileInformationByHandleEx(h, FileStreamInfo, buffer, sizeof buffer)) {
    return ::GetLastError() == ERROR_MORE_DATA;
  }
  auto* stream = reinterpret_cast<FILE_STREAM_INFO*>(buffer);
  return stream->NextEntryOffset != 0;
}

constexpr int replace_attempts = 20;
constexpr ACCESS_MASK temporary_access =
    GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | FILE_WRITE_ATTRIBUTES;

}  // namespace

ReplacedFile::Impl::Impl(std::string path, std::wstring wide, Replacements::Impl& run)
    : path(std::move(path)),
      wide(std::move(wide)),
      leaf(this->wide.substr(this->wide.find_last_of(L'\\') + 1)),
      run(&run) {}

ReplacedFile::Impl::~Impl() {
  if ((mode == Mode::NewFile || mode == Mode::Renaming) && output.is_open()) {
    delete_open(out());
  }
  release();
  output.discard();
}

HANDLE ReplacedFile::Impl::take_out() {
  return reinterpret_cast<HANDLE>(std::exchange(output.handle_, OutputFile::invalid_handle));
}

// Opens what the name names now, as open() describes; false where it is absent.
std::expected<bool, IoError> ReplacedFile::Impl::open_existing() {
  release();
  target.reset();
  seen = Seen();
  current.reset();
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
    return false;
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (Handle link = open_link(wide); link.valid()) return open_link_target(std::move(link));
  }
  // Opened as it is, to learn whether it can be written (read-only, a
  // directory, held by another program) and which file it is; with
  // DELETE access where it may be. Another run's rename holds the file
  // under the name for a moment, sharing nothing; a program that holds
  // it so for longer is reported.
  for (int attempt = 0;; ++attempt) {
    target.reset(::CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE, share_all, nullptr,
                               OPEN_EXISTING, output_attributes, nullptr));
    seen.deletable = target.valid();
    DWORD error = ::GetLastError();
    if (!seen.deletable && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)) {
      target.reset(::CreateFileW(wide.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                 output_attributes, nullptr));
    }
    if (target.valid() || ::GetLastError() != ERROR_SHARING_VIOLATION ||
        attempt == replace_attempts) {
      break;
    }
    ::Sleep(10);
  }
  if (!target.valid()) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return false;
    return std::unexpected(last_error());
  }
  seen.existed = true;
  // A device or pipe is never written into: it is replaced by a file.
  bool disk = ::GetFileType(target.get()) == FILE_TYPE_DISK;
  seen.found = disk ? Found::File : Found::Foreign;
  current = replaced_identity(path, target.get());
  seen.attributes = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
  return true;
}

// A link at the name is followed only where it is the runner's or the
// folder owner's, as the kernel's protected_symlinks rule has it;
// anyone else's is replaced, never written through.
std::expected<bool, IoError> ReplacedFile::Impl::open_link_target(Handle link) {
  auto rights = rights_of(link.get());
  auto folder_rights = rights_of(folder());
  bool trusted =
      rights && !rights->owner.empty() &&
      (rights->owner == runner_sid() || (folder_rights && rights->owner == folder_rights->owner));
  DWORD ignored = 0;
  seen.existed = attributes_following_links(wide, ignored) == 0;
  if (!trusted) {
    seen.found = Found::Foreign;
    target = std::move(link);
    seen.deletable = true;
    return true;
  }
  seen.found = Found::FollowedLink;
  // Written through, as it always was; what it leads to may be created.
  target.reset(::CreateFileW(wide.c_str(), GENERIC_WRITE, share_all, nullptr, output_disposition,
                             output_attributes, nullptr));
  if (!target.valid()) return std::unexpected(last_error());
  current = replaced_identity(path, target.get());
  return true;
}

// Whether the name still names the file open as `target`.
bool ReplacedFile::Impl::names_target() {
  Handle h = open_for_query(wide);
  if (!h.valid()) return false;
  auto now = replaced_identity(path, h.get());
  return !now || !current || *now == *current;
}

// Takes the lock of `target`, waiting for another run's as bounded, and
// follows the name where another run replaced the file meanwhile.
std::expected<ReplacedFile::Impl::Got, IoError> ReplacedFile::Impl::lock_target(Wait& wait) {
  for (;;) {
    // Read alone, the lock's holder keeps out no reader that shares
    // reading, as Excel does.
    Handle reader(::ReOpenFile(target.get(), GENERIC_READ, share_all, 0));
    if (reader.valid()) target = std::move(reader);
    LockTry got = lock.take(target.get());
    // No locks on this file system: written as if nobody else wrote.
    if (got == LockTry::Unsupported) return Got::Lock;
    if (got == LockTry::Taken) {
      if (names_target()) return Got::Lock;
      auto reopened = open_existing();
      if (!reopened) return std::unexpected(reopened.error());
      if (!*reopened) return Got::Absent;
      if (seen.found == Found::Foreign) return Got::Lock;
      continue;
    }
    if (!wait.pause()) return Got::Bound;
  }
}

RenameFacts ReplacedFile::Impl::facts(const FileSecurity& rights) const {
  RenameFacts facts;
  facts.link = seen.found == Found::FollowedLink;
  facts.deletable = seen.deletable;
  facts.disk_file = seen.found == Found::File && !(seen.attributes & FILE_ATTRIBUTE_DIRECTORY);
  if (!facts.disk_file) return facts;
  FILE_STANDARD_INFO standard{};
  if (::GetFileInformationByHandleEx(target.get(), FileStandardInfo, &standard, sizeof standard)) {
    facts.links = standard.NumberOfLinks;
  }
  security_facts(target.get(), rights, facts);
  facts.named_streams = has_named_streams(target.get());
  return facts;
}

// The temporary file, in a private folder made now: only the runner can
// open it, and nobody else opens it while it is written. False where the
// folder refuses it; a full disk fails.
std::expected<bool, IoError> ReplacedFile::Impl::make_temporary() {
  auto made = run->private_dir();
  if (!made) {
    if (disk_full(static_cast<DWORD>(made.error().code()))) return std::unexpected(made.error());
    return false;
  }
  FileSecurity rights = owner_only();
  if (on_temporary_rights) on_temporary_rights(rights);
  // Shared for deletion alone, which only the runner may do there.
  Handle h = open_in(*made, leaf + L".tmp", temporary_access, FILE_SHARE_DELETE, FILE_CREATE,
                     FILE_NON_DIRECTORY_FILE, &rights);
  if (!h.valid()) {
    DWORD error = ::GetLastError();
    if (disk_full(error)) return std::unexpected(IoError::os(static_cast<int>(error)));
    return false;
  }
  give_out(h.release());
  step("temporary made");
  return true;
}

// The rights a new file gets in the summary's folder.
FileSecurity ReplacedFile::Impl::new_file() const {
  auto folder_rights = rights_of(folder());
  if (!folder_rights) return owner_only();
  return new_file_rights(*folder_rights, runner_sid(), runner_group_sid(), default_dacl());
}

// A new file's rights narrowed to the exports' readers.
FileSecurity ReplacedFile::Impl::narrowed_new() const {
  return narrowed(new_file(), exports, runner_sid(), account_groups);
}

// Who holds the lock waited for: a run only where one of the runner's
// holds its private folder here.
ReplacedFile::Holder ReplacedFile::Impl::holder() const {
  return live_run_in(folder(), run->folder_path, run->private_folder.get()) ? Holder::Run
                                                                            : Holder::Program;
}

Wait ReplacedFile::Impl::waiting() {
  return Wait(
      [this] {
        if (on_wait) on_wait(holder());
      },
      run->waited_ms);
}

std::expected<ReplacedFile::Rights, IoError> ReplacedFile::Impl::begin(std::uint64_t size) {
  remove_own_leftovers();
  Wait wait = waiting();
  for (;;) {
    if (seen.found == Found::Absent) {
      auto made = make_temporary();
      if (!made) return std::unexpected(made.error());
      if (!*made) return in_place(size, Mode::InPlaceInstead, Rights::New);
      mode = Mode::NewFile;
      new_rights = narrowed_new();
      // Another run may have put its file there meanwhile.
      if (!present(wide)) return Rights::New;
      delete_open(out());
      output.discard();
      mode = Mode::Opened;
      auto opened = open_existing();
      if (!opened) return std::unexpected(opened.error());
      continue;
    }
    if (seen.found == Found::Foreign) return replace();
    auto got = lock_target(wait);
    if (!got) return std::unexpected(got.error());
    if (*got == Got::Absent) continue;
    if (seen.found == Found::Foreign) return replace();
    step("locked");
    remove_own_leftovers();
    auto old = rights_of(target.get());
    if (!old || !readers_within(*old, exports, runner_sid(), account_groups)) {
      // Replaced even after the bound: nothing is written into it.
      return replace();
    }
    auto old_rights = renamable(*old);
    // After the bound: another run's lock is kept to, in place; a lock of
    // anything else does not make the summary go in place.
    if (*got == Got::Bound && (!old_rights || holder() == Holder::Run)) {
      return in_place(size, Mode::InPlaceInstead, Rights::Kept);
    }
    if (!old_rights) return in_place(size, Mode::InPlace, Rights::Kept);
    if (auto begun = begin_renaming(size, std::move(*old_rights)); !begun) {
      return std::unexpected(begun.error());
    }
    return Rights::Kept;
  }
}

// What is at the name may not stay: a new file of narrowed rights takes
// its place, where the folder lets the run remove it.
std::expected<ReplacedFile::Rights, IoError> ReplacedFile::Impl::replace() {
  if (!seen.deletable) return refuse();
  auto made = make_temporary();
  if (!made) return std::unexpected(made.error());
  if (!*made) return refuse();
  mode = Mode::Renaming;
  new_rights = narrowed_new();
  return Rights::Replaced;
}

ReplacedFile::Rights ReplacedFile::Impl::refuse() {
  release();
  target.reset();
  mode = Mode::Refused;
  return Rights::Refused;
}

std::expected<ReplacedFile::Rights, IoError> ReplacedFile::Impl::in_place(std::uint64_t size,
                                                                          Mode how, Rights rights) {
  if (auto begun = begin_in_place(size, how); !begun) return std::unexpected(begun.error());
  return rights;
}

// The rights the old file keeps where a rename over it keeps everything
// writing in place keeps; none where it does not.
std::optional<FileSecurity> ReplacedFile::Impl::renamable(const FileSecurity& rights) const {
  if (!may_rename(facts(rights))) return std::nullopt;
  if (!SecurityDescriptor(rights).get()) return std::nullopt;
  return rights;
}

// The temporary and backup files beside this name, which no run makes
// any more: removed where no run holds them, else named.
void ReplacedFile::Impl::remove_own_leftovers() {
  for (const char* tail : {".tmp", ".old.tmp"}) {
    std::string shown = path + tail;
    if (!remove_leftover(wide + to_wide(tail)) &&
        std::find(leftovers.begin(), leftovers.end(), shown) == leftovers.end()) {
      leftovers.push_back(shown);
    }
  }
}

// A temporary file that takes the place of `target` at the commit, with
// `rights` then.
std::expected<void, IoError> ReplacedFile::Impl::begin_renaming(std::uint64_t size,
                                                                FileSecurity rights) {
  auto made = make_temporary();
  if (!made) return std::unexpected(made.error());
  if (!*made) return begin_in_place(size, Mode::InPlaceInstead);
  mode = Mode::Renaming;
  new_rights = std::move(rights);
  return {};
}

// Writes over the file itself from its start, with room for `size` bytes
// reserved first; commit() cuts it to the length written.
std::expected<void, IoError> ReplacedFile::Impl::begin_in_place(std::uint64_t size, Mode how) {
  Handle writer;
  if (target.valid()) {
    writer.reset(::ReOpenFile(target.get(), GENERIC_WRITE, share_all, 0));
  } else {
    writer.reset(::CreateFileW(wide.c_str(), GENERIC_WRITE, share_all, nullptr, output_disposition,
                               output_attributes, nullptr));
  }
  if (!writer.valid()) return std::unexpected(last_error());
  if (!target.valid()) {
    target.reset(::ReOpenFile(writer.get(), GENERIC_READ, share_all, 0));
    lock.reset();
    if (target.valid()) lock.take(target.get());
  }
  if (::GetFileType(writer.get()) == FILE_TYPE_DISK) {
    if (auto room = reserve(writer.get(), size); !room) return room;
  }
  current = replaced_identity(path, writer.get());
  give_out(writer.release());
  mode = how;
  return {};
}

ReplacedFile::ReplacedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReplacedFile::ReplacedFile(ReplacedFile&&) noexcept = default;
ReplacedFile::~ReplacedFile() = default;

std::expected<ReplacedFile, IoError> ReplacedFile::open(const std::string& path,
                                                        Replacements& run) {
  auto wide = wide_path(path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  if (!run.impl().dir.valid()) return std::unexpected(IoError::os(ERROR_PATH_NOT_FOUND));
  auto impl = std::make_unique<Impl>(path, std::move(*wide), run.impl());
  auto opened = impl->open_existing();
  if (!opened) return std::unexpected(std::move(opened.error()));
  return ReplacedFile(std::move(impl));
}

std::expected<ReplacedFile, IoError> ReplacedFile::open(const std::string& path) {
  std::size_t cut = path.find_last_of("/\\");
  auto own = std::make_unique<Replacements>(cut == std::string::npos ? "." : path.substr(0, cut));
  auto file = open(path, *own);
  if (file) file->impl_->own_run = std::move(own);
  return file;
}

const std::optional<FileId>& ReplacedFile::current() const { return impl_->current; }
bool ReplacedFile::existed() const { return impl_->seen.existed; }
bool ReplacedFile::replaces() const {
  return impl_->mode == Impl::Mode::NewFile || impl_->mode == Impl::Mode::Renaming;
}
bool ReplacedFile::in_place_instead() const { return impl_->mode == Impl::Mode::InPlaceInstead; }
OutputFile& ReplacedFile::output() { return impl_->output; }
ReplacedFile::Rights ReplacedFile::rights() const { return impl_->rights; }
std::expected<ReplacedFile::Rights, IoError> ReplacedFile::begin(
    std::uint64_t size, std::span<const Readers> exports,
    const std::function<void(Holder)>& on_wait) {
  impl_->on_wait = on_wait;
  impl_->exports.clear();
  for (const Readers& readers : exports) {
    impl_->exports.push_back(security_from_form(readers.form()));
  }
  auto begun = impl_->begin(size);
  if (begun) impl_->rights = *begun;
  return begun;
}
const std::vector<std::string>& ReplacedFile::leftovers() const { return impl_->leftovers; }
std::expected<std::optional<FileId>, IoError> ReplacedFile::commit() { return impl_->commit(); }

}  // namespace converter::sys

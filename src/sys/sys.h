// The platform layer: everything the converter needs of the operating system.
// sys_posix.cpp and sys_win32.cpp implement it; exactly one is compiled.
// Nothing above this header knows which platform it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace converter::sys {

// Categories of I/O errors; their names appear in the diagnostic form.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

std::string_view kind_name(ErrorKind kind);

// The error value of a file or console operation: either an operating-system
// error code, or a kind with a message of its own.
class IoError {
 public:
  static IoError os(int code);
  static IoError custom(ErrorKind kind, std::string message);
  // Text that is not valid UTF-8.
  static IoError invalid_utf8();
  // A write that took no byte at all.
  static IoError write_zero();

  bool is_os() const { return is_os_; }
  int code() const { return code_; }
  ErrorKind kind() const { return kind_; }
  // For an OS error the system's text for the code, trailing white space removed.
  const std::string& message() const { return message_; }

  // "Permission denied (os error 13)", or the own message alone.
  std::string display() const;
  // `Os { code: 13, kind: PermissionDenied, message: "Permission denied" }` or
  // `Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }`.
  std::string diagnostic() const;

 private:
  IoError(bool is_os, int code, ErrorKind kind, std::string message)
      : is_os_(is_os), code_(code), kind_(kind), message_(std::move(message)) {}
  bool is_os_;
  int code_;
  ErrorKind kind_;
  std::string message_;
};

// Per platform: the category of an OS error code and the system's text for it.
ErrorKind os_error_kind(int code);
std::string os_error_message(int code);

// Writes `text` as a debug string literal: quoted, with \0 \" \\ \t \r \n, and
// \u{hex} for every other character that is not printable (controls, format
// characters, separators other than the space, private use, unassigned) and
// for every combining mark. A byte that is not part of well-formed UTF-8
// becomes \u{fffd}.
void append_escaped(std::string& out, std::string_view text);

// `text` with every character that has no visible form (the categories Cc,
// Cf, Zl, Zp, and Zs other than the space: a byte-order mark, a
// right-to-left override, a no-break space) written as <U+XXXX>, upper-case
// hex of at least four digits. A byte that is not part of well-formed UTF-8
// becomes U+FFFD.
std::string visible(std::string_view text);

// Memory for large buffers, in whole pages and on huge pages where the system
// offers them, so that filling it costs few page faults. Not zero-filled.
// Exhausted memory ends the process through the new-handler.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t capacity);
  PageBuffer(PageBuffer&& other) noexcept
      : data_(other.data_), capacity_(other.capacity_), released_(other.released_) {
    other.data_ = nullptr;
    other.capacity_ = 0;
    other.released_ = 0;
  }
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    PageBuffer old(std::move(*this));
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(released_, other.released_);
    return *this;
  }
  ~PageBuffer();

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Keeps the first `size` bytes where they are and gives the whole pages
  // after them back to the system; the capacity becomes `size` rounded up
  // to pages.
  void shrink(std::size_t size);
  // Gives the whole pages within [offset, offset + size) back to the system;
  // their bytes must not be touched again.
  void release(std::size_t offset, std::size_t size);
  // Makes room for at least `capacity` bytes, keeping the bytes held; the
  // buffer may move. Not after `release`: Windows copies the bytes over.
  void grow(std::size_t capacity);
  // Gives back the whole pages among the first `size` bytes that an earlier
  // call has not given back, a huge page at a time where the buffer lies on
  // huge pages, so that none is split; those bytes must not be touched again.
  void release_front(std::size_t size);

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t released_ = 0;  // by release_front
};

// A directory the walk holds open; each platform defines it.
struct OpenDir;

// A file to open: its path, and where the walk has the directory that holds
// it open, that directory and the file's name in it. Opening through the
// directory works whatever the length of the whole path and spares the
// system a lookup of every component (on Windows, the directory's full path
// and the name as listed are joined: every name reaches the system exactly).
// Without a directory, `path` is used. A plain path converts to one.
struct FileRef {
  FileRef(std::string path) : path(std::move(path)) {}
  FileRef(const char* path) : path(path) {}
  FileRef(std::string path, std::shared_ptr<const OpenDir> dir, std::string name)
      : path(std::move(path)), dir(std::move(dir)), name(std::move(name)) {}

  std::string path;
  std::shared_ptr<const OpenDir> dir;
  std::string name;
};

// Who may read a file, as the platform tells it, in a form of its own: on
// POSIX the owner, the owning group, the permission bits and the access
// ACL; on Windows the owner and the DACL. Equal forms are the same readers,
// so a group keeps each distinct one of its exports once. An empty form is
// not known: it bounds a summary to the user running alone.
class Readers {
 public:
  Readers() = default;
  explicit Readers(std::string form) : form_(std::move(form)) {}
  bool known() const { return !form_.empty(); }
  const std::string& form() const { return form_; }
  bool operator==(const Readers&) const = default;

 private:
  std::string form_;
};

// Opens `file` read-only (others may go on reading, writing and deleting it)
// and reads it whole into `buffer`, up to its end even when it changes size
// meanwhile. Only what is a regular file when it is opened is read, so that
// a name swapped after the listing cannot make the run hang or read from
// elsewhere: a link is not followed but fails (POSIX: ELOOP; Windows: 1921),
// and a FIFO, device or directory fails as well (POSIX: EINVAL, "Invalid
// argument", a directory EISDIR; Windows: 87, a directory 5). The size the system reports only ends the reading when
// the bytes read reach it; otherwise reading goes on until a read gives
// nothing, as file systems that report 0 (procfs) or read short demand.
// The buffer is replaced by a larger one when needed and keeps at least
// `read_spare` bytes beyond the text; one sized here for the file's
// length is not replaced unless the file grows. The text lives in `buffer`.
// It is read `read_piece` bytes at a time; after each read, `on_read` (when
// given) sees the text read so far where it stands in `buffer`, so that a
// large file can be worked through while the piece just read is still in the
// processor's cache. Bytes it has seen may be changed by it; they are kept
// when the buffer is replaced. Where `readers` is given, it is set to who may
// read the file, taken from the open file.
std::expected<std::string_view, IoError> read_file(
    const FileRef& file, PageBuffer& buffer,
    const std::function<void(std::string_view)>& on_read = {}, Readers* readers = nullptr);
inline constexpr std::size_t read_spare = 2;
inline constexpr std::size_t read_piece = 1 << 20;

// Opens `file` as read_file does and reads no more than its first `most`
// bytes, once: for telling from its start what a file that is not read
// whole may be.
std::expected<std::string, IoError> read_start(const FileRef& file, std::size_t most);

// Which file an open file is: device and inode on POSIX; on Windows the
// volume serial number and the 128-bit file id (FILE_ID_INFO), or the 64-bit
// file index where the volume gives no 128-bit one. Where the system gives
// none, or gives 0, a file has no FileId: it is unknown.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  auto operator<=>(const FileId&) const = default;
};

// Faults the tests inject into the platform layer, to show what file systems
// do that a local disk does not. Not for the converter itself.
namespace fault {
// When set: every read of read_file gives at most this many bytes, and the
// file's size reads as 0, as on procfs, sysfs and some network file systems.
inline std::optional<std::size_t> short_reads;
// When set: the next OutputFile::close fails with this error after closing.
inline std::optional<IoError> failing_close;
// When set: the next rename of a ReplacedFile::commit fails with this error
// instead of renaming. On Windows 1177 (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
// fails the second of the commit's two renames, after the old file went
// aside; any other code fails the first and changes nothing.
inline std::optional<IoError> failing_rename;
// When set: the identity that ReplacedFile gives for the file a path names,
// in place of the system's (none: unknown).
inline std::function<std::optional<FileId>(const std::string& path)> file_ids;
// When set: called in place of each pause of a replacement waiting for a
// lock, with its length in milliseconds.
inline std::function<void(int ms)> pause;
// When set: called after a replacement's temporary file is closed and
// before it is renamed, while the lock is held.
inline std::function<void()> before_rename;
// When set: the next reservation of room for writing in place fails with
// this error instead.
inline std::optional<IoError> failing_reserve;
// When set: the next write of a copy in place, after a refused rename,
// fails with this error after writing the first half of the content.
inline std::optional<IoError> failing_copy;
// The injected failure, taken once; used by the platforms.
inline std::optional<IoError> take(std::optional<IoError>& injected) {
  std::optional<IoError> taken = std::move(injected);
  injected.reset();
  return taken;
}
}  // namespace fault

// The most pieces one system write of OutputFile::write_all takes.
inline constexpr std::size_t max_write_pieces = 1024;

// A file opened for writing; closed when destroyed.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) {
    other.handle_ = invalid_handle;
  }
  OutputFile& operator=(OutputFile&& other) noexcept {
    OutputFile old(std::move(*this));
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~OutputFile();

  // Creates `path`, or cuts an existing regular file to length 0, for
  // writing only. Other processes may read, write and delete it meanwhile.
  // What is at the name is looked at on the open file before it is cut: a
  // link is followed only where it belongs to the user running or to the
  // folder's owner (the rule of Linux's protected_symlinks; on Windows a
  // reparse point likewise), else fails (POSIX: ELOOP); a FIFO or socket,
  // and a device but where the user's own link leads to it (/dev/null), is
  // never written and never waited for, but fails (POSIX: EINVAL).
  static std::expected<OutputFile, IoError> create(const std::string& path);
  // Takes over a descriptor (a handle on Windows) already open for writing,
  // whatever it leads to: a pipe in a test of the writes, which create()
  // no longer opens.
  static OutputFile adopt(std::intptr_t handle) { return OutputFile(handle); }

  // All of `bytes`, in as many system writes as it takes; an interrupted write
  // is retried, a write that takes nothing is WriteZero.
  std::expected<void, IoError> write_all(std::string_view bytes);
  // All of `pieces`, one after the other, as if joined: gathered into system
  // writes of up to `max_write_pieces` pieces each, with the same rules.
  std::expected<void, IoError> write_all(std::span<const std::string_view> pieces);
  // Closes the file. File systems on the network report delayed write errors
  // only here (on Windows after a flush that remote volumes get), so a
  // failure means the content may not have arrived.
  std::expected<void, IoError> close();
  bool is_open() const { return handle_ != invalid_handle; }

 private:
  friend class ReplacedFile;
  static constexpr std::intptr_t invalid_handle = -1;
  // Closes without a word, where nothing written depends on it.
  void discard();
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = invalid_handle;
};

// A file whose content is replaced whole (replace_posix.cpp, replace_win32.cpp).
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
// Windows owner, DACL, SACL, streams, its only link, see replace_win32.cpp;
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
// anything changes until the file is final. A run that finds it held waits,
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
// destroyed, and the whole run's budget of waiting for locks.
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

// A key under which the file system takes two names for one: the name
// itself on POSIX, its upper case on Windows, which compares names without
// regard to case.
std::string name_key(std::string_view name);

// Whether a metadata query for `path`, following links, succeeds.
bool exists(const std::string& path);

// Makes sure `path` is a directory, creating it and missing parents.
std::expected<void, IoError> create_dir_all(const std::string& path);

// One item of a directory walk.
struct WalkEntry {
  enum class Type { Directory, File, Symlink, Other, Error };
  Type type;
  std::string path;  // "./sub/a.txt" ("." + separator + components)
  std::string name;  // last component, UTF-8
  std::size_t depth;
  // The directory that holds the entry, open, and the entry's name in it as
  // the system spells it. An entry keeps its directory open until the next
  // call of Walker::next overwrites it, or as long as a copy of it lives.
  std::shared_ptr<const OpenDir> dir;
  std::string path_name;
  // For an Error item: why the directory at `path` (the root: why the root)
  // could not be listed, or why its listing broke off.
  std::optional<IoError> error;

  FileRef file() const { return FileRef(path, dir, path_name); }
};

// Depth-first walk of a tree, never following links: the root first, then each
// directory followed by its contents, in the order the system lists them.
// A root that cannot be examined, a directory that cannot be listed and a
// listing that breaks off give an Error item where the walk meets them: for
// a directory after its entry (and after the entries listed before a break),
// in place of the rest of its contents.
// Depth and path length are unlimited: every directory is opened through its
// parent. At most `max_open` directories are held open: the rest of the
// oldest one's listing is read into memory and it is closed, to be opened
// again when the walk comes back up to it.
class Walker {
 public:
  explicit Walker(std::string root, std::size_t max_open = 10);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The next item, or false when the walk is over.
  bool next(WalkEntry& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A thread of the process. Destroying or replacing one that was not joined
// waits for its end first.
class Thread {
 public:
  Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  // Runs `body` on a new thread, or gives the system's error when it cannot
  // start one.
  static std::expected<Thread, IoError> start(std::function<void()> body);
  // Waits for the thread's end; does nothing when there is no thread.
  void join();
  bool joinable() const { return state_ != nullptr; }

  struct State;

 private:
  explicit Thread(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct LocalTime {
  int year, month, day, hour, minute, second;
};
LocalTime local_time_now();

enum class Stream { Out, Err };

// Called once at the start of the process, before any file is opened:
// standard streams that are not open become sinks, a vanished pipe reader
// does not kill the process, and standard output passes bytes unchanged.
// Fails when closed standard output or error cannot be given the null
// device: the next file opened would take its number, and text meant for the
// console would land in a summary file or log.txt. Standard input is never
// read, so it is left closed when the null device is missing.
std::expected<void, IoError> init_process();

// Writes one piece of text to standard output or standard error, in full.
// A stream that is not open at all swallows the text without error.
std::expected<void, IoError> write_stream(Stream stream, std::string_view text);

}  // namespace converter::sys

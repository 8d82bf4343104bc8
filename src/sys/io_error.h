// The error value of every file and console operation, and its categories.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace converter::sys {

// Categories of I/O errors; their names appear in the diagnostic form. Each
// with the POSIX errno values and the Windows error codes (system and
// Winsock) that are of it; an OS code in none is Uncategorized. The list
// makes the enum, kind_name() and both platforms' os_error_kind().
#define CONVERTER_ERROR_KINDS(KIND) \
  KIND(NotFound, (ENOENT), (2, 3, 15, 53, 67))                                                     \
  KIND(PermissionDenied, (EPERM, EACCES), (5, 10013))                                              \
  KIND(ConnectionRefused, (ECONNREFUSED), (10061))                                                 \
  KIND(ConnectionReset, (ECONNRESET), (10054))                                                     \
  KIND(HostUnreachable, (EHOSTUNREACH), (1232, 10065))                                             \
  KIND(NetworkUnreachable, (ENETUNREACH), (1231, 10051))                                           \
  KIND(ConnectionAborted, (ECONNABORTED), (10053))                                                 \
  KIND(NotConnected, (ENOTCONN), (10057))                                                          \
  KIND(AddrInUse, (EADDRINUSE), (10048))                                                           \
  KIND(AddrNotAvailable, (EADDRNOTAVAIL), (10049))                                                 \
  KIND(NetworkDown, (ENETDOWN), (10050))                                                           \
  KIND(BrokenPipe, (EPIPE), (109, 232))                                                            \
  KIND(AlreadyExists, (EEXIST), (80, 183))                                                         \
  KIND(WouldBlock, (EAGAIN), (10035))                                                              \
  KIND(NotADirectory, (ENOTDIR), (267))                                                            \
  KIND(IsADirectory, (EISDIR), (336))                                                              \
  KIND(DirectoryNotEmpty, (ENOTEMPTY), (145))                                                      \
  KIND(ReadOnlyFilesystem, (EROFS), (19))                                                          \
  KIND(FilesystemLoop, (ELOOP), (1921))                                                            \
  KIND(StaleNetworkFileHandle, (ESTALE), ())                                                       \
  KIND(InvalidInput, (EINVAL), (87, 10022))                                                        \
  KIND(InvalidData, (), ())                                                                        \
  KIND(TimedOut, (ETIMEDOUT), (121, 258, 594, 995, 1053, 1121, 1460, 5910, 7012, 7040,             \
                               8014, 8226, 9705, 13805, 15402, 15403, 10060))                      \
  KIND(WriteZero, (), ())                                                                          \
  KIND(StorageFull, (ENOSPC), (39, 112))                                                           \
  KIND(NotSeekable, (ESPIPE), (132))                                                               \
  KIND(QuotaExceeded, (EDQUOT), (1295, 10069))                                                     \
  KIND(FileTooLarge, (EFBIG), (223))                                                               \
  KIND(ResourceBusy, (EBUSY), (170))                                                               \
  KIND(ExecutableFileBusy, (ETXTBSY), ())                                                          \
  KIND(Deadlock, (EDEADLK), (1131))                                                                \
  KIND(CrossesDevices, (EXDEV), (17))                                                              \
  KIND(TooManyLinks, (EMLINK), (1142))                                                             \
  KIND(InvalidFilename, (ENAMETOOLONG), (123, 161, 206))                                           \
  KIND(ArgumentListTooLong, (E2BIG), ())                                                           \
  KIND(Interrupted, (EINTR), ())                                                                   \
  KIND(Unsupported, (ENOSYS, EOPNOTSUPP), (120))                                                   \
  KIND(OutOfMemory, (ENOMEM), (8, 14))                                                             \
  KIND(InProgress, (EINPROGRESS), ())                                                              \
  KIND(Other, (), ())                                                                              \
  KIND(Uncategorized, (), ())

enum class ErrorKind {
#define CONVERTER_ERROR_KIND(kind, posix, windows) kind,
  CONVERTER_ERROR_KINDS(CONVERTER_ERROR_KIND)
#undef CONVERTER_ERROR_KIND
};

std::string_view kind_name(ErrorKind kind);

// For the platforms' os_error_kind(): whether `code` is among a column of
// the list, written as CONVERTER_ERROR_CODES column.
#define CONVERTER_ERROR_CODES(...) std::initializer_list<int>{__VA_ARGS__}
// Each platform's os_error_kind(int code) is CONVERTER_ERROR_KINDS of the
// one of these that picks its column, then Uncategorized.
#define CONVERTER_KIND_OF_POSIX(kind, posix, windows) \
  if (is_one_of(code, CONVERTER_ERROR_CODES posix)) return ErrorKind::kind;
#define CONVERTER_KIND_OF_WINDOWS(kind, posix, windows) \
  if (is_one_of(code, CONVERTER_ERROR_CODES windows)) return ErrorKind::kind;
inline bool is_one_of(int code, std::initializer_list<int> codes) {
  for (int c : codes)
    if (c == code) return true;
  return false;
}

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

}  // namespace converter::sys

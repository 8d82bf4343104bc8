// The platform-independent half of IoError: its texts.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "sys/sys.h"
#include "util/utf8.h"

namespace converter::sys {
namespace {

struct CodePointRange {
  char32_t first, last;
};

#include "sys/unicode_tables.inc"

// Not printable, or a mark that would join the character before it (and then
// the closing quote), so that what the message holds is visible in the log.
template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t c) {
  auto after = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                [](char32_t x, const CodePointRange& r) { return x < r.first; });
  return after != std::begin(ranges) && c <= std::prev(after)->last;
}

bool escaped(char32_t c) { return in_ranges(escaped_ranges, c); }

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::HostUnreachable: return "HostUnreachable";
    case ErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case ErrorKind::ConnectionAborted: return "ConnectionAborted";
    case ErrorKind::NotConnected: return "NotConnected";
    case ErrorKind::AddrInUse: return "AddrInUse";
    case ErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case ErrorKind::NetworkDown: return "NetworkDown";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::NotADirectory: return "NotADirectory";
    case ErrorKind::IsADirectory: return "IsADirectory";
    case ErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case ErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case ErrorKind::FilesystemLoop: return "FilesystemLoop";
    case ErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::StorageFull: return "StorageFull";
    case ErrorKind::NotSeekable: return "NotSeekable";
    case ErrorKind::QuotaExceeded: return "QuotaExceeded";
    case ErrorKind::FileTooLarge: return "FileTooLarge";
    case ErrorKind::ResourceBusy: return "ResourceBusy";
    case ErrorKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case ErrorKind::Deadlock: return "Deadlock";
    case ErrorKind::CrossesDevices: return "CrossesDevices";
    case ErrorKind::TooManyLinks: return "TooManyLinks";
    case ErrorKind::InvalidFilename: return "InvalidFilename";
    case ErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::InProgress: return "InProgress";
    case ErrorKind::Other: return "Other";
    case ErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Uncategorized";
}

IoError IoError::os(int code) {
  return IoError(true, code, os_error_kind(code), os_error_message(code));
}

IoError IoError::custom(ErrorKind kind, std::string message) {
  return IoError(false, 0, kind, std::move(message));
}

IoError IoError::invalid_utf8() {
  return custom(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
}

IoError IoError::write_zero() { return custom(ErrorKind::WriteZero, "failed to write whole buffer"); }

std::string IoError::display() const {
  if (!is_os_) return message_;
  return fmt::format("{} (os error {})", message_, code_);
}

std::string IoError::diagnostic() const {
  std::string out;
  if (is_os_) {
    out = fmt::format("Os {{ code: {}, kind: {}, message: ", code_, kind_name(kind_));
  } else {
    out = fmt::format("Error {{ kind: {}, message: ", kind_name(kind_));
  }
  append_escaped(out, message_);
  out += " }";
  return out;
}

void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t length = utf8::decode(text.substr(i), c);
    if (length == 0) {
      // A byte that starts no well-formed sequence; the log stays UTF-8.
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text, i, length);
        }
    }
    i += length;
  }
  out += '"';
}

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t length = utf8::decode(text.substr(i), c);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    } else if (in_ranges(invisible_ranges, c)) {
      out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c));
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace converter::sys

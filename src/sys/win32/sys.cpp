// The platform layer on Windows. Paths above this layer are UTF-8; names the
// system lists may hold unpaired UTF-16 surrogates, so walked paths are WTF-8
// and every path is decoded as WTF-8 on its way back to the system.
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/listing.h"
#include "sys/output_file.h"
#include "sys/page_buffer.h"
#include "sys/process.h"
#include "sys/readers.h"
#include "sys/testing/fault.h"
#include "sys/thread.h"
#include "sys/walk.h"
#include "sys/win32/security.h"
#include "sys/win32/win32.h"
#include "util/utf8.h"

namespace converter::sys {

ErrorKind os_error_kind(int code) {
#define CONVERTER_ERROR_KIND(kind, posix, windows) \
  if (is_one_of(code, CONVERTER_ERROR_CODES windows)) return ErrorKind::kind;
  CONVERTER_ERROR_KINDS(CONVERTER_ERROR_KIND)
#undef CONVERTER_ERROR_KIND
  return ErrorKind::Uncategorized;
}

namespace win32 {

bool is_high_surrogate(wchar_t c) { return c >= 0xd800 && c <= 0xdbff; }
bool is_low_surrogate(wchar_t c) { return c >= 0xdc00 && c <= 0xdfff; }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// UTF-16 to WTF-8 (an unpaired surrogate in its 3-byte form), or with
// `lossy` to UTF-8 with U+FFFD for each unpaired surrogate.
std::string from_wide(std::wstring_view text, bool lossy) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (is_high_surrogate(c) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      append_utf8(out, 0x10000 + ((char32_t(c) - 0xd800) << 10) + (char32_t(text[i + 1]) - 0xdc00));
      ++i;
    } else if ((is_high_surrogate(c) || is_low_surrogate(c)) && lossy) {
      append_utf8(out, 0xfffd);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

// WTF-8 (which includes UTF-8) to UTF-16; anything ill-formed becomes U+FFFD.
std::wstring to_wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xc0) == 0x80; };
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    char32_t cp = 0xfffd;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xc2 && c <= 0xdf && cont(i + 1)) {
      cp = (char32_t(c & 0x1f) << 6) | (p[i + 1] & 0x3f);
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef && cont(i + 1) && cont(i + 2) &&
               (c != 0xe0 || p[i + 1] >= 0xa0)) {
      cp = (char32_t(c & 0x0f) << 12) | (char32_t(p[i + 1] & 0x3f) << 6) | (p[i + 2] & 0x3f);
      len = 3;
    } else if (c >= 0xf0 && c <= 0xf4 && cont(i + 1) && cont(i + 2) && cont(i + 3) &&
               (c != 0xf0 || p[i + 1] >= 0x90) && (c != 0xf4 || p[i + 1] <= 0x8f)) {
      cp = (char32_t(c & 0x07) << 18) | (char32_t(p[i + 1] & 0x3f) << 12) |
           (char32_t(p[i + 2] & 0x3f) << 6) | (p[i + 3] & 0x3f);
      len = 4;
    }
    if (cp >= 0x10000) {
      out += static_cast<wchar_t>(0xd800 + ((cp - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      out += static_cast<wchar_t>(cp);
    }
    i += len;
  }
  return out;
}

IoError last_error() { return IoError::os(static_cast<int>(::GetLastError())); }

bool is_verbatim(std::wstring_view path) {
  return path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\");
}

}  // namespace win32

namespace win32 {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool has_drive(std::wstring_view path) {
  return path.size() >= 2 && path[1] == L':' &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

// An absolute path split into its root in the verbatim form, ending in a
// separator (\\?\C:\, \\?\UNC\server\share\), and the names after it.
struct Rooted {
  std::wstring root;
  std::wstring_view rest;
};

// The end of the component that starts at `from`.
std::size_t component_end(std::wstring_view path, std::size_t from) {
  while (from < path.size() && !is_separator(path[from])) ++from;
  return from;
}

// The rest of `path` after the separator at `end`, if there is one.
std::wstring_view after(std::wstring_view path, std::size_t end) {
  return end < path.size() ? path.substr(end + 1) : std::wstring_view();
}

std::optional<Rooted> split_absolute(std::wstring_view path) {
  if (is_verbatim(path)) {
    // The root is the first component after the prefix, or UNC\server\share.
    std::size_t end = component_end(path, 4);
    if (path.substr(4, end - 4) == L"UNC") {
      for (int i = 0; i < 2 && end < path.size(); ++i) end = component_end(path, end + 1);
    }
    return Rooted{std::wstring(path.substr(0, end)) + L'\\', after(path, end)};
  }
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    std::wstring root = L"\\\\?\\UNC";
    std::size_t end = 1;
    for (int i = 0; i < 2 && end < path.size(); ++i) {
      std::size_t start = end + 1;
      end = component_end(path, start);
      root += L'\\';
      root += path.substr(start, end - start);
    }
    return Rooted{root + L'\\', after(path, end)};
  }
  if (has_drive(path) && path.size() >= 3 && is_separator(path[2])) {
    return Rooted{L"\\\\?\\" + std::wstring(path.substr(0, 2)) + L'\\', path.substr(3)};
  }
  return std::nullopt;
}

// Adds the names of `rest` to `names` as the system resolves a path.
void add_names(std::vector<std::wstring_view>& names, std::wstring_view rest) {
  for (std::size_t i = 0; i <= rest.size();) {
    std::size_t end = component_end(rest, i);
    std::wstring_view name = rest.substr(i, end - i);
    if (name == L"..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != L".") {
      names.push_back(name);
    }
    i = end + 1;
  }
}

// The full path of `path` as GetFullPathNameW resolves it: only ever given
// "." or a drive ("C:"), which are not names and lose nothing to it.
std::expected<std::wstring, IoError> full_path(const wchar_t* path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD got = ::GetFullPathNameW(path, static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (got == 0) return std::unexpected(last_error());
    if (got < full.size()) {
      full.resize(got);
      return full;
    }
    // `got` is the size needed, terminator included.
    full.resize(got);
  }
}

}  // namespace

std::wstring system_path(std::wstring_view path, std::wstring_view folder) {
  if (is_verbatim(path)) return std::wstring(path);
  std::vector<std::wstring_view> names;
  std::wstring root;
  if (auto absolute = split_absolute(path)) {
    root = std::move(absolute->root);
    add_names(names, absolute->rest);
  } else {
    if (auto base = split_absolute(folder)) {
      root = std::move(base->root);
      if (path.empty() || !is_separator(path[0])) add_names(names, base->rest);
    }
    if (has_drive(path)) path.remove_prefix(2);
    add_names(names, path);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) root += L'\\';
    root += names[i];
  }
  return root;
}

std::wstring without_verbatim_prefix(std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + std::wstring(path.substr(8));
  if (path.size() >= 6 && path.starts_with(L"\\\\?\\") && path[5] == L':') {
    return std::wstring(path.substr(4));
  }
  return std::wstring(path);
}

std::vector<std::wstring> folder_chain(std::wstring_view path, bool& reaches_root) {
  // The root's length: "C:\" or "\\server\share"; 0 for what is neither.
  std::size_t root = 0;
  if (path.size() >= 3 && path[1] == L':' && is_separator(path[2])) {
    root = 3;
  } else if (path.size() > 2 && is_separator(path[0]) && is_separator(path[1]) &&
             path[2] != L'?' && path[2] != L'.') {
    std::size_t server_end = component_end(path, 2);
    if (server_end < path.size() && server_end > 2) {
      root = component_end(path, server_end + 1);
      if (root == server_end + 1) root = 0;
    }
  }
  reaches_root = root != 0;
  if (!reaches_root) return {std::wstring(path)};
  std::vector<std::wstring> chain;
  std::wstring_view at = path;
  while (true) {
    while (at.size() > root && is_separator(at.back())) at.remove_suffix(1);
    chain.emplace_back(at);
    if (at.size() <= root) break;
    std::size_t cut = at.find_last_of(L"\\/");
    at = at.substr(0, std::max(cut, root));
  }
  return chain;
}

std::wstring child_path(std::wstring_view dir, std::wstring_view name) {
  std::wstring path(dir);
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  path += name;
  return path;
}

// Relative paths are resolved against the working folder as it is at each
// call, as the system itself would: the program never changes it, and the
// walk resolves its root once and builds every path below it from there.
std::expected<std::wstring, IoError> wide_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(
        IoError::custom(ErrorKind::InvalidInput, "strings passed to WinAPI cannot contain NULs"));
  }
  std::wstring wide = to_wide(path);
  // An empty path names nothing; the system says so.
  if (wide.empty()) return wide;
  if (is_verbatim(wide) || split_absolute(wide)) return system_path(wide, {});
  // C:name is relative to the working folder of drive C:, which need not be ours.
  std::wstring drive = has_drive(wide) ? wide.substr(0, 2) : L".";
  auto folder = full_path(drive.c_str());
  if (!folder) return std::unexpected(std::move(folder.error()));
  return system_path(wide, *folder);
}

}  // namespace win32

using namespace win32;

namespace win32 {

// The largest piece handed to one ReadFile or WriteFile call.
constexpr std::size_t max_io = 0xffffffffu;

std::expected<void, IoError> write_handle(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD piece = static_cast<DWORD>(std::min(bytes.size(), max_io));
    if (!::WriteFile(h, bytes.data(), piece, &n, nullptr)) return std::unexpected(last_error());
    if (n == 0) {
      return std::unexpected(IoError::write_zero());
    }
    bytes.remove_prefix(n);
  }
  return {};
}

Handle open_for_query(const std::wstring& path) {
  return Handle(::CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The attributes of what `path` names, links followed; 0 or the error code.
DWORD attributes_following_links(const std::wstring& path, DWORD& attributes) {
  Handle h = open_for_query(path);
  if (h.get() != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h.get(), &info)) return ::GetLastError();
    attributes = info.dwFileAttributes;
    return 0;
  }
  DWORD error = ::GetLastError();
  if (error != ERROR_SHARING_VIOLATION) return error;
  // A few system files (the paging file) cannot be opened even without access;
  // their directory entry still tells what they are, unless it is a link.
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return error;
  ::FindClose(find);
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      IsReparseTagNameSurrogate(data.dwReserved0)) {
    return error;
  }
  attributes = data.dwFileAttributes;
  return 0;
}

bool is_directory(const std::wstring& path) {
  DWORD attributes = 0;
  return attributes_following_links(path, attributes) == 0 &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_white_space(wchar_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

bool valid_utf16(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_high_surrogate(text[i])) {
      if (i + 1 >= text.size() || !is_low_surrogate(text[i + 1])) return false;
      ++i;
    } else if (is_low_surrogate(text[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace win32

std::string os_error_message(int code) {
  DWORD number = static_cast<DWORD>(code);
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  // An NTSTATUS carried as an error code: its text is in ntdll's table.
  constexpr DWORD nt_facility_bit = 0x10000000;
  if (number & nt_facility_bit) {
    module = ::GetModuleHandleW(L"ntdll.dll");
    if (module) {
      number &= ~nt_facility_bit;
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
  }
  wchar_t buffer[2048];
  DWORD n = ::FormatMessageW(flags, module, number, 0, buffer, std::size(buffer), nullptr);
  if (n == 0) {
    return fmt::format("OS Error {} (FormatMessageW() returned error {})",
                       static_cast<int>(number), ::GetLastError());
  }
  std::wstring_view text(buffer, n);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  if (!valid_utf16(text)) {
    return fmt::format("OS Error {} (FormatMessageW() returned invalid UTF-16)",
                       static_cast<int>(number));
  }
  return from_wide(text, false);
}

namespace {

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// Large pages need a privilege that ordinary accounts lack, so these are
// normal pages, in the whole reservation unit VirtualAlloc hands out anyway.
PageBuffer::PageBuffer(std::size_t capacity) {
  static const std::size_t granularity = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwAllocationGranularity);
  }();
  std::size_t size = round_up(capacity == 0 ? 1 : capacity, granularity);
  void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) {
    if (auto handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
  data_ = static_cast<char*>(p);
  capacity_ = size;
}

PageBuffer::~PageBuffer() {
  if (data_) ::VirtualFree(data_, 0, MEM_RELEASE);
}

namespace {

std::size_t page_size() {
  static const std::size_t page = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  return page;
}

}  // namespace

// The pages stay reserved until the whole buffer is released.
void PageBuffer::shrink(std::size_t size) {
  std::size_t keep = round_up(size, page_size());
  if (keep >= capacity_) return;
  if (keep == 0) {
    *this = PageBuffer();
    return;
  }
  ::VirtualFree(data_ + keep, capacity_ - keep, MEM_DECOMMIT);
  capacity_ = keep;
}

void PageBuffer::release(std::size_t offset, std::size_t size) {
  std::size_t page = page_size();
  std::size_t first = round_up(offset, page);
  std::size_t last = (offset + size) / page * page;
  if (first < last) ::VirtualFree(data_ + first, last - first, MEM_DECOMMIT);
}

void PageBuffer::release_front(std::size_t size) {
  std::size_t upto = std::min(size, capacity_) / page_size() * page_size();
  if (upto <= released_) return;
  ::VirtualFree(data_ + released_, upto - released_, MEM_DECOMMIT);
  released_ = upto;
}

// Windows cannot move a reservation: a new buffer takes the bytes.
void PageBuffer::grow(std::size_t capacity) {
  if (capacity <= capacity_) return;
  PageBuffer bigger(capacity);
  std::memcpy(bigger.data(), data_, capacity_);
  *this = std::move(bigger);
}

// Directories are reached by their paths here: an open directory is its
// full path in the verbatim form, taken from the walk's root, and its listing.
struct OpenDir {
  std::wstring path;
  HANDLE find = INVALID_HANDLE_VALUE;
  // FindFirstFileExW already returns the first entry.
  bool first_pending = false;
  WIN32_FIND_DATAW first;
  ~OpenDir() {
    if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
  }
};

namespace win32 {

std::optional<FileId> identity_from(const FILE_ID_INFO* id_info,
                                    const BY_HANDLE_FILE_INFORMATION* info) {
  FileId id;
  if (id_info) {
    id.volume = id_info->VolumeSerialNumber;
    std::memcpy(&id.low, id_info->FileId.Identifier, 8);
    std::memcpy(&id.high, id_info->FileId.Identifier + 8, 8);
  } else if (info) {
    id.volume = info->dwVolumeSerialNumber;
    id.low = (std::uint64_t{info->nFileIndexHigh} << 32) | info->nFileIndexLow;
  }
  if (id.low == 0 && id.high == 0) return std::nullopt;
  return id;
}

bool may_be_remote(std::wstring_view final_path, UINT drive_type) {
  if (final_path.starts_with(L"\\\\?\\")) final_path.remove_prefix(4);
  if (final_path.size() < 3 || final_path[1] != L':' || final_path[2] != L'\\') return true;
  return drive_type != DRIVE_FIXED && drive_type != DRIVE_REMOVABLE && drive_type != DRIVE_CDROM &&
         drive_type != DRIVE_RAMDISK;
}

bool may_rename(const RenameFacts& facts) {
  return !facts.link && facts.disk_file && facts.deletable && facts.links == 1 &&
         facts.owned_by_runner && facts.write_dac &&
         facts.sacl == RenameFacts::Sacl::NoOwnEntries && !facts.named_streams;
}

std::optional<FileId> file_identity(HANDLE h) {
  FILE_ID_INFO id_info;
  if (::GetFileInformationByHandleEx(h, FileIdInfo, &id_info, sizeof id_info)) {
    return identity_from(&id_info, nullptr);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(h, &info)) return identity_from(nullptr, &info);
  return std::nullopt;
}

}  // namespace win32

namespace {

// A walked file by its directory's path and its name as listed.
std::expected<std::wstring, IoError> file_path(const FileRef& file) {
  if (file.dir && !file.name.empty()) return win32::child_path(file.dir->path, to_wide(file.name));
  return wide_path(file.path);
}

// Opens `path` for reading only if it is, when opened, what the walk took it
// for: a file on disk, not a link. The reparse point itself is opened, so a
// symbolic link or junction (a name surrogate) is refused instead of
// followed, with ERROR_CANT_RESOLVE_FILENAME, the code whose kind matches
// ELOOP of O_NOFOLLOW; a device, pipe or console gets ERROR_INVALID_PARAMETER
// before anything is read, so none can block the run; a directory gets the
// ERROR_ACCESS_DENIED that opening it without backup semantics gives. Other
// reparse points (cloud placeholders, deduplicated files) hold a file's data
// behind their filter: they are opened again without the flag, as before,
// and read only if that reaches the same file.
std::expected<HANDLE, IoError> open_for_reading(const std::wstring& path) {
  Handle reparse(::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (reparse.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  if (::GetFileType(reparse.get()) != FILE_TYPE_DISK) {
    return std::unexpected(IoError::os(ERROR_INVALID_PARAMETER));
  }
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!::GetFileInformationByHandleEx(reparse.get(), FileAttributeTagInfo, &info, sizeof info)) {
    return std::unexpected(last_error());
  }
  if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return std::unexpected(IoError::os(ERROR_ACCESS_DENIED));
  }
  if (!(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return reparse.release();
  if (IsReparseTagNameSurrogate(info.ReparseTag)) {
    return std::unexpected(IoError::os(ERROR_CANT_RESOLVE_FILENAME));
  }
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  // Replaced by a link between the two opens.
  auto seen = file_identity(reparse.get());
  if (!seen || seen != file_identity(file.get()) || ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return std::unexpected(IoError::os(ERROR_CANT_RESOLVE_FILENAME));
  }
  return file.release();
}

}  // namespace

std::expected<std::string_view, IoError> read_file(
    const FileRef& file, PageBuffer& buffer,
    const std::function<void(std::string_view)>& on_read, Readers* readers) {
  if (readers) *readers = Readers();
  auto wide = file_path(file);
  if (!wide) return std::unexpected(std::move(wide.error()));
  auto opened = open_for_reading(*wide);
  if (!opened) return std::unexpected(std::move(opened.error()));
  HANDLE h = *opened;
  Handle guard(h);
  if (readers) {
    if (auto security = win32::rights_of(h)) *readers = Readers(win32::security_form(*security));
  }
  LARGE_INTEGER length;
  std::size_t expected = 0;
  if (::GetFileSizeEx(h, &length) && length.QuadPart > 0 && !fault::short_reads) {
    expected = static_cast<std::size_t>(length.QuadPart);
  }
  // The first read asks for one byte more than the length and two bytes stay
  // beyond the text, so reaching the end needs no larger buffer.
  if (buffer.capacity() < expected + 1 + read_spare) buffer = PageBuffer(expected + 1 + read_spare);
  std::size_t size = 0;
  for (;;) {
    if (size + read_spare >= buffer.capacity()) {
      // The file is longer than it was at the start: keep reading to its end.
      PageBuffer bigger(buffer.capacity() * 2);
      std::memcpy(bigger.data(), buffer.data(), size);
      buffer = std::move(bigger);
    }
    DWORD piece = static_cast<DWORD>(std::min(buffer.capacity() - read_spare - size, read_piece));
    if (fault::short_reads) {
      piece = static_cast<DWORD>(std::min<std::size_t>(piece, *fault::short_reads));
    }
    DWORD n = 0;
    if (!::ReadFile(h, buffer.data() + size, piece, &n, nullptr)) return std::unexpected(last_error());
    if (n == 0) break;
    size += n;
    if (on_read) on_read(std::string_view(buffer.data(), size));
    // A read that comes back short exactly at the length the system gave is
    // at the end, which saves the read that would return nothing. Short reads
    // anywhere else (network file systems) say nothing about the end.
    if (expected > 0 && size == expected && n < piece) break;
  }
  return std::string_view(buffer.data(), size);
}

std::expected<std::string, IoError> read_start(const FileRef& file, std::size_t most) {
  auto wide = file_path(file);
  if (!wide) return std::unexpected(std::move(wide.error()));
  auto opened = open_for_reading(*wide);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Handle guard(*opened);
  std::string start(most, '\0');
  std::size_t size = 0;
  while (size < most) {
    DWORD piece = static_cast<DWORD>(most - size);
    if (fault::short_reads) {
      piece = static_cast<DWORD>(std::min<std::size_t>(piece, *fault::short_reads));
    }
    DWORD n = 0;
    if (!::ReadFile(guard.get(), start.data() + size, piece, &n, nullptr)) {
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    size += n;
  }
  start.resize(size);
  return start;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (handle_ == invalid_handle) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = invalid_handle;
}

namespace {

// The owner of the folder that holds `path`, or empty.
std::string folder_owner(const std::wstring& path) {
  std::size_t cut = path.find_last_of(L'\\');
  if (cut == std::wstring::npos) return {};
  Handle folder(::CreateFileW(path.substr(0, cut + 1).c_str(), READ_CONTROL, share_all, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  auto security = folder.valid() ? win32::rights_of(folder.get()) : std::unexpected(last_error());
  return security ? security->owner : std::string();
}

// What `path` names, opened for writing (created where absent): the file
// itself, or through a reparse point that stands for another name only
// where the user running or the folder's owner made it, as Linux's
// protected_symlinks rule has it; then the name must still be that link.
std::expected<Handle, IoError> open_verified(const std::wstring& path, bool& existed) {
  constexpr DWORD access = GENERIC_WRITE | READ_CONTROL;
  Handle at(::CreateFileW(path.c_str(), access, share_all, nullptr, win32::output_disposition,
                          win32::output_attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!at.valid()) return std::unexpected(last_error());
  existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(at.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(last_error());
  }
  if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return at;
  if (IsReparseTagNameSurrogate(tag.ReparseTag)) {
    auto security = win32::rights_of(at.get());
    bool trusted = security && !security->owner.empty() &&
                   (security->owner == win32::runner_sid() ||
                    security->owner == folder_owner(path));
    if (!trusted) return std::unexpected(IoError::os(ERROR_CANT_RESOLVE_FILENAME));
  }
  Handle through(::CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr,
                               win32::output_disposition, win32::output_attributes, nullptr));
  if (!through.valid()) return std::unexpected(last_error());
  existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  Handle again(::CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  auto was = win32::file_identity(at.get());
  if (!again.valid() || !was || was != win32::file_identity(again.get())) {
    return std::unexpected(IoError::os(ERROR_CANT_RESOLVE_FILENAME));
  }
  return through;
}

}  // namespace

std::expected<OutputFile, IoError> OutputFile::create(const std::string& path) {
  auto wide = wide_path(path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  bool existed = false;
  auto opened = open_verified(*wide, existed);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A device or pipe is never written: only a file on disk.
  if (::GetFileType(opened->get()) != FILE_TYPE_DISK) {
    return std::unexpected(IoError::os(ERROR_INVALID_PARAMETER));
  }
  HANDLE h = opened->release();
  OutputFile file(reinterpret_cast<std::intptr_t>(h));
  // Just opened, so the file position is 0: this cuts the whole content.
  if (existed && !::SetEndOfFile(h)) return std::unexpected(last_error());
  return file;
}

std::expected<void, IoError> OutputFile::write_all(std::string_view bytes) {
  return write_handle(reinterpret_cast<HANDLE>(handle_), bytes);
}

// Windows has no gather write for ordinary files: WriteFileGather needs an
// unbuffered, overlapped handle and page-aligned pieces of whole pages. So
// the pieces are copied into one buffer that WriteFile writes; a piece as
// large as that buffer is written from where it stands instead.
std::expected<void, IoError> OutputFile::write_all(std::span<const std::string_view> pieces) {
  constexpr std::size_t joined_size = 64 * 1024;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Kept from one call to the next: the writer calls this once per request.
  thread_local std::string joined;
  joined.clear();
  joined.reserve(joined_size);
  for (std::string_view piece : pieces) {
    if (joined.size() + piece.size() > joined_size && !joined.empty()) {
      if (auto ok = write_handle(h, joined); !ok) return ok;
      joined.clear();
    }
    if (piece.size() >= joined_size) {
      if (auto ok = write_handle(h, piece); !ok) return ok;
    } else {
      joined.append(piece);
    }
  }
  return write_handle(h, joined);
}

std::expected<void, IoError> OutputFile::close() {
  if (handle_ == invalid_handle) return {};
  BOOL closed = ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  DWORD error = ::GetLastError();
  handle_ = invalid_handle;
  if (auto injected = fault::take(fault::failing_close)) return std::unexpected(std::move(*injected));
  if (!closed) return std::unexpected(IoError::os(static_cast<int>(error)));
  return {};
}

bool exists(const std::string& path) {
  auto wide = wide_path(path);
  DWORD attributes = 0;
  return wide && attributes_following_links(*wide, attributes) == 0;
}

std::expected<void, IoError> create_dir_all(const std::string& path) {
  auto wide = wide_path(path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  DWORD attributes = 0;
  if (attributes_following_links(*wide, attributes) == 0) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(IoError::os(ERROR_DIRECTORY));
  }
  // Ancestors that exist, drives and server names among them, fail harmlessly;
  // the last step reports why the whole could not be made.
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/' && path[i] != '\\') continue;
    if (auto prefix = wide_path(path.substr(0, i))) ::CreateDirectoryW(prefix->c_str(), nullptr);
  }
  if (!::CreateDirectoryW(wide->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::unexpected(last_error());
  }
  if (!is_directory(*wide)) return std::unexpected(IoError::os(ERROR_DIRECTORY));
  return {};
}

namespace {

WalkEntry::Type type_of(const WIN32_FIND_DATAW& data) {
  // Symbolic links and junctions are name surrogates; other reparse points
  // (placeholders of cloud files, deduplicated files) are what they contain.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      IsReparseTagNameSurrogate(data.dwReserved0)) {
    return WalkEntry::Type::Symlink;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return WalkEntry::Type::Directory;
  return WalkEntry::Type::File;
}

bool is_dot(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

}  // namespace

std::expected<std::shared_ptr<OpenDir>, IoError> open_dir(const OpenDir* parent,
                                                          const std::string& name,
                                                          std::string_view path, bool list) {
  auto listing = std::make_shared<OpenDir>();
  if (!parent) {
    auto wide = wide_path(path);
    if (!wide) return std::unexpected(std::move(wide.error()));
    listing->path = std::move(*wide);
  } else if (name == "..") {
    listing->path = win32::system_path(L"..", parent->path);
  } else {
    listing->path = win32::child_path(parent->path, to_wide(name));
  }
  if (!list) return listing;
  std::wstring pattern = win32::child_path(listing->path, L"*");
  listing->find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &listing->first,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (listing->find == INVALID_HANDLE_VALUE) {
    // Nothing matched at all: an empty drive root, which has no "." either.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return listing;
    return std::unexpected(last_error());
  }
  listing->first_pending = true;
  return listing;
}

DirId dir_id(const OpenDir&) { return {}; }

std::expected<bool, IoError> read_listing(OpenDir& listing, ListedChild& out) {
  if (listing.find == INVALID_HANDLE_VALUE) return false;
  WIN32_FIND_DATAW next;
  for (;;) {
    const WIN32_FIND_DATAW* data = &listing.first;
    if (listing.first_pending) {
      listing.first_pending = false;
    } else if (::FindNextFileW(listing.find, &next)) {
      data = &next;
    } else {
      if (::GetLastError() == ERROR_NO_MORE_FILES) return false;
      return std::unexpected(last_error());
    }
    if (is_dot(data->cFileName)) continue;
    out.path_name = from_wide(data->cFileName, false);
    out.name = from_wide(data->cFileName, true);
    out.type = type_of(*data);
    return true;
  }
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  return path;
}

std::expected<WalkEntry::Type, IoError> root_type(const std::string& root) {
  auto wide = wide_path(root);
  if (!wide) return std::unexpected(std::move(wide.error()));
  DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
  // The root is walked even when reached through a link: the working
  // directory of a user's shell may well be one.
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? WalkEntry::Type::Directory
                                                 : WalkEntry::Type::File;
}

struct Thread::State {
  std::function<void()> body;
  HANDLE handle = nullptr;
};

namespace {

DWORD WINAPI run_thread(void* state) noexcept {
  static_cast<Thread::State*>(state)->body();
  return 0;
}

}  // namespace

Thread::Thread() = default;
Thread::Thread(std::unique_ptr<State> state) : state_(std::move(state)) {}
Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  join();
  state_ = std::move(other.state_);
  return *this;
}

Thread::~Thread() { join(); }

std::expected<Thread, IoError> Thread::start(std::function<void()> body) {
  auto state = std::make_unique<State>(State{std::move(body), nullptr});
  state->handle = ::CreateThread(nullptr, 0, run_thread, state.get(), 0, nullptr);
  if (!state->handle) return std::unexpected(last_error());
  return Thread(std::move(state));
}

void Thread::join() {
  if (!state_) return;
  ::WaitForSingleObject(state_->handle, INFINITE);
  ::CloseHandle(state_->handle);
  state_.reset();
}

LocalTime local_time_now() {
  SYSTEMTIME t;
  ::GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

std::expected<void, IoError> init_process() {
  // Nothing to prepare: text goes straight to the handles, never through the
  // C runtime's text mode; a missing handle is noticed on each write, and
  // files never take the place of a standard handle; a reader that went away
  // is an error of the write, not a signal.
  return {};
}

namespace {

// Console writes of this many UTF-16 units at most: older consoles refuse
// large buffers.
constexpr std::size_t console_piece = 8192;

std::expected<void, IoError> write_console(HANDLE h, std::string_view text) {
  std::wstring wide = to_wide(text);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    std::size_t piece = std::min(rest.size(), console_piece);
    if (piece < rest.size() && is_high_surrogate(rest[piece - 1])) --piece;
    DWORD n = 0;
    if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(piece), &n, nullptr)) {
      return std::unexpected(last_error());
    }
    if (n == 0) {
      return std::unexpected(IoError::write_zero());
    }
    rest.remove_prefix(n);
  }
  return {};
}

}  // namespace

std::expected<void, IoError> write_stream(Stream stream, std::string_view text) {
  HANDLE h = ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  DWORD mode = 0;
  auto written = ::GetConsoleMode(h, &mode) ? write_console(h, text) : write_handle(h, text);
  // A handle that was closed behind our back counts as missing.
  if (!written && written.error().is_os() && written.error().code() == ERROR_INVALID_HANDLE) {
    return {};
  }
  return written;
}

}  // namespace converter::sys

// Paths and names on Windows: UTF-8 (WTF-8) to UTF-16 and back, and every
// path in the verbatim form the system takes as it stands. Paths above this
// layer are UTF-8; names the system lists may hold unpaired UTF-16
// surrogates, so walked paths are WTF-8 and every path is decoded as WTF-8 on
// its way back to the system.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/io_error.h"
#include "sys/win32/win32.h"

namespace converter::sys::win32 {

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

bool is_verbatim(std::wstring_view path) {
  return path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\");
}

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

}  // namespace converter::sys::win32

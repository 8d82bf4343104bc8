#include <algorithm>
#include <cstdint>

#include "formats/datev_lohn_gehalt/datev_lohn_gehalt.h"
#include "formats/datev_lohn_gehalt/large_file.h"
#include "formats/datev_lohn_gehalt/lines.h"
#include "formats/datev_lohn_gehalt/repeat_filter.h"
#include "formats/reexport.h"
#include "log/log.h"
#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/page_buffer.h"
#include "sys/readers.h"
#include "util/utf8.h"

namespace converter::formats::datev_lohn_gehalt {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

namespace {

// A file at least this long keeps its own buffer in the store: its entries
// are moved to the front of it instead of being copied, so that a very large
// file does not need twice its size in memory.
constexpr std::size_t adopt_size = 1 << 20;

// Small files are read one after the other into the same buffer.
sys::PageBuffer& read_buffer() {
  static sys::PageBuffer buffer;
  return buffer;
}

// Every small file's entries, for the check of copies. Kept by the process
// like the buffer: a later run in it can only get more files looked at.
RepeatFilter& repeat_filter() {
  static RepeatFilter filter;
  return filter;
}

std::unexpected<FormatError> io_failure(sys::IoError error) {
  LOG_WARN("    Error while reading file, skipping it: {}", error.diagnostic());
  return std::unexpected(FormatError(IoError{std::move(error)}));
}

}  // namespace

bool is_blank(std::string_view line) {
  auto p = reinterpret_cast<const unsigned char*>(line.data());
  std::size_t n = line.size();
  for (std::size_t i = 0; i < n;) {
    char32_t c = p[i];
    std::size_t len = 1;
    // The text is valid UTF-8, so the lead byte tells the length.
    if (c >= 0xf0) {
      c = ((c & 0x07) << 18) | ((p[i + 1] & 0x3f) << 12) | ((p[i + 2] & 0x3f) << 6) |
          (p[i + 3] & 0x3f);
      len = 4;
    } else if (c >= 0xe0) {
      c = ((c & 0x0f) << 12) | ((p[i + 1] & 0x3f) << 6) | (p[i + 2] & 0x3f);
      len = 3;
    } else if (c >= 0xc0) {
      c = ((c & 0x1f) << 6) | (p[i + 1] & 0x3f);
      len = 2;
    }
    if (!is_white_space(c)) return false;
    i += len;
  }
  return true;
}

std::expected<ReadFile, FormatError> DatevLohnGehaltFormat::read_export_file(
    const sys::FileRef& file) {
  sys::PageBuffer& buffer = read_buffer();
  // Whatever happens below, a large buffer is not kept for the next file.
  struct Trim {
    sys::PageBuffer& buffer;
    ~Trim() {
      if (buffer.capacity() > 2 * adopt_size) buffer = sys::PageBuffer();
    }
  } trim{buffer};

  // A large file is worked through piece by piece as it is read.
  LargeFile large;
  sys::Readers file_readers;
  auto read = sys::read_file(
      file, buffer,
      [&](std::string_view so_far) {
        if (so_far.size() >= adopt_size) large.take(so_far);
      },
      &file_readers);
  if (!read) return io_failure(std::move(read.error()));
  std::string_view text = *read;
  bool is_large = text.size() >= adopt_size;
  if (is_large) large.finish(text);
  if (is_large ? !large.valid_utf8() : !utf8::valid(text)) {
    return io_failure(sys::IoError::invalid_utf8());
  }
  if (text.empty()) return std::unexpected(FormatError(EmptyFile{}));
  if (is_large) {
    large.end_lines_at_cr(text);
  } else {
    end_lines_at_cr(text);
  }

  Lines lines(text);
  std::string_view header_line;
  if (is_large) {
    header_line = large.header_line(text);
  } else {
    lines.next(header_line);
  }
  if (!contains_header_pattern(header_line)) {
    return std::unexpected(FormatError(InvalidHeader{std::string(header_line)}));
  }
  Header header = parse_header(header_line);

  // Nothing is stored before this point, and nothing below can fail.
  if (!groups.contains(header)) groups.insert(header, EntryList());
  EntryList& entries = groups.entries_mut(header);
  std::vector<sys::Readers>& distinct = readers[&entries];
  if (std::find(distinct.begin(), distinct.end(), file_readers) == distinct.end()) {
    distinct.push_back(std::move(file_readers));
  }
  std::uint64_t count = 0;
  bool may_repeat = true, may_reexport = true;
  if (is_large) {
    // Not noted in the filter: its group is always looked at closely.
    count = large.store(buffer, entries);
  } else {
    std::uint64_t seen = 0, seen_fields = 0;
    RepeatFilter::File filter = repeat_filter().file(&entries);
    for_each_entry(lines.rest(), [&](std::string_view line) {
      entries.push_back(line);
      ++count;
      seen += filter.seen(line);
      seen_fields += filter.seen(first_two_fields(line));
    });
    // Any entry taken twice is named, a re-export only from half on.
    may_repeat = seen > 0;
    may_reexport = count > 0 && 2 * seen_fields >= count;
  }
  LOG_INFO("    Found {} entries", count);
  return ReadFile{count, &entries, may_repeat, may_reexport};
}

}  // namespace converter::formats::datev_lohn_gehalt

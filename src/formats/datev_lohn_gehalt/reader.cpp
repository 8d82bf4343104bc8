// The reader of export files: reading and checking a file, then storing its
// entries in the group store.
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

ReadExport read_export(const sys::FileRef& file, sys::PageBuffer buffer) {
  ReadExport read;
  read.buffer = std::move(buffer);
  // A large file is worked through piece by piece as it is read.
  LargeFile& large = read.large_file;
  auto text = sys::read_file(
      file, read.buffer,
      [&](std::string_view so_far) {
        if (so_far.size() >= adopt_size) large.take(so_far);
      },
      &read.readers);
  if (!text) {
    read.failure = FormatError(IoError{std::move(text.error())});
    return read;
  }
  read.size = text->size();
  read.large = read.size >= adopt_size;
  if (read.large) large.finish(*text);
  if (read.large ? !large.valid_utf8() : !utf8::valid(*text)) {
    read.failure = FormatError(IoError{sys::IoError::invalid_utf8()});
    return read;
  }
  if (text->empty()) {
    read.failure = FormatError(EmptyFile{});
    return read;
  }
  if (read.large) {
    large.end_lines_at_cr(*text);
  } else {
    end_lines_at_cr(*text);
  }
  std::string_view header_line;
  if (read.large) {
    header_line = large.header_line(*text);
  } else {
    Lines lines(*text);
    lines.next(header_line);
    read.entries = lines.rest();
  }
  if (!contains_header_pattern(header_line)) {
    read.failure = FormatError(InvalidHeader{std::string(header_line)});
    return read;
  }
  read.header = parse_header(header_line);
  return read;
}

std::expected<ReadFile, FormatError> DatevLohnGehaltFormat::store_export(ReadExport& read) {
  if (read.failure) {
    if (const sys::IoError* cause = read.failure->cause()) {
      LOG_WARN("    Error while reading file, skipping it: {}", cause->diagnostic());
    }
    return std::unexpected(std::move(*read.failure));
  }
  // Nothing is stored before this point, and nothing below can fail.
  const Header& header = read.header;
  if (!groups.contains(header)) groups.insert(header, EntryList());
  EntryList& entries = groups.entries_mut(header);
  std::vector<sys::Readers>& distinct = readers[&entries];
  if (std::find(distinct.begin(), distinct.end(), read.readers) == distinct.end()) {
    distinct.push_back(std::move(read.readers));
  }
  std::uint64_t count = 0;
  bool may_repeat = true, may_reexport = true;
  if (read.large) {
    // Not noted in the filter: its group is always looked at closely.
    count = read.large_file.store(read.buffer, entries);
  } else {
    std::uint64_t seen = 0, seen_fields = 0;
    RepeatFilter::File filter = repeat_filter().file(&entries);
    for_each_entry(read.entries, [&](std::string_view line) {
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

std::expected<ReadFile, FormatError> DatevLohnGehaltFormat::read_export_file(
    const sys::FileRef& file) {
  sys::PageBuffer& buffer = read_buffer();
  ReadExport read = read_export(file, std::move(buffer));
  auto stored = store_export(read);
  // A large buffer is not kept for the next file.
  if (read.buffer.capacity() <= keep_size) buffer = std::move(read.buffer);
  return stored;
}

}  // namespace converter::formats::datev_lohn_gehalt

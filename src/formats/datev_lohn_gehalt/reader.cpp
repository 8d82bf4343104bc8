#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/datev_lohn_gehalt/datev_lohn_gehalt.h"
#include "formats/datev_lohn_gehalt/lines.h"
#include "log/log.h"
#include "util/utf8.h"

namespace converter::formats::datev_lohn_gehalt {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// A file at least this long keeps its own buffer in the store: its entries
// are moved to the front of it instead of being copied, so that a very large
// file does not need twice its size in memory.
constexpr std::size_t adopt_size = 1 << 20;

// A new run after blank lines needs this many stored bytes per run, and the
// bytes left between runs stay within this share of the stored ones.
constexpr std::size_t run_spacing = 4096;
constexpr std::size_t gap_share = 64;

// Small files are read one after the other into the same buffer.
sys::PageBuffer& read_buffer() {
  static sys::PageBuffer buffer;
  return buffer;
}

std::unexpected<FormatError> io_failure(sys::IoError error) {
  LOG_WARN("    Error while reading file, skipping it: {}", error.diagnostic());
  return std::unexpected(FormatError(IoError{std::move(error)}));
}

// The last LF in [from, to) of `base`, or `from` - 1 when there is none.
std::size_t last_lf_before(const char* base, std::size_t from, std::size_t to) {
  while (to > from) {
    if (base[--to] == '\n') return to;
  }
  return from - 1;
}

// Stores the entries of the text in `buffer` (`size` bytes, of which the
// first `first` are the header line) where they stand, each followed by
// CR LF, and hands the buffer to `entries`. Returns the number of entries.
//
// Lines that end in CR LF already hold their entry as it is stored, so while
// nothing lies between them they stay where they are. After blank lines a new
// run starts behind them, as long as what stays between runs is small beside
// what is stored; otherwise later entries move up to close the gap. A line
// that ends in LF alone needs a byte more than it had: once no gap makes room
// for it, the rest of the entries are packed with LF and then spread out to
// CR LF from the last one back, in a buffer grown by a byte per entry.
std::uint64_t adopt_entries(sys::PageBuffer& buffer, std::size_t size, std::size_t first,
                            EntryList& entries) {
  struct Run {
    std::size_t start, end;
  };
  std::vector<Run> runs;
  char* base = buffer.data();
  std::size_t front = first;  // where the next entry goes
  std::size_t run_start = first;
  std::size_t waste = 0;  // bytes between runs
  std::uint64_t count = 0;
  bool packing = false;  // storing with LF from `packed` on
  std::size_t packed = 0;
  std::uint64_t packed_count = 0;
  for_each_entry(std::string_view(base + first, size - first), [&](std::string_view line) {
    ++count;
    auto at = static_cast<std::size_t>(line.data() - base);
    std::size_t n = line.size();
    if (!packing) {
      // The bytes the line has for its line end; the last line has the
      // spare bytes behind the text.
      std::size_t end = at + n;
      std::size_t room = end == size ? sys::read_spare : base[end] == '\r' ? 2 : 1;
      if (front != at && room >= 2) {
        std::size_t gap = at - front;
        std::size_t stored = front - first;
        if (runs.empty() && front == run_start) {
          run_start = front = at;  // nothing stored yet
        } else if ((runs.size() + 1) * run_spacing <= stored && waste + gap <= stored / gap_share) {
          runs.push_back({run_start, front});
          waste += gap;
          run_start = front = at;
        }
      }
      if (front + 2 <= at + room) {
        if (front != at) std::memmove(base + front, line.data(), n);
        base[front + n] = '\r';
        base[front + n + 1] = '\n';
        front += n + 2;
        return;
      }
      packing = true;
      packed = front;
    }
    std::memmove(base + front, line.data(), n);
    base[front + n] = '\n';
    front += n + 1;
    ++packed_count;
  });
  if (packing) {
    buffer.grow(front + packed_count);
    base = buffer.data();
    std::size_t from = front;
    std::size_t to = front + packed_count;
    while (from > packed) {
      std::size_t start = last_lf_before(base, packed, from - 1) + 1;
      std::size_t n = from - 1 - start;
      to -= 2;
      base[to] = '\r';
      base[to + 1] = '\n';
      to -= n;
      std::memmove(base + to, base + start, n);
      from = start;
    }
    front += packed_count;
  }
  if (front != run_start) runs.push_back({run_start, front});
  // The header line, blank lines before the first entry and whatever lies
  // behind the last entry go back to the system.
  if (!runs.empty()) buffer.release(0, runs.front().start);
  buffer.shrink(front);
  std::vector<std::string_view> views;
  views.reserve(runs.size());
  for (const Run& run : runs) views.emplace_back(buffer.data() + run.start, run.end - run.start);
  entries.adopt(std::move(buffer), views, count);
  return count;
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

std::expected<void, FormatError> DatevLohnGehaltFormat::read_export_file(const sys::FileRef& file) {
  sys::PageBuffer& buffer = read_buffer();
  // Whatever happens below, a large buffer is not kept for the next file.
  struct Trim {
    sys::PageBuffer& buffer;
    ~Trim() {
      if (buffer.capacity() > 2 * adopt_size) buffer = sys::PageBuffer();
    }
  } trim{buffer};

  auto read = sys::read_file(file, buffer);
  if (!read) return io_failure(std::move(read.error()));
  std::string_view text = *read;
  if (!utf8::valid(text)) return io_failure(sys::IoError::invalid_utf8());
  if (text.empty()) return std::unexpected(FormatError(EmptyFile{}));

  Lines lines(text);
  std::string_view header_line;
  lines.next(header_line);
  if (!contains_header_pattern(header_line)) {
    return std::unexpected(FormatError(InvalidHeader{std::string(header_line)}));
  }
  Header header = parse_header(header_line);

  // Nothing is stored before this point, and nothing below can fail.
  if (!groups.contains(header)) groups.insert(header, EntryList());
  EntryList& entries = groups.entries_mut(header);
  std::uint64_t count = 0;
  if (text.size() < adopt_size) {
    for_each_entry(lines.rest(), [&](std::string_view line) {
      entries.push_back(line);
      ++count;
    });
  } else {
    count = adopt_entries(buffer, text.size(), text.size() - lines.rest().size(), entries);
  }
  LOG_INFO("    Found {} entries", count);
  return {};
}

}  // namespace converter::formats::datev_lohn_gehalt

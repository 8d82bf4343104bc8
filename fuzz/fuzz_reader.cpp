// Fuzzes the export-file reader with arbitrary bytes as a file's content.
// Every read is checked against a plain model of the rules, written here
// without the reader's helpers (UTF-8, lines, blank lines, header pieces):
// the entries stored on success, the error and an untouched store on failure,
// and a second read of the same file adding every entry once more.
#include <fcntl.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/datev_lohn_gehalt/datev_lohn_gehalt.h"
#include "formats/datev_lohn_gehalt/lines.h"
#include "log/log.h"
#include "sys/io_error.h"

namespace {

namespace dlg = converter::formats::datev_lohn_gehalt;
namespace formats = converter::formats;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Length of the well-formed UTF-8 sequence at text[i], with its code point
// in `c`; 0 when the bytes there are not one.
std::size_t code_point_at(std::string_view text, std::size_t i, char32_t& c) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t n;
  if (lead < 0x80) {
    n = 1, c = lead;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2, c = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3, c = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4, c = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3f);
  }
  static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < shortest[n] || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff) return 0;
  return n;
}

bool well_formed(std::string_view text) {
  char32_t c;
  for (std::size_t i = 0, n; i < text.size(); i += n) {
    n = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : code_point_at(text, i, c);
    if (n == 0) return false;
  }
  return true;
}

// For a well-formed line.
bool model_blank(std::string_view line) {
  static constexpr char32_t white_space[] = {
      0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x20,   0x85,   0xa0,   0x1680, 0x2000, 0x2001,
      0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029,
      0x202f, 0x205f, 0x3000};
  char32_t c;
  for (std::size_t i = 0; i < line.size(); i += code_point_at(line, i, c)) {
    code_point_at(line, i, c);
    if (std::find(std::begin(white_space), std::end(white_space), c) == std::end(white_space)) {
      return false;
    }
  }
  return true;
}

// The line of `text` that starts at `pos`, moving `pos` to the next one.
bool next_line(std::string_view text, std::size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  std::size_t lf = text.find('\n', pos);
  if (lf == std::string_view::npos) {
    line = text.substr(pos);
    pos = text.size();
    return true;
  }
  std::size_t end = lf > pos && text[lf - 1] == '\r' ? lf - 1 : lf;
  line = text.substr(pos, end - pos);
  pos = lf + 1;
  return true;
}

// The reader's one-pass scan for non-blank lines, on the whole of a
// well-formed text: the same lines, at the same places, as the model finds
// line by line.
void check_entry_scan(std::string_view text) {
  if (!well_formed(text)) return;
  std::size_t pos = 0;
  std::string_view line;
  auto next_entry = [&] {
    while (next_line(text, pos, line)) {
      if (!model_blank(line)) return true;
    }
    return false;
  };
  dlg::for_each_entry(text, [&](std::string_view entry) {
    check(next_entry() && entry.data() == line.data() && entry.size() == line.size());
  });
  check(!next_entry());
}

// The expected store: for each group the texts of the files read into it,
// whose entries are the non-blank lines after the first. The texts outlive it.
struct ModelGroup {
  dlg::Header header;
  std::vector<std::string_view> files;
};
using Store = std::vector<ModelGroup>;

// The expected entries of one group, one after the other.
class ModelEntries {
 public:
  explicit ModelEntries(const std::vector<std::string_view>& files) : files_(files) {}

  bool next(std::string_view& entry) {
    for (; file_ < files_.size(); ++file_, pos_ = 0) {
      std::string_view text = files_[file_], line;
      if (pos_ == 0) next_line(text, pos_, line);
      while (next_line(text, pos_, line)) {
        if (model_blank(line)) continue;
        entry = line;
        return true;
      }
    }
    return false;
  }

 private:
  const std::vector<std::string_view>& files_;
  std::size_t file_ = 0;
  std::size_t pos_ = 0;
};

bool matches(const dlg::DatevLohnGehaltFormat& format, const Store& store) {
  if (format.groups.group_count() != store.size()) return false;
  auto model = store.begin();
  for (const dlg::Group& group : format.groups) {
    if (group.header != model->header) return false;
    ModelEntries expected(model->files);
    std::string_view want;
    std::uint64_t count = 0;
    for (std::string_view entry : group.entries) {
      if (!expected.next(want) || entry != want) return false;
      ++count;
    }
    if (expected.next(want) || count != group.entries.size()) return false;
    ++model;
  }
  return true;
}

void append(Store& store, const dlg::Header& header, std::string_view file) {
  auto group = std::find_if(store.begin(), store.end(),
                            [&](const ModelGroup& g) { return g.header == header; });
  if (group == store.end()) group = store.insert(store.end(), ModelGroup{header, {}});
  group->files.push_back(file);
}

// Swallows the records, but makes the reader format them.
class NullLogger : public converter::log::Logger {
 public:
  void log(const converter::log::Record&) override {}
};

std::string directory;
std::string input_path;

void remove_directory() {
  unlink(input_path.c_str());
  rmdir(directory.c_str());
}

// A new file each time: ext4 flushes a file cut to length 0 and rewritten.
void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  check(fd >= 0);
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    check(n > 0);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  close(fd);
}

const dlg::Header seed_header{"1", "2", "3/45"};

// Texts the model reads in place of an input, for as long as one input runs.
std::deque<std::string> owned_texts;

// `text` as the model reads its lines: one without LF but with a CR has its
// lines ended by CR, which is to say each CR stands for an LF.
std::string_view model_text(std::string_view text) {
  if (text.find('\n') != std::string_view::npos || text.find('\r') == std::string_view::npos) {
    return text;
  }
  std::string& copy = owned_texts.emplace_back(text);
  std::replace(copy.begin(), copy.end(), '\r', '\n');
  return copy;
}

// Writes `text` as the export file, reads it into `format` and checks the
// outcome against the model; `expected` is the store before and is kept in
// step with it. Returns whether the read succeeded.
bool read_and_check(dlg::DatevLohnGehaltFormat& format, Store& expected, std::string_view text) {
  write_file(input_path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto read = format.read_export_file(input_path);
  if (!well_formed(text)) {
    check(!read);
    auto* io = std::get_if<formats::IoError>(&read.error().kind());
    check(io != nullptr && io->error.kind() == converter::sys::ErrorKind::InvalidData);
    check(matches(format, expected));
    return false;
  }
  if (text.empty()) {
    check(!read && std::holds_alternative<formats::EmptyFile>(read.error().kind()));
    check(matches(format, expected));
    return false;
  }

  text = model_text(text);
  std::string_view first;
  std::size_t pos = 0;
  next_line(text, pos, first);
  if (!read) {
    auto* invalid = std::get_if<formats::InvalidHeader>(&read.error().kind());
    check(invalid != nullptr && invalid->line == first);
    check(!dlg::contains_header_pattern(first));
    check(matches(format, expected));
    return false;
  }
  check(dlg::contains_header_pattern(first));

  std::vector<std::string> pieces(1);
  for (char c : first) {
    if (c == ';') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  check(pieces.size() >= 3);
  append(expected, dlg::Header{pieces[0], pieces[1], pieces[2]}, text);
  check(matches(format, expected));
  return true;
}

// From this size on the reader keeps the file's own buffer in the store and
// moves the entries within it instead of copying them.
constexpr std::size_t large_file = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every store maps fresh blocks that ask for huge pages; clearing a huge
  // page for each of them would take most of the run.
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  static NullLogger logger;
  converter::log::set_logger(&logger, converter::log::Level::Trace);
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-reader-XXXXXX";
  check(mkdtemp(pattern.data()) != nullptr);
  directory = pattern;
  input_path = directory + "/x.txt";
  atexit(remove_directory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_entry_scan(text);
  owned_texts.clear();

  // A store that already holds a group, so that a failed read has something
  // to leave alone and an input with the same header has a group to join.
  dlg::DatevLohnGehaltFormat format;
  format.groups.insert(seed_header, dlg::EntryList());
  format.groups.entries_mut(seed_header).push_back("seed entry");
  Store expected{{seed_header, {"1;2;3/45\nseed entry"}}};
  std::string large;

  const bool ok = read_and_check(format, expected, text);

  // One input in sixteen also goes in as a large file, between the two small
  // reads, so that copied and kept entries share a group: the input, long
  // lines up to the size, and the input again.
  if (size > 0 && size % 16 == 0) {
    static const std::string filler = [] {
      std::string lines;
      while (lines.size() < large_file) lines.append(std::string(64 * 1024 - 1, 'L') + "\n");
      return lines;
    }();
    large.reserve(filler.size() + 2 * size);
    large.append(text).append(filler).append(text);
    read_and_check(format, expected, large);
  }

  // The same file again: its group gets every entry a second time.
  check(read_and_check(format, expected, text) == ok);
  return 0;
}

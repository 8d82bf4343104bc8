// The DATEV Lohn&Gehalt format: reading export files into the group store and
// writing one summary file per group.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/datev_lohn_gehalt/group_map.h"
#include "formats/datev_lohn_gehalt/large_file.h"
#include "formats/format_error.h"
#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/page_buffer.h"
#include "sys/readers.h"

namespace converter::formats::datev_lohn_gehalt {

inline constexpr std::string_view log_target = "converter::formats::datev_lohn_gehalt";

// "Zusammenfassung_{}_{}_{}.txt" from the three fields, with every '/', '\',
// '<', '>', ':', '"', '|', '?', '*' and control character U+0000 to U+001F
// written as '_': the name never leaves the working directory and is one that
// Windows can hold, the same on every platform.
std::string summary_file_name(const Header& header);

// The name a group's summary takes when `name` already holds the summary of
// another group of this run: " (2)", " (3)", ... before ".txt", for
// `number` 2, 3, ...; `name` itself for 1.
std::string numbered_file_name(std::string_view name, int number);

// Write requests of whole lines, at most `request_size` bytes each (a longer
// line alone) and at most sys::max_write_pieces pieces, the pieces pointing
// at the lines where they stand: nothing is copied.
class LineRequests {
 public:
  using Send = std::function<std::expected<void, sys::IoError>(std::span<const std::string_view>)>;
  static constexpr std::size_t request_size = 64 * 1024;

  explicit LineRequests(Send send) : send_(std::move(send)) {}

  // Gathers the lines of `run`, each ending in LF, sending every request
  // that is full. The lines must live until they are sent.
  std::expected<void, sys::IoError> add(std::string_view run);
  // Sends what is gathered.
  std::expected<void, sys::IoError> flush();

 private:
  void append(std::string_view text);

  Send send_;
  std::vector<std::string_view> pieces_;
  std::size_t bytes_ = 0;
};

// What reading an export file tells beside the entries it stores.
struct ReadFile {
  std::uint64_t entries = 0;
  const EntryList* group = nullptr;  // the list they were appended to
  // Whether any of its entries may be an entry of an earlier file of the
  // group, and whether the first two fields of at least half of them may be
  // those of an earlier file's entries (RepeatFilter); false means they are
  // not.
  bool may_repeat = true;
  bool may_reexport = true;
};

// A file at least this long keeps its own buffer in the store: its entries
// are moved to the front of it instead of being copied, so that a very large
// file does not need twice its size in memory.
inline constexpr std::size_t adopt_size = 1 << 20;
// A read buffer no larger than this is kept for the next file.
inline constexpr std::size_t keep_size = 2 * adopt_size;

// An export file read and checked, nothing of it stored yet: what a reader
// thread hands to the thread that stores and logs. The views point into
// `buffer`, which moves with it.
struct ReadExport {
  sys::PageBuffer buffer;
  std::size_t size = 0;  // bytes read
  std::optional<FormatError> failure;  // nothing else is set then
  bool large = false;  // at least adopt_size bytes: `large_file` holds its lines
  LargeFile large_file;
  std::string_view entries;  // a small file's lines after line 1
  Header header;
  sys::Readers readers;  // who may read the file, from the open file
};

// Reads the export file `file` into `buffer` and checks it (UTF-8, line 1 a
// header), as read_export_file does, touching nothing shared and logging
// nothing: safe on any thread. A large file is checked and its lines found
// piece by piece as it is read.
ReadExport read_export(const sys::FileRef& file, sys::PageBuffer buffer);

// What the writing phase leaves for the check block.
struct WriteReport {
  // Temporary or backup files of a summary and private folders of earlier
  // runs that this run could not remove.
  std::vector<std::string> leftovers;
  // Summaries put in place of a file that more accounts could read than
  // could read the exports, or of a link or a non-file.
  std::vector<std::string> replaced_wider;
  // Summaries written in place where a rename was possible.
  std::vector<std::string> in_place;
  // The summaries put in place, in writing order.
  struct Summary {
    std::string name;
    std::string abrechnungszeitraum;
  };
  std::vector<Summary> summaries;
  // The summary last begun: after a failure, the one the run stopped at,
  // the group after the last of `summaries`.
  std::string writing;
};

class DatevLohnGehaltFormat {
 public:
  GroupMap groups;
  // Who may read the export files of each group, each distinct one once:
  // the bound of its summary's readers.
  std::unordered_map<const EntryList*, std::vector<sys::Readers>> readers;

  // Reads the export file `file` and appends its entries to the group of
  // its header. On any failure the store is unchanged: IoError when the file
  // cannot be read or is not UTF-8 (also logged here), EmptyFile for 0 bytes,
  // InvalidHeader when line 1 holds no header.
  std::expected<ReadFile, FormatError> read_export_file(const sys::FileRef& file);
  // The second half of read_export_file, for a file read by read_export:
  // stores its entries, or gives its failure (an IoError logged here). A
  // large file's buffer goes to the store.
  std::expected<ReadFile, FormatError> store_export(ReadExport& read);

  // Writes one summary file per group into the working directory, each
  // replaced whole (sys::ReplacedFile), readable by no one who could not
  // read all of its export files. A group whose name leads to a file that
  // another group of this run has written, through replaced characters, a
  // name that differs only in case on a volume that ignores it, or a link,
  // or to a file the run may neither keep nor replace, gets the first
  // numbered name (numbered_file_name) that does not. The
  // first failure to create, write or close a file stops it with IoError;
  // files written before stay complete, and the failing group's file keeps
  // its old content. The memory of large files' entries goes back to the
  // system as they are written, so the store is not read afterwards.
  // What the check block must name goes to `report`, also on failure.
  std::expected<void, FormatError> write_files(WriteReport& report);
  std::expected<void, FormatError> write_files() {
    WriteReport report;
    return write_files(report);
  }
};

}  // namespace converter::formats::datev_lohn_gehalt

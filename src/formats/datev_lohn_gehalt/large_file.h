// The entries of a large export file, gathered while the file is read and
// stored in its own read buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "formats/datev_lohn_gehalt/group_map.h"
#include "sys/page_buffer.h"

namespace converter::formats::datev_lohn_gehalt {

namespace detail {

// From `from` on, the end of the whole 64-byte blocks before `to` in which
// every LF follows a CR that follows a solid byte (ASCII above the blank),
// or with `lf_only` a solid byte itself: lines that are no blank lines and
// end as they are kept. Adds their LFs to `lines`. Reads the two bytes
// before `from`.
using CleanBlocks = std::size_t (*)(const char* p, std::size_t from, std::size_t to,
                                    bool lf_only, std::uint64_t& lines);
struct CleanBlocksPath {
  std::string_view name;
  CleanBlocks run;
};
// The versions this processor can run, oldest instruction set first; the
// reader uses the last.
std::span<const CleanBlocksPath> clean_blocks_paths();

// The last LF in [from, to) of `base`, or `from` - 1 when there is none.
std::size_t last_lf_before(const char* base, std::size_t from, std::size_t to);

// The vector code a LargeFile runs. Without `clean_blocks` every block takes
// the step per line. `last_lf` is the search for line ends, which tests
// replace to count the bytes it is given.
struct LargeFilePaths {
  CleanBlocks clean_blocks;
  bool (*valid_utf8)(std::string_view text);
  std::size_t (*last_lf)(const char* base, std::size_t from, std::size_t to) = last_lf_before;
};
// The newest versions this processor can run; tests choose each in turn.
LargeFilePaths best_paths();

}  // namespace detail

// Each piece handed to `take` is checked for UTF-8 and its whole lines are
// scanned at once, while the piece just read is still in the processor's
// cache; a second pass over a file larger than the cache would come from
// memory. Entries are stored where they stand, each followed by CR LF (see
// `store`), so the text is changed behind the point reached.
class LargeFile {
 public:
  LargeFile() : LargeFile(detail::best_paths()) {}
  explicit LargeFile(detail::LargeFilePaths paths) : paths_(paths) {}

  // `text` is all that has been read so far; it only grows, and bytes that
  // an earlier call has seen keep the changes made to them.
  void take(std::string_view text);
  // The whole text, once the file has been read to its end.
  void finish(std::string_view text);

  // After `finish`: a text without LF whose lines end in CR gets LF in
  // their place (end_lines_at_cr) and is scanned again; nothing of it was
  // stored, line 1 never having ended.
  void end_lines_at_cr(std::string_view text);

  bool valid_utf8() const { return !invalid_; }
  // Line 1 without its line end, after `finish`.
  std::string_view header_line(std::string_view text) const;
  // Hands `buffer`, which holds `text`, to `entries` with the entries in it.
  // Returns the number of entries.
  std::uint64_t store(sys::PageBuffer& buffer, EntryList& entries);

 private:
  void scan(std::string_view text, std::size_t upto);
  void add(std::string_view text, std::string_view line);

  struct Run {
    std::size_t start, end;
  };

  detail::LargeFilePaths paths_;
  bool invalid_ = false;
  std::size_t checked_ = 0;  // bytes found to be UTF-8
  std::size_t lf_searched_ = 0;  // no LF lies between scanned_ and this
  std::size_t header_end_ = 0;  // just behind the LF of line 1, 0 before it is found
  std::size_t searched_ = 0;  // bytes searched for that LF
  std::size_t scanned_ = 0;  // bytes whose lines are stored

  std::vector<Run> runs_;
  std::size_t front_ = 0;  // where the next entry goes
  std::size_t run_start_ = 0;
  std::size_t waste_ = 0;  // bytes between runs
  std::uint64_t count_ = 0;
  bool packing_ = false;  // storing with LF from `packed_` on
  std::size_t packed_ = 0;
  std::uint64_t packed_count_ = 0;
};

}  // namespace converter::formats::datev_lohn_gehalt

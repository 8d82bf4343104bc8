// The group store: every entry read in one run, grouped by Header.
// Groups come in the order in which their header was first met, so the
// statistics and the summary files are the same from one run to the next.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/datev_lohn_gehalt/header.h"
#include "sys/page_buffer.h"

namespace converter::formats::datev_lohn_gehalt {

// Line feeds in `text`, plus one when text follows the last of them.
std::uint64_t line_count(std::string_view text);

// Storage for entry bytes, in large blocks that never move.
class Arena {
 public:
  // Room for `size` bytes; contiguous with the previous allocation when it
  // fits into the current block.
  char* allocate(std::size_t size);

  static constexpr std::size_t block_size = 2 << 20;

 private:
  std::vector<sys::PageBuffer> blocks_;
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
};

// The entries of one group, in the order they were appended. Consecutive
// entries share runs of memory, each entry followed by CR LF: a run is
// byte for byte the lines of a summary file, so the writer sends runs as they
// stand. An entry holds no LF, but may end in a CR of its own.
class EntryList {
 public:
  // Appends a copy of `entry` (one line, no LF).
  void push_back(std::string_view entry);
  // Appends `count` entries that stand in `runs`, each followed by CR LF,
  // and keeps the buffer that holds them.
  void adopt(sys::PageBuffer buffer, std::span<const std::string_view> runs, std::uint64_t count);

  // Gives back the memory of the adopted buffers as far as their entries
  // are written: `end` is where the last write ended, reached in the order
  // of the runs; null once the whole list is written. Entries before that
  // point must not be read again.
  void release_written(const char* end);

  std::uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The entries as runs of whole lines, in order.
  std::span<const std::string_view> runs() const { return runs_; }

  class const_iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    std::string_view operator*() const { return current_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& other) const {
      return run_ == other.run_ && current_.data() == other.current_.data();
    }

   private:
    friend class EntryList;
    const_iterator(const std::string_view* run, const std::string_view* end);
    void load();
    const std::string_view* run_ = nullptr;
    const std::string_view* end_ = nullptr;
    std::size_t offset_ = 0;
    std::string_view current_;
  };
  const_iterator begin() const { return {runs_.data(), runs_.data() + runs_.size()}; }
  const_iterator end() const {
    return {runs_.data() + runs_.size(), runs_.data() + runs_.size()};
  }

 private:
  friend class GroupMap;
  Arena* arena_ = nullptr;
  std::vector<std::string_view> runs_;
  std::uint64_t count_ = 0;
  // Large files' buffers hold only this list's entries, so their memory can
  // go back while the list is written; arena blocks are shared by groups.
  std::vector<sys::PageBuffer> buffers_;  // in the order of their runs
  std::size_t written_buffers_ = 0;
};

struct Group {
  Header header;
  EntryList entries;
};

class GroupMap {
 public:
  GroupMap();

  bool contains(const Header& header) const;
  // Adds a group for a header that is not present yet; `entries` is empty.
  void insert(Header header, EntryList entries);
  // The entry list of a present header, for appending.
  EntryList& entries_mut(const Header& header);
  std::uint64_t group_count() const { return groups_.size(); }

  // Groups in first-seen order.
  std::deque<Group>::const_iterator begin() const { return groups_.begin(); }
  std::deque<Group>::const_iterator end() const { return groups_.end(); }

 private:
  // util::hash with a seed drawn from the system's random source, so that
  // crafted headers cannot aim at one bucket.
  struct SeededHash {
    std::uint64_t seed;
    std::size_t operator()(const Header& header) const;
  };
  static SeededHash random_hash();

  std::unique_ptr<Arena> arena_;
  std::deque<Group> groups_;
  std::unordered_map<Header, std::size_t, SeededHash> index_;
};

}  // namespace converter::formats::datev_lohn_gehalt

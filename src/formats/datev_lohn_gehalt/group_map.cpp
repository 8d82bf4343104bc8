/*
 * Keeps entry text in memory by group and hands it back in the order it came. Each list is a
 * sequence of runs of CR LF lines, which point either into arena blocks shared by the groups or
 * into buffers a list has adopted. Groups sit in a deque, and a hash index maps a header to its
 * position there. A list can take copies only after `insert` has given it the arena.
 */
#include "formats/datev_lohn_gehalt/group_map.h"

#include <cstring>
#include <random>

#include "sys/page_buffer.h"
#include "util/hash.h"
#include "util/internal_failure.h"
#include "util/lines.h"

namespace converter::formats::datev_lohn_gehalt {

std::uint64_t line_count(std::string_view text) {
  std::uint64_t count = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  const char* last_start = p;
  while (p < end) {
    const char* nl = util::find_lf(p, static_cast<std::size_t>(end - p));
    if (!nl) break;
    ++count;
    p = nl + 1;
    last_start = p;
  }
  // "a\nb" counts 2, "a\n" counts 1 and an empty text 0.
  if (last_start != end) ++count;
  return count;
}

char* Arena::allocate(std::size_t size) {
  if (static_cast<std::size_t>(limit_ - cursor_) >= size && cursor_ != nullptr) {
    char* p = cursor_;
    cursor_ += size;
    return p;
  }
  if (size > block_size / 4) {
    // A long entry gets a block of its own; the current block stays in use.
    blocks_.emplace_back(size);
    return blocks_.back().data();
  }
  // The tail of the old block is given up. It is under 524288 bytes, a quarter of a block, since a
  // larger request never gets here.
  blocks_.emplace_back(block_size);
  cursor_ = blocks_.back().data();
  limit_ = cursor_ + block_size;
  char* p = cursor_;
  cursor_ += size;
  return p;
}

void EntryList::push_back(std::string_view entry) {
  std::size_t size = entry.size() + 2;
  char* p = arena_->allocate(size);
  std::memcpy(p, entry.data(), entry.size());
  p[entry.size()] = '\r';
  p[entry.size() + 1] = '\n';
  // "ab" and then "c" make one run of 4 + 3 = 7 bytes, unless another group allocated in between
  // or a new block began.
  if (!runs_.empty() && runs_.back().data() + runs_.back().size() == p) {
    runs_.back() = std::string_view(runs_.back().data(), runs_.back().size() + size);
  } else {
    runs_.emplace_back(p, size);
  }
  ++count_;
}

void EntryList::adopt(sys::PageBuffer buffer, std::span<const std::string_view> runs,
                      std::uint64_t count) {
  // Without entries the buffer is freed on return, so no run may point into it.
  if (count == 0) return;
  runs_.insert(runs_.end(), runs.begin(), runs.end());
  buffers_.push_back(std::move(buffer));
  count_ += count;
}

void EntryList::release_written(const char* end) {
  auto at = reinterpret_cast<std::uintptr_t>(end);
  auto holds = [&](const sys::PageBuffer& b) {
    auto start = reinterpret_cast<std::uintptr_t>(b.data());
    // The upper bound is inclusive because a write may end just behind the last byte.
    return at >= start && at <= start + b.capacity();
  };
  while (written_buffers_ < buffers_.size()) {
    sys::PageBuffer& buffer = buffers_[written_buffers_];
    if (end && holds(buffer)) {
      buffer.release_front(static_cast<std::size_t>(end - buffer.data()));
      return;
    }
    // A write that ends in the next buffer has passed this one; one that
    // ends in arena memory leaves the question to a later write.
    bool passed = !end || (written_buffers_ + 1 < buffers_.size() &&
                           holds(buffers_[written_buffers_ + 1]));
    if (!passed) return;
    // The emptied slot stays in the vector, so `written_buffers_` keeps its meaning as an index.
    buffer = sys::PageBuffer();
    ++written_buffers_;
  }
}

EntryList::const_iterator::const_iterator(const std::string_view* run,
                                          const std::string_view* end)
    : run_(run), end_(end) {
  load();
}

void EntryList::const_iterator::load() {
  if (run_ == end_) {
    // The null view is what makes an exhausted iterator equal to `end()`.
    current_ = {};
    return;
  }
  const char* start = run_->data() + offset_;
  // Every run ends in CR LF, so an LF is found. An entry "x\r" is stored as "x\r\r\n" and comes
  // back whole.
  const char* nl = util::find_lf(start, run_->size() - offset_);
  // Without the CR LF after it; a CR before those is the entry's own.
  current_ = std::string_view(start, static_cast<std::size_t>(nl - 1 - start));
}

EntryList::const_iterator& EntryList::const_iterator::operator++() {
  offset_ += current_.size() + 2;
  if (offset_ == run_->size()) {
    ++run_;
    offset_ = 0;
  }
  load();
  return *this;
}

GroupMap::SeededHash GroupMap::random_hash() {
  std::random_device random;
  return SeededHash{(static_cast<std::uint64_t>(random()) << 32) | random()};
}

// The arena lives on the heap so that the lists' pointers to it outlast a move of the map.
GroupMap::GroupMap() : arena_(new Arena), index_(0, random_hash()) {}

bool GroupMap::contains(const Header& header) const { return index_.count(header) != 0; }

void GroupMap::insert(Header header, EntryList entries) {
  entries.arena_ = arena_.get();
  // This must precede `push_back`: the size is still the new group's position, and `header` has
  // not been moved from.
  index_.emplace(header, groups_.size());
  groups_.push_back(Group{std::move(header), std::move(entries)});
}

EntryList& GroupMap::entries_mut(const Header& header) {
  auto found = index_.find(header);
  if (found == index_.end()) internal_failure("entries_mut: header not in the group store");
  // The reference survives later inserts, as a deque does not move its elements when it grows at
  // the end.
  return groups_[found->second].entries;
}

std::size_t GroupMap::SeededHash::operator()(const Header& header) const {
  // Each field's hash seeds the next; each covers its field's length, so
  // that moving bytes between fields changes the result.
  std::uint64_t h = seed;
  for (const std::string* field :
       {&header.beraternummer, &header.mandantennummer, &header.abrechnungszeitraum}) {
    h = util::hash(*field, h);
  }
  return static_cast<std::size_t>(h);
}

}  // namespace converter::formats::datev_lohn_gehalt

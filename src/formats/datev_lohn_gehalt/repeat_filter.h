// A bit filter over the entries read so far, for telling cheaply which
// export files may share entries with an earlier file of their group.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/hash.h"

namespace converter::formats::datev_lohn_gehalt {

// One bit for each of 2^23 slots (1 MiB), set by every entry noted, each
// entry's slot chosen by three words of it and its length
// (util::sample_hash) and by its group; a group's entries stay within a
// region of 2^15 slots. An entry whose bit is clear was never
// noted in its group; one whose bit is set may have been. So a file with
// fewer than half of its entries seen can share no more than that with any
// earlier file of its group, and needs no closer look. The filter fills as
// entries come: a group of a few thousand entries leaves most bits of its
// region clear; a larger one gets more of its files looked at closely, and
// none is missed.
class RepeatFilter {
 public:
  // The filter for the entries of one file of the group `group`.
  class File {
   public:
    // Whether `entry` may have been noted before in the group; notes it.
    bool seen(std::string_view entry) {
      std::uint64_t slot = region_ | (util::sample_hash(entry) >> (64 - region_bits));
      std::uint64_t& word = bits_[slot / 64];
      std::uint64_t bit = std::uint64_t{1} << (slot % 64);
      bool was = (word & bit) != 0;
      word |= bit;
      return was;
    }

   private:
    friend class RepeatFilter;
    File(std::uint64_t* bits, std::uint64_t region) : bits_(bits), region_(region) {}
    std::uint64_t* bits_;
    std::uint64_t region_;  // the group's first slot
  };

  File file(const void* group) {
    if (bits_.empty()) bits_.assign(std::size_t{1} << (slot_bits - 6), 0);
    auto address = reinterpret_cast<std::uintptr_t>(group);
    std::uint64_t region =
        util::hash({reinterpret_cast<const char*>(&address), sizeof address}) >> (64 - slot_bits);
    return File(bits_.data(), region & ~((std::uint64_t{1} << region_bits) - 1));
  }

 private:
  static constexpr int slot_bits = 23;
  // A group's entries stay within 2^15 slots (4 KiB), which the processor's
  // nearest cache holds while a file is read.
  static constexpr int region_bits = 15;

  std::vector<std::uint64_t> bits_;
};

}  // namespace converter::formats::datev_lohn_gehalt

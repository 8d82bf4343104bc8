// Large buffers: what whole pages they keep and give back, the same on every
// platform.
#include "sys/page_buffer.h"

#include <algorithm>
#include <new>

namespace converter::sys {

void PageBuffer::out_of_memory() {
  // The handler runs once; if it returns, the allocation is not tried again here.
  if (auto handler = std::get_new_handler()) handler();
  throw std::bad_alloc();
}

void PageBuffer::shrink(std::size_t size) {
  std::size_t keep = round_up(size, page_size());
  if (keep >= capacity_) return;
  if (keep == 0) {
    *this = PageBuffer();
    return;
  }
  cut(data_ + keep, capacity_ - keep);
  capacity_ = keep;
}

void PageBuffer::release(std::size_t offset, std::size_t size) {
  std::size_t page = page_size();
  // Rounds inwards, so bytes outside the range survive: with 4096-byte pages, offset 100 and size
  // 10000 empty only 4096 to 8192.
  std::size_t first = round_up(offset, page);
  std::size_t last = (offset + size) / page * page;
  if (first < last) empty(data_ + first, last - first);
}

void PageBuffer::release_front(std::size_t size) {
  std::size_t unit = release_unit();
  std::size_t upto = std::min(size, capacity_) / unit * unit;
  // Sizes count from the buffer's start, so a repeated or smaller call does nothing and a larger
  // one empties only the new units.
  if (upto <= released_) return;
  empty(data_ + released_, upto - released_);
  released_ = upto;
}

}  // namespace converter::sys

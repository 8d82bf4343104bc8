// Large buffers on Windows: whole reservation units of VirtualAlloc.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "sys/page_buffer.h"

namespace converter::sys {

namespace {

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// Large pages need a privilege that ordinary accounts lack, so these are
// normal pages, in the whole reservation unit VirtualAlloc hands out anyway.
PageBuffer::PageBuffer(std::size_t capacity) {
  static const std::size_t granularity = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwAllocationGranularity);
  }();
  std::size_t size = round_up(capacity == 0 ? 1 : capacity, granularity);
  void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) {
    if (auto handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
  data_ = static_cast<char*>(p);
  capacity_ = size;
}

PageBuffer::~PageBuffer() {
  if (data_) ::VirtualFree(data_, 0, MEM_RELEASE);
}

namespace {

std::size_t page_size() {
  static const std::size_t page = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  return page;
}

}  // namespace

// The pages stay reserved until the whole buffer is released.
void PageBuffer::shrink(std::size_t size) {
  std::size_t keep = round_up(size, page_size());
  if (keep >= capacity_) return;
  if (keep == 0) {
    *this = PageBuffer();
    return;
  }
  ::VirtualFree(data_ + keep, capacity_ - keep, MEM_DECOMMIT);
  capacity_ = keep;
}

void PageBuffer::release(std::size_t offset, std::size_t size) {
  std::size_t page = page_size();
  std::size_t first = round_up(offset, page);
  std::size_t last = (offset + size) / page * page;
  if (first < last) ::VirtualFree(data_ + first, last - first, MEM_DECOMMIT);
}

void PageBuffer::release_front(std::size_t size) {
  std::size_t upto = std::min(size, capacity_) / page_size() * page_size();
  if (upto <= released_) return;
  ::VirtualFree(data_ + released_, upto - released_, MEM_DECOMMIT);
  released_ = upto;
}

// Windows cannot move a reservation: a new buffer takes the bytes.
void PageBuffer::grow(std::size_t capacity) {
  if (capacity <= capacity_) return;
  PageBuffer bigger(capacity);
  std::memcpy(bigger.data(), data_, capacity_);
  *this = std::move(bigger);
}

}  // namespace converter::sys

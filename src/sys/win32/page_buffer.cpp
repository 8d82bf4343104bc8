// Large buffers on Windows: whole reservation units of VirtualAlloc.
#include <windows.h>

#include <cstring>
#include <utility>

#include "sys/page_buffer.h"

namespace converter::sys {

std::size_t PageBuffer::page_size() {
  static const std::size_t page = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  return page;
}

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
  if (!p) out_of_memory();
  data_ = static_cast<char*>(p);
  capacity_ = size;
}

PageBuffer::~PageBuffer() {
  if (data_) ::VirtualFree(data_, 0, MEM_RELEASE);
}

// The pages stay reserved until the whole buffer is released.
void PageBuffer::cut(char* at, std::size_t size) { ::VirtualFree(at, size, MEM_DECOMMIT); }
void PageBuffer::empty(char* at, std::size_t size) { ::VirtualFree(at, size, MEM_DECOMMIT); }
std::size_t PageBuffer::release_unit() const { return page_size(); }

// Windows cannot move a reservation: a new buffer takes the bytes.
void PageBuffer::grow(std::size_t capacity) {
  if (capacity <= capacity_) return;
  PageBuffer bigger(capacity);
  std::memcpy(bigger.data(), data_, capacity_);
  *this = std::move(bigger);
}

}  // namespace converter::sys

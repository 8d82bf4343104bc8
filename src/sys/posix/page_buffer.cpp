// Large buffers on POSIX: anonymous mappings, on huge pages where offered.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "sys/page_buffer.h"

namespace converter::sys {

namespace {

constexpr std::size_t huge_page = 2 << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

std::size_t page_size() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

PageBuffer::PageBuffer(std::size_t capacity) {
  std::size_t page = page_size();
  std::size_t size = round_up(capacity == 0 ? 1 : capacity, page);
  // Over-allocate to place the buffer on a huge-page boundary, then give the
  // rest back.
  std::size_t span = size >= huge_page ? size + huge_page : size;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    if (auto handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
  char* start = static_cast<char*>(p);
  if (span != size) {
    char* aligned = reinterpret_cast<char*>(
        round_up(reinterpret_cast<std::uintptr_t>(start), huge_page));
    if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    char* end = start + span;
    if (aligned + size != end) ::munmap(aligned + size, static_cast<std::size_t>(end - aligned - size));
    start = aligned;
    ::madvise(start, size, MADV_HUGEPAGE);
  }
  data_ = start;
  capacity_ = size;
}

PageBuffer::~PageBuffer() {
  if (data_) ::munmap(data_, capacity_);
}

void PageBuffer::shrink(std::size_t size) {
  std::size_t keep = round_up(size, page_size());
  if (keep >= capacity_) return;
  if (keep == 0) {
    *this = PageBuffer();
    return;
  }
  ::munmap(data_ + keep, capacity_ - keep);
  capacity_ = keep;
}

// Released pages stay mapped, only emptied: a hole in the mapping could be
// taken by another mapping, which the destructor's unmapping of the whole
// buffer would then tear away.
void PageBuffer::release(std::size_t offset, std::size_t size) {
  std::size_t page = page_size();
  std::size_t first = round_up(offset, page);
  std::size_t last = (offset + size) / page * page;
  if (first < last) ::madvise(data_ + first, last - first, MADV_DONTNEED);
}

void PageBuffer::release_front(std::size_t size) {
  bool huge = capacity_ >= huge_page && reinterpret_cast<std::uintptr_t>(data_) % huge_page == 0;
  std::size_t unit = huge ? huge_page : page_size();
  std::size_t upto = std::min(size, capacity_) / unit * unit;
  if (upto <= released_) return;
  ::madvise(data_ + released_, upto - released_, MADV_DONTNEED);
  released_ = upto;
}

void PageBuffer::grow(std::size_t capacity) {
  std::size_t size = round_up(capacity, page_size());
  if (size <= capacity_) return;
  void* p = ::mremap(data_, capacity_, size, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    if (auto handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
  data_ = static_cast<char*>(p);
  capacity_ = size;
}

}  // namespace converter::sys

// Large buffers on POSIX: anonymous mappings, on huge pages where offered.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "sys/page_buffer.h"

namespace converter::sys {

namespace {

constexpr std::size_t huge_page = 2 << 20;

}  // namespace

std::size_t PageBuffer::page_size() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

PageBuffer::PageBuffer(std::size_t capacity) {
  std::size_t page = page_size();
  std::size_t size = round_up(capacity == 0 ? 1 : capacity, page);
  // Over-allocate to place the buffer on a huge-page boundary, then give the
  // rest back.
  std::size_t span = size >= huge_page ? size + huge_page : size;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) out_of_memory();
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

void PageBuffer::cut(char* at, std::size_t size) { ::munmap(at, size); }

// Released pages stay mapped, only emptied: a hole in the mapping could be
// taken by another mapping, which the destructor's unmapping of the whole
// buffer would then tear away.
void PageBuffer::empty(char* at, std::size_t size) { ::madvise(at, size, MADV_DONTNEED); }

// A huge page at a time where the buffer lies on huge pages, so that none
// is split.
std::size_t PageBuffer::release_unit() const {
  bool huge = capacity_ >= huge_page && reinterpret_cast<std::uintptr_t>(data_) % huge_page == 0;
  return huge ? huge_page : page_size();
}

void PageBuffer::grow(std::size_t capacity) {
  std::size_t size = round_up(capacity, page_size());
  if (size <= capacity_) return;
  void* p = ::mremap(data_, capacity_, size, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) out_of_memory();
  data_ = static_cast<char*>(p);
  capacity_ = size;
}

}  // namespace converter::sys

// Memory for large buffers, taken from the system in whole pages.
#pragma once

#include <cstddef>
#include <utility>

namespace converter::sys {

// Memory for large buffers, in whole pages and on huge pages where the system
// offers them, so that filling it costs few page faults. Not zero-filled.
// Exhausted memory ends the process through the new-handler.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t capacity);
  PageBuffer(PageBuffer&& other) noexcept
      : data_(other.data_), capacity_(other.capacity_), released_(other.released_) {
    other.data_ = nullptr;
    other.capacity_ = 0;
    other.released_ = 0;
  }
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    PageBuffer old(std::move(*this));
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(released_, other.released_);
    return *this;
  }
  ~PageBuffer();

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Keeps the first `size` bytes where they are and gives the whole pages
  // after them back to the system; the capacity becomes `size` rounded up
  // to pages.
  void shrink(std::size_t size);
  // Gives the whole pages within [offset, offset + size) back to the system;
  // their bytes must not be touched again.
  void release(std::size_t offset, std::size_t size);
  // Makes room for at least `capacity` bytes, keeping the bytes held; the
  // buffer may move. Not after `release`: Windows copies the bytes over.
  void grow(std::size_t capacity);
  // Gives back the whole pages among the first `size` bytes that an earlier
  // call has not given back, a huge page at a time where the buffer lies on
  // huge pages, so that none is split; those bytes must not be touched again.
  void release_front(std::size_t size);

 private:
  // Each platform's (posix/, win32/page_buffer.cpp): the system's page, the
  // unit release_front gives back in, and whole pages given back: for good at
  // the buffer's end (`cut`), or emptied where they stand (`empty`).
  static std::size_t page_size();
  std::size_t release_unit() const;
  static void cut(char* at, std::size_t size);
  static void empty(char* at, std::size_t size);

  // Ends the process through the new-handler where there is one.
  [[noreturn]] static void out_of_memory();
  static std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t released_ = 0;  // by release_front
};

}  // namespace converter::sys

// Inside the platform layer: the loops of read_file and read_start, over a
// platform's read of an open file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/page_buffer.h"
#include "sys/testing/fault.h"

namespace converter::sys {

// `read(to, wanted)` reads at most `wanted` (> 0) bytes at `to` from the open
// file's position: how many it read, 0 at the end, or the error (an
// interrupted read retried by the platform).

// The length the system reports for a file, as read_file trusts it: none
// where it is 0 or the tests make reads short.
inline std::size_t trusted_length(std::uint64_t reported) {
  return reported > 0 && !fault::short_reads ? static_cast<std::size_t>(reported) : 0;
}

// A piece of `wanted` bytes, made shorter where the tests say.
inline std::size_t piece_of(std::size_t wanted) {
  return fault::short_reads ? std::min(wanted, *fault::short_reads) : wanted;
}

// The whole file into `buffer`, as read_file describes, given the length
// the system reported when it was opened.
template <class Read>
std::expected<std::string_view, IoError> read_whole(
    std::uint64_t reported, PageBuffer& buffer,
    const std::function<void(std::string_view)>& on_read, Read read) {
  std::size_t expected = trusted_length(reported);
  // The first read asks for one byte more than the length and two bytes stay
  // beyond the text, so reaching the end needs no larger buffer.
  if (buffer.capacity() < expected + 1 + read_spare) buffer = PageBuffer(expected + 1 + read_spare);
  std::size_t size = 0;
  for (;;) {
    if (size + read_spare >= buffer.capacity()) {
      // The file is longer than it was at the start: keep reading to its end.
      PageBuffer bigger(buffer.capacity() * 2);
      std::memcpy(bigger.data(), buffer.data(), size);
      buffer = std::move(bigger);
    }
    std::size_t wanted = piece_of(std::min(buffer.capacity() - read_spare - size, read_piece));
    std::expected<std::size_t, IoError> n = read(buffer.data() + size, wanted);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    size += *n;
    if (on_read) on_read(std::string_view(buffer.data(), size));
    // A read that comes back short exactly at the length the system gave is
    // at the end, which saves the read that would return nothing. Short reads
    // anywhere else (procfs, network file systems) say nothing about the end.
    if (expected > 0 && size == expected && *n < wanted) break;
  }
  return std::string_view(buffer.data(), size);
}

// No more than the first `most` bytes, as read_start describes.
template <class Read>
std::expected<std::string, IoError> read_most(std::size_t most, Read read) {
  std::string start(most, '\0');
  std::size_t size = 0;
  while (size < most) {
    std::expected<std::size_t, IoError> n = read(start.data() + size, piece_of(most - size));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    size += *n;
  }
  start.resize(size);
  return start;
}

}  // namespace converter::sys

// Reader threads that read export files ahead of the walk.
#include "formats/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "sys/files.h"
#include "sys/page_buffer.h"
#include "sys/thread.h"

namespace converter::formats {

using datev_lohn_gehalt::ReadExport;

namespace {

// Only files this small tell how long an open takes: a large one's time is
// its bytes'.
constexpr std::size_t timed_size = 64 * 1024;
// Files timed before another reader is considered.
constexpr int timed_files = 4;
// Files read before the walk's thread is woken for them.
constexpr std::size_t told_files = 8;
// Buffers kept for the readers to fill again.
constexpr std::size_t kept_buffers = 32;

}  // namespace

struct ReadAhead::Shared {
  struct Slot {
    sys::FileRef file;
    std::optional<ReadExport> read;
    // What a reader threw instead (an internal failure), for the walk's
    // thread to throw in its turn: the run ends as if it had read the file.
    std::exception_ptr failure;
    bool taken() const { return read.has_value() || failure; }
  };

  mutable std::mutex mutex;
  std::condition_variable work;  // for the readers: a file to read, or stop
  std::condition_variable done;  // for the walk: the earliest file is read
  std::deque<Slot> slots;        // handed over and not yet taken, in order
  std::size_t next = 0;          // slots[next] is the next to read
  std::size_t held_bytes = 0;    // in the buffers of files read, not taken
  // Directories held by files not yet read, with the number of such files.
  std::unordered_map<const sys::OpenDir*, std::size_t> dirs;
  std::vector<sys::PageBuffer> buffers;
  std::size_t files_read = 0;
  int timed = 0;
  std::chrono::steady_clock::duration time_taken{};
  // Counts a small file's read toward telling whether opens are slow; a
  // large one's time is its length's, not the share's. The lock is held.
  void time_read(std::size_t size, std::chrono::steady_clock::duration took) {
    if (size > timed_size) return;
    ++timed;
    time_taken += took;
  }
  std::size_t untold = 0;  // files read since the walk's thread was last woken
  bool stop = false;

  bool has_work(std::size_t window) const {
    return next < slots.size() && (held_bytes == 0 || held_bytes < window);
  }
};

ReadAhead::ReadAhead(ReadAheadOptions options)
    : options_(std::move(options)), shared_(new Shared) {}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->work.notify_all();
  for (sys::Thread& thread : threads_) thread.join();
}

bool ReadAhead::start() {
  if (options_.most_readers == 0 || !threads_.empty()) return !threads_.empty();
  auto thread = options_.start_thread([this] { run_reader(); });
  if (!thread) {
    options_.most_readers = 0;
    return false;
  }
  threads_.push_back(std::move(*thread));
  return true;
}

sys::PageBuffer ReadAhead::take_buffer() {
  sys::PageBuffer buffer;
  if (!shared_->buffers.empty()) {
    buffer = std::move(shared_->buffers.back());
    shared_->buffers.pop_back();
  }
  return buffer;
}

ReadExport ReadAhead::read_here(const sys::FileRef& file) {
  sys::PageBuffer buffer;
  {
    std::lock_guard lock(shared_->mutex);
    buffer = take_buffer();
  }
  auto begun = std::chrono::steady_clock::now();
  ReadExport read = options_.read(file, std::move(buffer));
  auto took = std::chrono::steady_clock::now() - begun;
  std::lock_guard lock(shared_->mutex);
  shared_->time_read(read.size, took);
  return read;
}

bool ReadAhead::has_room(const sys::FileRef& file) const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->slots.empty()) return true;
  if (shared_->slots.size() >= options_.most_files) return false;
  return !file.dir || shared_->dirs.contains(file.dir.get()) ||
         shared_->dirs.size() < options_.most_dirs;
}

void ReadAhead::hand_over(sys::FileRef file) {
  {
    std::lock_guard lock(shared_->mutex);
    if (file.dir) ++shared_->dirs[file.dir.get()];
    shared_->slots.push_back({std::move(file), std::nullopt, nullptr});
  }
  shared_->work.notify_one();
}

ReadExport ReadAhead::take() {
  std::optional<ReadExport> read;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->done.wait(lock, [&] { return shared_->slots.front().taken(); });
    if (auto failure = shared_->slots.front().failure) std::rethrow_exception(failure);
    read = std::move(shared_->slots.front().read);
    shared_->slots.pop_front();
    --shared_->next;
    shared_->held_bytes -= read->buffer.capacity();
  }
  shared_->work.notify_all();
  add_reader_when_slow();
  return std::move(*read);
}

void ReadAhead::give_back(sys::PageBuffer buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > datev_lohn_gehalt::keep_size) return;
  std::lock_guard lock(shared_->mutex);
  if (shared_->buffers.size() < kept_buffers) shared_->buffers.push_back(std::move(buffer));
}

std::size_t ReadAhead::files_read() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->files_read;
}

void ReadAhead::add_reader_when_slow() {
  if (threads_.size() >= options_.most_readers) return;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->timed < timed_files) return;
    bool slow = shared_->time_taken >= timed_files * options_.slow_read;
    shared_->timed = 0;
    shared_->time_taken = {};
    if (!slow) return;
  }
  if (threads_.empty()) {
    start();
    return;
  }
  auto thread = options_.start_thread([this] { run_reader(); });
  if (thread) {
    threads_.push_back(std::move(*thread));
  } else {
    options_.most_readers = threads_.size();
  }
}

// The body of each reader: the next file not yet read, while the window has
// room, one after the other, until stopped.
void ReadAhead::run_reader() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.work.wait(lock, [&] { return s.stop || s.has_work(options_.window); });
    if (s.stop) return;
    Shared::Slot& slot = s.slots[s.next++];
    sys::FileRef file = std::move(slot.file);
    sys::PageBuffer buffer = take_buffer();
    lock.unlock();
    auto begun = std::chrono::steady_clock::now();
    std::optional<ReadExport> result;
    std::exception_ptr failure;
    try {
      result.emplace(options_.read(file, std::move(buffer)));
    } catch (...) {
      failure = std::current_exception();
    }
    auto took = std::chrono::steady_clock::now() - begun;
    // Closed, unless the walk still holds it, before the walk may open another.
    const sys::OpenDir* dir = file.dir.get();
    file.dir.reset();
    lock.lock();
    if (dir) {
      auto held = s.dirs.find(dir);
      if (--held->second == 0) s.dirs.erase(held);
    }
    if (failure) {
      slot.failure = failure;
      s.done.notify_one();
      continue;
    }
    ReadExport& read = *result;
    s.held_bytes += read.buffer.capacity();
    ++s.files_read;
    s.time_read(read.size, took);
    // The slot stays where it is: the walk takes only read slots.
    bool large = slot.read.emplace(std::move(read)).large;
    // Told in batches, so that the walk's thread, when it waits, wakes once
    // for several small files; at once where this is the file it waits for,
    // and always before this reader may wait itself.
    if (++s.untold >= told_files || large || &slot == &s.slots.front() ||
        !s.has_work(options_.window)) {
      s.untold = 0;
      s.done.notify_one();
    }
  }
}

}  // namespace converter::formats

// Export files read ahead of the reading phase's walk, by reader threads, and
// handed back in the order they were handed over.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "formats/datev_lohn_gehalt/datev_lohn_gehalt.h"
#include "formats/mod.h"
#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/page_buffer.h"
#include "sys/thread.h"

namespace converter::formats {

struct ReadAheadOptions {
  using StartThread =
      std::function<std::expected<sys::Thread, sys::IoError>(std::function<void()> body)>;

  // Readers at most; with 0 every file is read in order by the walk's thread.
  std::size_t most_readers = 8;
  // A reader begins no file while the buffers of files read and not yet
  // taken hold this many bytes: at most this plus one file per reader is
  // held. A large file is read whole all the same.
  std::size_t window = 4 << 20;
  // Files handed over and not yet taken.
  std::size_t most_files = 256;
  // Directories that files handed over and not yet read may hold open; the
  // walk holds that many fewer, so that both keep within its budget.
  std::size_t most_dirs = 3;
  // Threads that list directories ahead of the walk once readers start:
  // there the walk's own opens and listings, four requests a folder, are
  // what the run waits for. Each takes one of the walk's directories.
  std::size_t most_listers = 3;
  // Files are read in order until four small files in a row took this long
  // each on average to open and read, as on a share, where every request
  // waits for the network; then one reader starts, and another joins each
  // time four more were as slow. On a local disk reading in order is as
  // fast: the walk's thread is busy with the records meanwhile, and more
  // readers contend in the kernel.
  std::chrono::microseconds slow_read{1000};
  StartThread start_thread = sys::Thread::start;
  // What reads one file, on a reader or on the walk's thread; what it
  // throws (an internal failure) is thrown by take() in the file's turn.
  std::function<datev_lohn_gehalt::ReadExport(const sys::FileRef&, sys::PageBuffer)> read =
      datev_lohn_gehalt::read_export;
};

// The reading phase's walk is the only one to hand over and take; readers only
// read (datev_lohn_gehalt::read_export). Fault hooks of the platform layer
// are read by the readers too: they must not change while a ReadAhead lives.
class ReadAhead {
 public:
  explicit ReadAhead(ReadAheadOptions options);
  ~ReadAhead();  // stops the readers and waits for their end
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts the first reader; false when options allow none or the system
  // cannot start a thread, and nothing is to be handed over then.
  bool start();
  // Whether readers read ahead: only then is anything to be handed over.
  bool reading_ahead() const { return !threads_.empty(); }
  // Reads `file` on the calling thread, timed like the readers' files.
  datev_lohn_gehalt::ReadExport read_here(const sys::FileRef& file);
  // Starts a reader when the files timed since the last look were slow.
  // One that cannot start is not tried again: with none, files are read in
  // order, with some, they go on.
  void add_reader_when_slow();
  // Whether `file` can be handed over now, within the number of files and
  // of directories held. Always true when nothing is handed over.
  bool has_room(const sys::FileRef& file) const;
  void hand_over(sys::FileRef file);
  // The read of the earliest file handed over and not yet taken, once it is
  // read; there must be one.
  datev_lohn_gehalt::ReadExport take();
  // A buffer whose text is no longer needed, to be filled again.
  void give_back(sys::PageBuffer buffer);

  std::size_t readers() const { return threads_.size(); }
  std::size_t files_read() const;

 private:
  struct Shared;
  void run_reader();
  sys::PageBuffer take_buffer();

  ReadAheadOptions options_;
  std::unique_ptr<Shared> shared_;
  std::vector<sys::Thread> threads_;
};

// read_files with `options` for reading ahead; read_files(format) takes
// the defaults.
std::expected<Checks, FormatError> read_files(datev_lohn_gehalt::DatevLohnGehaltFormat& format,
                                              const ReadAheadOptions& options);

}  // namespace converter::formats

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
#include "sys/sys.h"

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
  // One reader starts; another joins whenever four small files in a row
  // took this long each on average to open and read, as on a share, where
  // every request waits for the network. On a local disk one reader is
  // fastest: more contend in the kernel.
  std::chrono::microseconds slow_read{1000};
  StartThread start_thread = sys::Thread::start;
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
  // Whether `file` can be handed over now, within the number of files and
  // of directories held. Always true when nothing is handed over.
  bool has_room(const sys::FileRef& file) const;
  void hand_over(sys::FileRef file);
  // The read of the earliest file handed over and not yet taken, once it is
  // read; there must be one.
  datev_lohn_gehalt::ReadExport take();
  // A buffer whose text is no longer needed, for the readers to fill again.
  void give_back(sys::PageBuffer buffer);

  std::size_t readers() const { return threads_.size(); }
  std::size_t files_read() const;

 private:
  struct Shared;
  void run_reader();
  void add_reader_when_slow();

  ReadAheadOptions options_;
  std::unique_ptr<Shared> shared_;
  std::vector<sys::Thread> threads_;
};

// read_files with `options` for reading ahead; read_files(format) takes
// the defaults.
std::expected<Checks, FormatError> read_files(datev_lohn_gehalt::DatevLohnGehaltFormat& format,
                                              const ReadAheadOptions& options);

}  // namespace converter::formats

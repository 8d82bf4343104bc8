// Directories listed ahead of the walk by lister threads, where opens are slow.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sys/files.h"
#include "sys/listing.h"
#include "sys/thread.h"

namespace converter::sys {

// Lists the directories handed over, each opened through its parent and
// closed again, so that the walk finds their entries ready. The walk opens
// each one itself all the same and uses the entries only when it is the
// directory listed (DirId): a name swapped meanwhile is listed anew.
// Each lister holds one directory open while it lists it, and a parent
// handed over stays open until its jobs are done or dropped (forget).
class ListAhead {
 public:
  struct Listing {
    DirId id;
    std::deque<ListedChild> entries;
  };

  ListAhead() = default;
  ~ListAhead();  // drops what is queued and waits for the listers' end
  ListAhead(const ListAhead&) = delete;
  ListAhead& operator=(const ListAhead&) = delete;

  // Starts up to `listers` threads; how many started.
  std::size_t start(std::size_t listers);
  bool active() const { return !threads_.empty(); }
  // Whether another directory can be handed over.
  bool has_room() const;
  // Queues the directory `name` in `parent`, known to the walk by `path`.
  void hand_over(std::shared_ptr<OpenDir> parent, std::string name, std::string path);
  // The listing of the directory handed over as `path`, once listed; none
  // when it was not handed over or could not be listed whole.
  std::optional<Listing> take(const std::string& path);
  // Drops the queued directories of `parent` and waits until no lister
  // holds it, so that closing it closes its handle.
  void forget(const OpenDir* parent);

 private:
  struct Job {
    std::shared_ptr<OpenDir> parent;
    std::string name;
    std::string path;
  };
  void run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Job> queue_;
  std::vector<const OpenDir*> listing_from_;  // the parent each busy lister holds
  // Handed over and not yet taken: listed (a value) or still to be (none).
  std::unordered_map<std::string, std::optional<Listing>> pending_;
  std::vector<Thread> threads_;
};

}  // namespace converter::sys

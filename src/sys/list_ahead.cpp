// Directories listed ahead of the walk by lister threads.
#include "sys/list_ahead.h"

#include <algorithm>
#include <utility>

namespace converter::sys {

namespace {

// Directories handed over and not yet taken, at most: their entries are
// held in memory.
constexpr std::size_t most_pending = 64;

}  // namespace

ListAhead::~ListAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  // Listers use the mutex, the queue and the map, so they must end while those members still
  // exist.
  threads_.clear();
}

std::size_t ListAhead::start(std::size_t listers) {
  for (std::size_t i = 0; i < listers; ++i) {
    auto thread = Thread::start([this] { run(); });
    if (!thread) break;
    threads_.push_back(std::move(*thread));
  }
  return threads_.size();
}

bool ListAhead::has_room() const {
  std::lock_guard lock(mutex_);
  return pending_.size() < most_pending;
}

void ListAhead::hand_over(std::shared_ptr<OpenDir> parent, std::string name, std::string path) {
  {
    std::lock_guard lock(mutex_);
    // The entry without a value means "still to be listed"; a path already pending is not queued
    // again.
    if (!pending_.try_emplace(path).second) return;
    queue_.push_back({std::move(parent), std::move(name), std::move(path)});
  }
  changed_.notify_one();
}

std::optional<ListAhead::Listing> ListAhead::take(const std::string& path) {
  std::unique_lock lock(mutex_);
  auto it = pending_.find(path);
  if (it == pending_.end()) return std::nullopt;
  // The iterator is used again after the wait: listers only fill in the value, and the caller must
  // not hand over or forget directories meanwhile.
  changed_.wait(lock, [&] { return it->second.has_value(); });
  std::optional<Listing> listing = std::move(it->second);
  pending_.erase(it);
  // An empty id marks a directory that could not be listed whole.
  if (listing->id == DirId{}) return std::nullopt;
  return listing;
}

void ListAhead::forget(const OpenDir* parent) {
  std::unique_lock lock(mutex_);
  std::erase_if(queue_, [&](const Job& job) {
    if (job.parent.get() != parent) return false;
    // Without its entry, a later take of this path returns none at once instead of waiting for a
    // listing nobody will make.
    pending_.erase(job.path);
    return true;
  });
  changed_.wait(lock, [&] {
    return std::find(listing_from_.begin(), listing_from_.end(), parent) == listing_from_.end();
  });
}

void ListAhead::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    const OpenDir* parent = job.parent.get();
    // Noted before the lock is released, so that forget sees this lister although the job has left
    // the queue.
    listing_from_.push_back(parent);
    lock.unlock();
    Listing listing;
    auto dir = open_dir(job.parent.get(), job.name, job.path, true);
    if (dir) {
      listing.id = dir_id(**dir);
      ListedChild child;
      for (;;) {
        auto step = read_listing(**dir, child);
        // An error part way clears the id, so the entries read so far are dropped below and take
        // gives none.
        if (!step) listing.id = {};
        if (!step || !*step) break;
        listing.entries.push_back(std::move(child));
      }
      dir->reset();
    }
    // The reference goes before the note in listing_from_ does: once forget returns, no lister
    // keeps the parent open.
    job.parent.reset();
    if (listing.id == DirId{}) listing.entries.clear();
    lock.lock();
    // Removes one note only, as other listers may be busy under the same parent.
    listing_from_.erase(std::find(listing_from_.begin(), listing_from_.end(), parent));
    auto it = pending_.find(job.path);
    if (it != pending_.end()) it->second = std::move(listing);
    changed_.notify_all();
  }
}

}  // namespace converter::sys

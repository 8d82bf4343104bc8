// The tree walk, built on the platform's directory listings.
#include <deque>
#include <vector>

#include "sys/listing.h"
#include "sys/sys.h"
#include "util/utf8.h"

namespace converter::sys {

// The walk keeps one frame per directory on the current path. A frame reads
// from its open listing until the open-listing budget forces it to read the
// rest of its entries into memory and close the listing.
struct Walker::Impl {
  struct Frame {
    ListingPtr listing;
    std::deque<ListedChild> buffered;
    std::string path;
    std::size_t depth = 0;
    bool broken_off = false;
  };

  std::string root;
  std::size_t max_open;
  std::vector<Frame> stack;
  std::size_t open_count = 0;
  bool root_done = false;
  // A directory produced by the last call, to be listed on the next.
  bool descend = false;
  std::string descend_path;
  std::size_t descend_depth = 0;

  void close_frame(Frame& f) {
    if (f.listing) {
      f.listing.reset();
      --open_count;
    }
  }

  // The next child of a frame's open listing, or false at its end.
  bool read_child(Frame& f, ListedChild& out) {
    switch (read_listing(*f.listing, out)) {
      case ListingStep::Child: return true;
      case ListingStep::BrokenOff: f.broken_off = true; break;
      case ListingStep::End: break;
    }
    return false;
  }

  void buffer_oldest_open() {
    for (Frame& f : stack) {
      if (!f.listing) continue;
      ListedChild child;
      while (read_child(f, child)) f.buffered.push_back(std::move(child));
      close_frame(f);
      return;
    }
  }

  static void error_item(WalkEntry& out, const std::string& path, std::size_t depth) {
    out.type = WalkEntry::Type::Error;
    out.path = path;
    out.name.clear();
    out.depth = depth;
  }

  void produce(WalkEntry& out, std::string path, std::string name, std::size_t depth,
               WalkEntry::Type type) {
    out.path = std::move(path);
    out.name = std::move(name);
    out.depth = depth;
    out.type = type;
    if (type == WalkEntry::Type::Directory) {
      descend = true;
      descend_path = out.path;
      descend_depth = depth;
    }
  }

  bool next(WalkEntry& out) {
    if (!root_done) {
      root_done = true;
      WalkEntry::Type type = root_type(root);
      if (type == WalkEntry::Type::Error) {
        error_item(out, root, 0);
      } else {
        produce(out, root, utf8::to_lossy(root), 0, type);
      }
      return true;
    }
    if (descend) {
      descend = false;
      if (open_count >= max_open) buffer_oldest_open();
      ListingPtr listing = open_listing(descend_path);
      if (!listing) {
        error_item(out, descend_path, descend_depth);
        return true;
      }
      ++open_count;
      stack.push_back(Frame{std::move(listing), {}, std::move(descend_path), descend_depth, false});
    }
    while (!stack.empty()) {
      Frame& f = stack.back();
      ListedChild child;
      bool have = false;
      if (!f.buffered.empty()) {
        child = std::move(f.buffered.front());
        f.buffered.pop_front();
        have = true;
      } else if (f.listing) {
        have = read_child(f, child);
      }
      if (have) {
        produce(out, join_path(f.path, child.path_name), std::move(child.name), f.depth + 1,
                child.type);
        return true;
      }
      Frame done = std::move(f);
      close_frame(done);
      stack.pop_back();
      if (done.broken_off) {
        error_item(out, done.path, done.depth);
        return true;
      }
    }
    return false;
  }
};

Walker::Walker(std::string root, std::size_t max_open) : impl_(new Impl) {
  impl_->root = std::move(root);
  impl_->max_open = max_open == 0 ? 1 : max_open;
}

Walker::~Walker() = default;

bool Walker::next(WalkEntry& out) { return impl_->next(out); }

}  // namespace converter::sys

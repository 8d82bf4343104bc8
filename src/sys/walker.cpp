// The tree walk, built on the platform's directory listings.
#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/list_ahead.h"
#include "sys/listing.h"
#include "sys/walk.h"
#include "util/utf8.h"

namespace converter::sys {

// The walk keeps one frame per directory on the current path, and opens each
// directory through its parent's handle, so no path the system is given is
// longer than one name. A frame reads from its open listing until the budget
// of open directories forces it to read the rest of its entries into memory
// and close the directory. Frames close oldest first, so the open ones are
// always the deepest.
struct Walker::Impl {
  struct Frame {
    std::shared_ptr<OpenDir> dir;  // null while closed
    bool listing = false;          // entries still come from `dir`
    std::deque<ListedChild> buffered;
    std::string path_name;        // its name in the parent frame's directory
    std::size_t path_length = 0;  // its path is the first this many bytes of `path`
    std::optional<IoError> broken_off;  // why the listing ended early
    DirId id;  // taken when closed
  };

  // A directory produced by the last call, entered on this one.
  struct Descent {
    std::string path;
    std::string path_name;
  };

  std::string root;
  std::size_t max_open;
  std::vector<Frame> stack;  // stack[d] is the directory at depth d
  std::string path;          // the path of the top frame's directory
  std::size_t open_count = 0;
  bool root_done = false;
  std::optional<Descent> descent;
  ListAhead ahead;  // declared last: its listers end before the frames go

  bool next(WalkEntry& out) {
    // The last item does not hold its directory open against the budget.
    out.dir.reset();
    if (!root_done) {
      root_done = true;
      produce_root(out);
      return true;
    }
    if (descent && !enter(out)) return true;
    while (!stack.empty()) {
      ListedChild child;
      if (next_child(stack.back(), child)) {
        std::string child_path = join_path(path, child.path_name);
        produce(out, std::move(child_path), std::move(child), stack.size(), stack.back().dir);
        return true;
      }
      if (leave(out)) return true;
    }
    return false;
  }

  void produce_root(WalkEntry& out) {
    auto type = root_type(root);
    if (!type) {
      error_item(out, root, 0, std::move(type.error()));
    } else {
      produce(out, root, ListedChild{root, utf8::to_lossy(root), *type}, 0, nullptr);
    }
  }

  // Opens the directory last produced and makes it the top frame; false with
  // an error item in `out` when it cannot be listed.
  bool enter(WalkEntry& out) {
    Descent d = std::move(*descent);
    descent.reset();
    // Held here, the parent can be reached even when its listing is the one
    // closed to make room.
    std::shared_ptr<OpenDir> parent = stack.empty() ? nullptr : stack.back().dir;
    while (open_count >= max_open && close_oldest()) {
    }
    // Listed ahead, it is opened without listing, and the entries are used
    // only when it is the very directory that was listed.
    std::optional<ListAhead::Listing> listed = ahead.take(d.path);
    auto open = [&](bool list) {
      // A parent that could not be opened again leaves its subdirectories unreachable.
      return stack.empty() || parent
                 ? open_dir(parent.get(), d.path_name, d.path, list)
                 : std::unexpected(IoError::custom(
                       ErrorKind::NotFound, "its parent directory could not be opened again"));
    };
    auto dir = open(!listed);
    if (listed && (!dir || dir_id(**dir) != listed->id)) {
      listed.reset();
      dir = open(true);
    }
    parent.reset();
    if (!dir) {
      error_item(out, d.path, stack.size(), std::move(dir.error()));
      return false;
    }
    ++open_count;
    path = std::move(d.path);
    Frame& f = stack.emplace_back();
    f.dir = std::move(*dir);
    f.listing = true;
    f.path_name = std::move(d.path_name);
    f.path_length = path.size();
    if (listed) {
      f.buffered = std::move(listed->entries);
      f.listing = false;
    }
    if (ahead.active()) hand_over_subdirectories(f);
    return true;
  }

  // Hands the subdirectories of the frame just entered to the listers,
  // its own listing read whole first to find them.
  void hand_over_subdirectories(Frame& f) {
    ListedChild child;
    while (f.listing && read_child(f, child)) f.buffered.push_back(std::move(child));
    for (const ListedChild& c : f.buffered) {
      if (c.type != WalkEntry::Type::Directory) continue;
      if (!ahead.has_room()) break;
      ahead.hand_over(f.dir, c.path_name, join_path(path, c.path_name));
    }
  }

  // The next child of `f`, from its buffered entries first, then from its
  // open listing; false when it has none left.
  bool next_child(Frame& f, ListedChild& out) {
    if (!f.buffered.empty()) {
      out = std::move(f.buffered.front());
      f.buffered.pop_front();
      return true;
    }
    return f.listing && read_child(f, out);
  }

  // The next child of a frame's open listing, or false at its end.
  bool read_child(Frame& f, ListedChild& out) {
    auto step = read_listing(*f.dir, out);
    if (step && *step) return true;
    if (!step) f.broken_off = std::move(step.error());
    f.listing = false;
    return false;
  }

  // Closes the top frame, whose children are all produced, and has its
  // parent's listing open again. True with an error item in `out` when the
  // frame's listing had broken off.
  bool leave(WalkEntry& out) {
    Frame& f = stack.back();
    bool broken_off = f.broken_off.has_value();
    if (broken_off) error_item(out, path, stack.size() - 1, std::move(*f.broken_off));
    std::shared_ptr<OpenDir> left = std::move(f.dir);
    if (left) --open_count;
    stack.pop_back();
    if (!stack.empty()) {
      path.resize(stack.back().path_length);
      if (!stack.back().dir) reopen_parent(std::move(left));
    }
    return broken_off;
  }

  // The top frame's directory, closed to make room, open again: one step up
  // from the directory just left, as long as that leads to the directory it
  // was entered from; otherwise by the names from the root.
  void reopen_parent(std::shared_ptr<OpenDir> left) {
    Frame& parent = stack.back();
    if (left) {
      auto up = open_dir(left.get(), "..", path, false);
      if (up && dir_id(**up) == parent.id) parent.dir = std::move(*up);
      left.reset();
    }
    if (!parent.dir && !parent.buffered.empty()) {
      auto reopened = reopen_from_root(stack.size() - 1);
      // Its entries cannot be reached without going through a link or a
      // path longer than the system takes: the rest of it is an error,
      // like a listing that broke off.
      if (reopened) {
        parent.dir = std::move(*reopened);
      } else {
        parent.buffered.clear();
        parent.broken_off = std::move(reopened.error());
      }
    }
    if (parent.dir) ++open_count;
  }

  // False when no frame holds its directory open.
  bool close_oldest() {
    for (Frame& f : stack) {
      if (!f.dir) continue;
      ListedChild child;
      while (f.listing && read_child(f, child)) f.buffered.push_back(std::move(child));
      f.id = dir_id(*f.dir);
      // The listers hold it no longer either.
      ahead.forget(f.dir.get());
      f.dir.reset();
      --open_count;
      return true;
    }
    return false;
  }

  // Opens the closed directory of stack[depth] again, one name at a time from
  // the root: its ancestors have been closed before it.
  std::expected<std::shared_ptr<OpenDir>, IoError> reopen_from_root(std::size_t depth) {
    std::shared_ptr<OpenDir> dir;
    for (std::size_t d = 0; d <= depth; ++d) {
      const Frame& f = stack[d];
      auto opened = open_dir(dir.get(), f.path_name,
                             std::string_view(path).substr(0, f.path_length), false);
      if (!opened) return opened;
      dir = std::move(*opened);
    }
    return dir;
  }

  static void error_item(WalkEntry& out, const std::string& path, std::size_t depth,
                         IoError error) {
    out.type = WalkEntry::Type::Error;
    out.path = path;
    out.name.clear();
    out.path_name.clear();
    out.depth = depth;
    out.error = std::move(error);
  }

  void produce(WalkEntry& out, std::string entry_path, ListedChild child, std::size_t depth,
               std::shared_ptr<OpenDir> dir) {
    out.type = child.type;
    out.path = std::move(entry_path);
    out.name = std::move(child.name);
    out.depth = depth;
    out.dir = std::move(dir);
    out.path_name = std::move(child.path_name);
    out.error.reset();
    if (out.type == WalkEntry::Type::Directory) descent = Descent{out.path, out.path_name};
  }
};

Walker::Walker(std::string root, std::size_t max_open) : impl_(new Impl) {
  impl_->root = std::move(root);
  impl_->max_open = max_open == 0 ? 1 : max_open;
}

Walker::~Walker() = default;

bool Walker::next(WalkEntry& out) { return impl_->next(out); }

std::size_t Walker::list_ahead(std::size_t listers) {
  if (impl_->ahead.active() || !lists_ahead_safely()) return 0;
  listers = std::min(listers, impl_->max_open - 1);
  std::size_t started = impl_->ahead.start(listers);
  impl_->max_open -= started;
  return started;
}

}  // namespace converter::sys

// Inside the platform layer: the one directory listing at a time that the
// walker (walker.cpp) builds the tree walk from. Each platform file defines it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sys/sys.h"

namespace converter::sys {

struct ListedChild {
  std::string path_name;  // the name as it is joined into a path
  std::string name;       // the name as text, for display
  WalkEntry::Type type;   // as the listing reports it
};

struct Listing;
struct ListingCloser {
  void operator()(Listing* listing) const;
};
using ListingPtr = std::unique_ptr<Listing, ListingCloser>;

// The listing of directory `path` ("." and ".." left out), or nullptr when
// it cannot be listed.
ListingPtr open_listing(const std::string& path);

enum class ListingStep { Child, End, BrokenOff };
ListingStep read_listing(Listing& listing, ListedChild& out);

// `dir` and `name` joined with the platform's separator.
std::string join_path(const std::string& dir, std::string_view name);

// The type of the walk's root, or Error when it cannot be examined.
WalkEntry::Type root_type(const std::string& root);

}  // namespace converter::sys

// What a file carries beside its content on POSIX, as the replacement must
// keep it: inode flags and extended attributes (posix/file_metadata.cpp).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace converter::sys::posix {

// The inode flags (chattr's) of the file open as `fd`, but those that only
// tell how a file is stored; the errno where they cannot be asked.
std::expected<unsigned, int> kept_flags(int fd);
// Whether that errno says the file system has no inode flags at all.
bool no_flags_here(int error);
// Whether nothing can be removed from the folder open as `dir` (chattr +a
// or +i).
bool append_only_dir(int dir);
// The names of the extended attributes of `fd`; the errno where they cannot
// be listed (ENOTSUP: the file system keeps none).
std::expected<std::vector<std::string>, int> attribute_names(int fd);
// Puts on `to` the extended attributes of `from`, whose names are
// `from_names` and `to_names`: the user's, the access ACL and, where the
// run may see them (root), the trusted ones are copied; any other (a
// security label) must already be the same. What `from` lacks is removed
// from `to`, such as an ACL inherited from a default ACL. False where one
// cannot be set.
bool copy_attributes(int from, int to, const std::vector<std::string>& from_names,
                     const std::vector<std::string>& to_names);

}  // namespace converter::sys::posix

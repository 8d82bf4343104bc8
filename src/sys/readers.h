// Who may read a file: the form in which the platform tells it.
#pragma once

#include <string>
#include <utility>

namespace converter::sys {

// Who may read a file, as the platform tells it, in a form of its own: on
// POSIX the owner, the owning group, the permission bits and the access
// ACL; on Windows the owner and the DACL. Equal forms are the same readers,
// so a group keeps each distinct one of its exports once. An empty form is
// not known: it bounds a summary to the user running alone.
class Readers {
 public:
  Readers() = default;
  explicit Readers(std::string form) : form_(std::move(form)) {}
  bool known() const { return !form_.empty(); }
  const std::string& form() const { return form_; }
  bool operator==(const Readers&) const = default;

 private:
  std::string form_;
};

}  // namespace converter::sys

// Who may read a file on POSIX, and whether a summary's readers stay within
// its exports': the decision of the replacement, apart from the system.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/readers.h"
#include "sys/replace.h"

namespace converter::sys::posix {

// One entry of an access ACL as the kernel stores it in
// system.posix_acl_access (little-endian, after a 4-byte version 2).
struct AclEntry {
  enum Tag : std::uint16_t {
    UserObj = 0x01, User = 0x02, GroupObj = 0x04, Group = 0x08, Mask = 0x10, Other = 0x20,
  };
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;  // 4 read, 2 write, 1 execute
  std::uint32_t id = 0;    // for User and Group
  bool operator==(const AclEntry&) const = default;
};

// The rights of a file: owner, owning group, bits and, where it has one,
// its access ACL (whose mask the group bits then are).
struct FileRights {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;  // the permission bits alone
  std::vector<AclEntry> acl;
  bool operator==(const FileRights&) const = default;
};

// The readers form of a file from its metadata and the value of its
// system.posix_acl_access (empty: none), and back.
Readers readers_of(const FileRights& rights);
std::optional<FileRights> rights_of(const Readers& readers);
std::optional<std::vector<AclEntry>> parse_acl(std::string_view value);
std::string acl_value(const std::vector<AclEntry>& acl);

// The rights of the file open as `fd` (an O_PATH descriptor too), whose
// metadata is `st`; none where its ACL cannot be read.
std::optional<FileRights> file_rights(int fd, const struct stat& st);
// The same where `acls` says whether the file system keeps ACLs: false,
// none is asked; made false where the system answers that it keeps none.
std::optional<FileRights> file_rights(int fd, const struct stat& st, bool& acls);

// The groups an account is in, its primary one among them; none where the
// system does not know the account.
using GroupsOf = std::function<std::optional<std::vector<gid_t>>(uid_t)>;
// From the user database (getpwuid_r, getgrouplist).
std::optional<std::vector<gid_t>> groups_of(uid_t user);

// Whether every account that may read a file of `rights` may read each
// export of `exports` (the distinct readers of them). The owner of an export
// counts as its reader, as it may change the bits; `self`, who read them
// all, is within. What cannot be decided (an export's readers not known, an
// account's groups not known) counts as beyond.
bool within(const FileRights& rights, std::span<const Readers> exports, uid_t self,
            const GroupsOf& groups);

// `rights` with read taken from each class (owning group, other, named ACL
// entries) beyond the bound; its owner is `self` and keeps it.
FileRights narrowed(FileRights rights, std::span<const Readers> exports, uid_t self,
                    const GroupsOf& groups);

// What a replacement does with the rights at a name: nothing there gives a
// new file (narrowed); a file (`old`, none where it is no regular file or
// its rights are not known) within the bound keeps its rights; any other is
// replaced by a new file, or refused where the folder would not let another
// file take the name (`replaceable`).
ReplacedFile::Rights decide_rights(bool present, const std::optional<FileRights>& old,
                                   bool replaceable, std::span<const Readers> exports, uid_t self,
                                   const GroupsOf& groups);

}  // namespace converter::sys::posix

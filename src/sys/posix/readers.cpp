// Who may read a file on POSIX: the readers form of its owner, group, bits
// and access ACL, and the bound a summary's readers must stay within.
#include "sys/posix/readers.h"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/readers.h"
#include "sys/replace.h"

namespace converter::sys::posix {

namespace {

// Turns a file's owner, group, mode and access ACL into a compact byte form and back, and compares
// such rights with those of a set of exports. Rights are read from a descriptor or decoded from a
// form, and a view over them answers whether a user, a group or everyone may read. One walk over
// the reading classes finds those that some export would not let read; the check and the narrowing
// both run on it, so they agree on what lies beyond the bound. Whatever cannot be read or decoded
// counts as not known, and then nobody but the running user is within.
constexpr std::uint32_t acl_version = 2;
constexpr std::uint16_t read_bit = 4;

// Low byte first whatever the machine's order: 1000 (0x3e8) becomes e8 03 00 00.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Reads four bytes at `at` unchecked, so callers test the size first. The cast to unsigned char
// keeps a byte of 0x80 or more from spreading its sign over the higher bits.
std::uint32_t get32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return v;
}
std::uint16_t get16(std::string_view in, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(in[at]) |
                                    static_cast<unsigned char>(in[at + 1]) << 8);
}

// The bits an entry grants once the mask has had its say.
struct View {
  const FileRights& r;

  std::uint16_t mask() const {
    for (const AclEntry& e : r.acl) {
      if (e.tag == AclEntry::Mask) return e.perm;
    }
    // Without a mask entry nothing is held back: all three bits pass.
    return 7;
  }
  // With an ACL the mode's group bits show the mask, not the owning group's rights, so the entry
  // is asked first and the mode only where there is none.
  std::uint16_t group_obj() const {
    for (const AclEntry& e : r.acl) {
      if (e.tag == AclEntry::GroupObj) return e.perm & mask();
    }
    return (r.mode >> 3) & 7;
  }
  bool other_reads() const { return (r.mode & 04) != 0; }
  // Named entries of `tag`, with what the mask leaves them.
  template <class F>
  void each_named(std::uint16_t tag, F f) const {
    for (const AclEntry& e : r.acl) {
      if (e.tag == tag) f(e.id, static_cast<std::uint16_t>(e.perm & mask()));
    }
  }
  bool named_users_read() const {
    bool all = true;
    each_named(AclEntry::User, [&](std::uint32_t, std::uint16_t p) { all = all && (p & read_bit); });
    return all;
  }
  // Everyone may read: other, and every entry a reader could match first.
  bool everyone_reads() const {
    // Other's bit alone is not enough: with mode 0604 the owning group's members match the group
    // class first and are refused.
    if (!other_reads() || !named_users_read() || !(group_obj() & read_bit)) return false;
    bool all = true;
    each_named(AclEntry::Group, [&](std::uint32_t, std::uint16_t p) { all = all && (p & read_bit); });
    return all;
  }
  // Every member of `group` may read.
  bool group_reads(gid_t group) const {
    if (everyone_reads()) return true;
    // A member of the group may also have an entry as a user, which is matched before any group,
    // so one named user without read spoils the answer for the group.
    if (!named_users_read()) return false;
    bool grants = group == r.group && (group_obj() & read_bit);
    each_named(AclEntry::Group, [&](std::uint32_t id, std::uint16_t p) {
      grants = grants || (id == group && (p & read_bit));
    });
    return grants;
  }
  // `user` may read, in the order the kernel checks the entries.
  bool user_reads(uid_t user, const GroupsOf& groups_of) const {
    if (user == r.owner || everyone_reads()) return true;
    std::optional<bool> named;
    each_named(AclEntry::User, [&](std::uint32_t id, std::uint16_t p) {
      if (id == user) named = (p & read_bit) != 0;
    });
    // A named entry decides alone, even where one of the user's groups would grant more.
    if (named) return *named;
    auto groups = groups_of ? groups_of(user) : std::nullopt;
    // With the groups unknown, a refusing group entry cannot be ruled out, so the answer is no.
    if (!groups) return false;
    auto member = [&](gid_t g) { return std::find(groups->begin(), groups->end(), g) != groups->end(); };
    bool matched = member(r.group);
    bool grants = matched && (group_obj() & read_bit);
    each_named(AclEntry::Group, [&](std::uint32_t id, std::uint16_t p) {
      if (!member(id)) return;
      matched = true;
      grants = grants || (p & read_bit);
    });
    // Once any group matches, other no longer counts: mode 0604 refuses a member of the owning
    // group. Among several matching groups, one that grants is enough.
    return matched ? grants : other_reads();
  }
};

// Whether each export lets `test` pass; an export whose readers are not
// known lets nothing pass.
template <class Test>
bool every_export(std::span<const Readers> exports, Test test) {
  for (const Readers& readers : exports) {
    auto rights = rights_of(readers);
    if (!rights || !test(View{*rights})) return false;
  }
  return true;
}

bool user_within(uid_t user, std::span<const Readers> exports, uid_t self, const GroupsOf& groups) {
  return user == self || every_export(exports, [&](const View& e) { return e.user_reads(user, groups); });
}
bool group_within(gid_t group, std::span<const Readers> exports) {
  return every_export(exports, [&](const View& e) { return e.group_reads(group); });
}
bool other_within(std::span<const Readers> exports) {
  return every_export(exports, [](const View& e) { return e.everyone_reads(); });
}

// Calls `beyond` for each reading class of `rights` beyond the bound, with
// the entry to narrow (null: the bit in the mode), and the mode bit.
template <class F>
void each_beyond(FileRights& rights, std::span<const Readers> exports, uid_t self,
                 const GroupsOf& groups, F beyond) {
  View view{rights};
  // Taken once before the loop; `beyond` is handed only user and group entries, so the mask cannot
  // change on the way.
  std::uint16_t mask = view.mask();
  for (AclEntry& e : rights.acl) {
    if (!(e.perm & mask & read_bit)) continue;
    if (e.tag == AclEntry::User && !user_within(e.id, exports, self, groups)) beyond(&e, 0);
    if (e.tag == AclEntry::Group && !group_within(e.id, exports)) beyond(&e, 0);
    if (e.tag == AclEntry::GroupObj && !group_within(rights.group, exports)) beyond(&e, 0);
  }
  // Only without an ACL do the mode's group bits speak for the owning group; otherwise the loop
  // has dealt with its entry.
  if (rights.acl.empty() && (view.group_obj() & read_bit) && !group_within(rights.group, exports)) {
    beyond(nullptr, 040);
  }
  if (view.other_reads() && !other_within(exports)) beyond(nullptr, 04);
  // Reported whether or not the owner's read bit is set, as an owner is taken to read in any case.
  if (!user_within(rights.owner, exports, self, groups)) beyond(nullptr, 0400);
}

}  // namespace

Readers readers_of(const FileRights& rights) {
  std::string form;
  put32(form, rights.owner);
  put32(form, rights.group);
  put32(form, rights.mode & 07777);
  // An empty ACL adds nothing, so a form of exactly 12 bytes means that the mode tells all.
  if (!rights.acl.empty()) form += acl_value(rights.acl);
  return Readers(std::move(form));
}

std::optional<FileRights> rights_of(const Readers& readers) {
  std::string_view form = readers.form();
  if (form.size() < 12) return std::nullopt;
  FileRights rights;
  rights.owner = get32(form, 0);
  rights.group = get32(form, 4);
  rights.mode = get32(form, 8);
  if (form.size() > 12) {
    auto acl = parse_acl(form.substr(12));
    if (!acl) return std::nullopt;
    rights.acl = std::move(*acl);
  }
  return rights;
}

std::optional<std::vector<AclEntry>> parse_acl(std::string_view value) {
  // The size is tested first, since `get32` needs four bytes and the subtraction would wrap below
  // that. A value of 28 bytes holds three entries: 4 + 3 * 8.
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 || get32(value, 0) != acl_version) {
    return std::nullopt;
  }
  std::vector<AclEntry> acl;
  for (std::size_t at = 4; at < value.size(); at += 8) {
    acl.push_back({get16(value, at), get16(value, at + 2), get32(value, at + 4)});
  }
  return acl;
}

std::string acl_value(const std::vector<AclEntry>& acl) {
  std::string value;
  put32(value, acl_version);
  for (const AclEntry& e : acl) {
    value += static_cast<char>(e.tag & 0xff);
    value += static_cast<char>(e.tag >> 8);
    value += static_cast<char>(e.perm & 0xff);
    value += static_cast<char>(e.perm >> 8);
    put32(value, e.id);
  }
  return value;
}

std::optional<FileRights> file_rights(int fd, const struct stat& st) {
  bool acls = true;
  return file_rights(fd, st, acls);
}

// `acls` carries over between calls: once a file system answers that it has no ACLs, it turns
// false and later calls given the same flag skip the question.
std::optional<FileRights> file_rights(int fd, const struct stat& st, bool& acls) {
  FileRights rights{st.st_uid, st.st_gid, st.st_mode & 07777, {}};
  if (!acls) return rights;
  constexpr const char* name = "system.posix_acl_access";
  // Room for 127 entries, (1024 - 4) / 8; a longer ACL fails with ERANGE and the rights count as
  // not known.
  char value[1024];
  ssize_t size = ::fgetxattr(fd, name, value, sizeof value);
  if (size < 0 && errno == EBADF) {
    // An O_PATH descriptor: its attributes through the process's own link.
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    size = ::getxattr(link.c_str(), name, value, sizeof value);
  }
  if (size < 0) {
    if (errno == ENOTSUP) acls = false;
    // No ACL on this file, or none on the file system: the mode is the whole truth. Any other
    // error leaves the rights unknown.
    if (errno == ENODATA || errno == ENOTSUP) return rights;
    return std::nullopt;
  }
  auto acl = parse_acl(std::string_view(value, static_cast<std::size_t>(size)));
  if (!acl) return std::nullopt;
  rights.acl = std::move(*acl);
  return rights;
}

std::optional<std::vector<gid_t>> groups_of(uid_t user) {
  // `found` points to strings in this buffer, so it must live until the groups are listed.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    // Too small a list gives -1 and the count needed: with 100 groups the first try at 64 sets 100
    // and the second fits. A count that asks for no more room would loop forever, so it ends here.
    if (count <= static_cast<int>(groups.size())) return std::nullopt;
    groups.resize(static_cast<std::size_t>(count));
  }
}

bool within(const FileRights& rights, std::span<const Readers> exports, uid_t self,
            const GroupsOf& groups) {
  if (exports.empty()) return true;
  // The walk takes rights it may change, hence a copy, though this callback changes nothing.
  FileRights copy = rights;
  bool inside = true;
  each_beyond(copy, exports, self, groups, [&](AclEntry*, mode_t) { inside = false; });
  return inside;
}

FileRights narrowed(FileRights rights, std::span<const Readers> exports, uid_t self,
                    const GroupsOf& groups) {
  if (exports.empty()) return rights;
  each_beyond(rights, exports, self, groups, [&](AclEntry* entry, mode_t bit) {
    if (entry) entry->perm &= static_cast<std::uint16_t>(~read_bit);
    // For an entry `bit` is 0 and the mode stays. The owner's 0400 is left set, so rights whose
    // owner is beyond the bound are still not within it after narrowing. Other beyond the bound
    // turns 0644 into 0640, and the loop below then gives the ACL's other entry 0.
    if (bit != 0400) rights.mode &= ~bit;
  });
  // The ACL's own entries for other stay as the bits say.
  for (AclEntry& e : rights.acl) {
    if (e.tag == AclEntry::Other) e.perm = rights.mode & 07;
  }
  return rights;
}

ReplacedFile::Rights decide_rights(bool present, const std::optional<FileRights>& old,
                                   bool replaceable, std::span<const Readers> exports, uid_t self,
                                   const GroupsOf& groups) {
  using Rights = ReplacedFile::Rights;
  if (!present) return Rights::New;
  // Unknown old rights are not kept even where there are no exports to bound them; the choice then
  // rests on `replaceable`.
  if (old && (exports.empty() || within(*old, exports, self, groups))) return Rights::Kept;
  return replaceable ? Rights::Replaced : Rights::Refused;
}

}  // namespace converter::sys::posix

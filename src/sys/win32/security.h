// Inside the platform layer on Windows: who may read a file, from its owner
// and DACL, and the rights a summary gets so that nobody reads it who cannot
// read every export it carries.
#pragma once

#include <windows.h>

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/io_error.h"

namespace converter::sys::win32 {

// One ACE as the decisions see it; SIDs in their string form (S-1-5-...).
struct AceFacts {
  enum class Type { Allow, Deny, Other };  // Other: object, callback or unknown ACEs
  Type type = Type::Allow;
  std::string sid;
  ACCESS_MASK mask = 0;
  BYTE flags = 0;  // the ACE header's flags: inheritance, INHERITED_ACE
  bool operator==(const AceFacts&) const = default;
};

// A file's or folder's owner and DACL. A null DACL lets everyone in.
struct FileSecurity {
  std::string owner;
  bool null_dacl = false;
  bool dacl_protected = false;
  std::vector<AceFacts> aces;
  bool operator==(const FileSecurity&) const = default;
};

inline constexpr const char* everyone_sid = "S-1-1-0";
inline constexpr const char* creator_owner_sid = "S-1-3-0";
inline constexpr const char* creator_group_sid = "S-1-3-1";
inline constexpr const char* owner_rights_sid = "S-1-3-4";
inline constexpr const char* anonymous_sid = "S-1-5-7";
inline constexpr const char* authenticated_users_sid = "S-1-5-11";

// The accounts and groups that may read a file of `rights`, counted wide:
// every trustee of an ACE that allows FILE_READ_DATA (generic rights mapped
// as for files), deny ACEs ignored, and the owner, who holds WRITE_DAC
// implicitly and so can let itself in; everyone for a null DACL or an ACE
// the decision cannot read.
std::vector<std::string> readers(const FileSecurity& rights);

// The groups an account surely belongs to; none where that cannot be told.
using GroupsOf = std::function<std::vector<std::string>(const std::string& sid)>;

// Whether `sid` surely reads a file of `rights`, counted narrow: an ACE
// that allows FILE_READ_DATA to `sid` itself, to a group `groups_of` names
// for it, to everyone, or to the authenticated users (every account but the
// anonymous one), and no deny
// ACE for reading at all: a deny of any trustee may hit a member of `sid`.
// The system checks ACEs in order and a deny before an allow wins
// ("How DACLs Control Access to an Object"); ignoring the order counts
// wider, never narrower.
bool surely_reads(const FileSecurity& rights, const std::string& sid, const GroupsOf& groups_of);

// Whether every reader of `rights` surely reads each of `exports`; the
// user running read them all, so it always may.
bool readers_within(const FileSecurity& rights, std::span<const FileSecurity> exports,
                    const std::string& runner, const GroupsOf& groups_of);

// The owner and DACL a new file gets in a folder of `folder`, made by
// `owner` of primary group `group`, as documented in "ACE Inheritance
// Rules": the folder's ACEs with OBJECT_INHERIT_ACE, marked INHERITED_ACE
// and without inheritance flags, CREATOR OWNER and CREATOR GROUP taken as
// `owner` and `group`; where the folder has none, the creator token's
// default DACL, `fallback`.
FileSecurity new_file_rights(const FileSecurity& folder, const std::string& owner,
                             const std::string& group, const std::vector<AceFacts>& fallback);

// `rights` with FILE_READ_DATA taken from every trustee that does not surely
// read each of `exports` (the owner becomes `runner`); protected where
// anything was taken, so that the folder's inheritable ACEs do not bring it
// back. A null DACL becomes one for `runner` alone.
FileSecurity narrowed(const FileSecurity& rights, std::span<const FileSecurity> exports,
                      const std::string& runner, const GroupsOf& groups_of);

// What a summary's rights come to. Keep: the old summary's rights, or for a
// new one a new file's rights there, are within the exports'. Narrow: a new
// summary gets a new file's rights narrowed. Replace: an old summary whose
// readers are wider is replaced by a new file of narrowed rights. Numbered:
// where the folder refuses that replacement, the group goes to "… (2).txt".
enum class RightsDecision { Keep, Narrow, Replace, Numbered };

// `old` is none for a new summary; `replaceable` tells whether the folder
// lets the run put a new file in the old one's place.
RightsDecision decide_rights(const FileSecurity* old, const FileSecurity& new_file,
                             std::span<const FileSecurity> exports, const std::string& runner,
                             const GroupsOf& groups_of, bool replaceable);

// A security descriptor of the DACL of `rights` alone (the owner is the
// creator's): protected, or marked as worked out by inheritance.
class SecurityDescriptor {
 public:
  explicit SecurityDescriptor(const FileSecurity& rights);
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  // None where a SID or an ACE could not be taken.
  PSECURITY_DESCRIPTOR get() { return ok_ ? &descriptor_ : nullptr; }

 private:
  std::vector<std::vector<BYTE>> sids_;
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  bool ok_ = false;
};

// A file's security as text, for sys::Readers, and back; a form that
// cannot be read back gives one that nobody surely reads.
std::string security_form(const FileSecurity& security);
FileSecurity security_from_form(std::string_view form);

// The owner and DACL of the file or folder open as `h` (READ_CONTROL).
std::expected<FileSecurity, IoError> rights_of(HANDLE h);
// Sets the DACL of `rights` on the file open as `h` (WRITE_DAC) as it
// stands, INHERITED_ACE flags kept, with no inheritance worked out anew.
std::expected<void, IoError> set_dacl(HANDLE h, const FileSecurity& rights);
// The user running and its primary group, as SID strings; empty where the
// token says nothing. The token's default DACL.
const std::string& runner_sid();
const std::string& runner_group_sid();
const std::vector<AceFacts>& default_dacl();
// The groups of an account as the system works them out for an access
// check (AuthzInitializeContextFromSid); none where it cannot.
std::vector<std::string> account_groups(const std::string& sid);

}  // namespace converter::sys::win32

// Who may read a file on Windows, from its owner and DACL; the rights of a
// summary kept within those of its exports.
#include "sys/win32/security.h"

#include <aclapi.h>
#include <authz.h>
#include <sddl.h>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <memory>

#include "sys/io_error.h"
#include "sys/win32/win32.h"

namespace converter::sys::win32 {

namespace {

// Generic rights as the file system maps them (FILE_GENERIC_*).
ACCESS_MASK file_rights(ACCESS_MASK mask) {
  // Each generic bit first adds its file rights and only then are all four stripped, so one
  // concrete right can be tested however the mask was written. GENERIC_READ alone becomes
  // 0x120089, GENERIC_ALL becomes 0x1f01ff.
  if (mask & GENERIC_ALL) mask |= FILE_ALL_ACCESS;
  if (mask & GENERIC_READ) mask |= FILE_GENERIC_READ;
  if (mask & GENERIC_WRITE) mask |= FILE_GENERIC_WRITE;
  if (mask & GENERIC_EXECUTE) mask |= FILE_GENERIC_EXECUTE;
  return mask & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
}

// Holds for GENERIC_READ and GENERIC_ALL as well, whose mapped rights contain FILE_READ_DATA.
// GENERIC_WRITE maps to 0x120116, which lacks that bit, so a write-only ACE counts neither for nor
// against reading.
bool reads(const AceFacts& ace) { return file_rights(ace.mask) & FILE_READ_DATA; }

// Inherit-only ACEs apply to what is created below, not to the object.
bool applies(const AceFacts& ace) { return !(ace.flags & INHERIT_ONLY_ACE); }

// The trustee an ACE of a file of `owner` stands for.
const std::string& trustee(const AceFacts& ace, const std::string& owner) {
  // The result refers to one of the two arguments, so both must outlive its use. narrowed passes
  // the runner as `owner`, because the file it describes will belong to the runner.
  return ace.sid == owner_rights_sid ? owner : ace.sid;
}

// Whether `sid` is surely in `group`; the groups of `sid` are asked of
// `groups_of` at the first need and kept in `known` for the next ACE.
bool surely_member(const std::string& group, const std::string& sid, const GroupsOf& groups_of,
                   std::optional<std::vector<std::string>>& known) {
  if (group == sid || group == everyone_sid) return true;
  // Everyone is the wider set, so a reader counted as Everyone is not covered by an ACE for the
  // authenticated users.
  if (group == authenticated_users_sid && sid != everyone_sid && sid != anonymous_sid) return true;
  if (!groups_of) return false;
  // An empty answer is kept too and not asked for again. The cache does not record whose groups it
  // holds, so a caller needs a fresh one for each `sid`, as surely_reads has.
  if (!known) known = groups_of(sid);
  return std::find(known->begin(), known->end(), group) != known->end();
}

// A null SID or one that cannot be converted gives an empty string, which callers take as "not
// known".
std::string sid_string(PSID sid) {
  LPWSTR text = nullptr;
  if (!sid || !::ConvertSidToStringSidW(sid, &text)) return {};
  std::string s = from_wide(text, true);
  ::LocalFree(text);
  return s;
}

struct LocalFreed {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalSid = std::unique_ptr<void, LocalFreed>;

// The system allocates the SID with LocalAlloc, hence the owner that frees it with LocalFree. Null
// means the text is no SID.
LocalSid sid_of(const std::string& text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(to_wide(text).c_str(), &sid)) return nullptr;
  return LocalSid(sid);
}

// Keeps the order of the ACL. A null ACL gives an empty list just as one without entries does,
// though the first lets everyone in and the second admits nobody through an ACE; rights_of keeps
// the difference in null_dacl.
std::vector<AceFacts> aces_of(const ACL* acl) {
  std::vector<AceFacts> aces;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(const_cast<ACL*>(acl), i, &raw)) {
      // An ACE that cannot be fetched still takes its place as Other. With flags of 0 it counts as
      // applying, so readers answers everyone and surely_reads answers no.
      aces.push_back({AceFacts::Type::Other, {}, 0, 0});
      continue;
    }
    auto* header = static_cast<ACE_HEADER*>(raw);
    // Only the header is common to all ACE types. Other types than the two below keep Other, with
    // no SID and a mask of 0, because their fields may lie elsewhere.
    AceFacts ace{AceFacts::Type::Other, {}, 0, header->AceFlags};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Both share the layout of ACCESS_ALLOWED_ACE.
      auto* known = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      ace.type =
          header->AceType == ACCESS_ALLOWED_ACE_TYPE ? AceFacts::Type::Allow : AceFacts::Type::Deny;
      // SidStart is the first part of a SID stored inline at the end of the ACE, so its address is
      // the address of the SID.
      ace.sid = sid_string(&known->SidStart);
      ace.mask = known->Mask;
    }
    aces.push_back(std::move(ace));
  }
  return aces;
}

struct TokenFacts {
  std::string user;
  std::string group;
  std::vector<AceFacts> dacl;
};

// The first call only asks for the size. The structure returned holds pointers into these same
// bytes, so callers must turn SIDs and ACLs into their own strings while the vector lives.
std::vector<BYTE> token_info(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  if (size == 0 || !::GetTokenInformation(token, what, info.data(), size, &size)) return {};
  return info;
}

// Each fact is asked for separately, so one that fails stays empty without losing the others. If
// the token cannot be opened, all of them are empty.
TokenFacts token_facts() {
  TokenFacts facts;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return facts;
  Handle closing(token);
  if (auto user = token_info(token, TokenUser); !user.empty()) {
    facts.user = sid_string(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  }
  if (auto group = token_info(token, TokenPrimaryGroup); !group.empty()) {
    facts.group = sid_string(reinterpret_cast<TOKEN_PRIMARY_GROUP*>(group.data())->PrimaryGroup);
  }
  if (auto dacl = token_info(token, TokenDefaultDacl); !dacl.empty()) {
    facts.dacl = aces_of(reinterpret_cast<TOKEN_DEFAULT_DACL*>(dacl.data())->DefaultDacl);
  }
  return facts;
}

// Read once, at the first call. The references handed out by runner_sid and its neighbours
// therefore stay valid, and later changes to the token are not seen.
const TokenFacts& token() {
  static const TokenFacts facts = token_facts();
  return facts;
}

}  // namespace

std::vector<std::string> readers(const FileSecurity& rights) {
  if (rights.null_dacl) return {everyone_sid};
  std::vector<std::string> found{rights.owner};
  for (const AceFacts& ace : rights.aces) {
    if (!applies(ace) || ace.type == AceFacts::Type::Deny) continue;
    if (ace.type == AceFacts::Type::Other) return {everyone_sid};
    if (reads(ace)) found.push_back(trustee(ace, rights.owner));
  }
  // The owner often has an ACE as well, and several ACEs may name one trustee. With owner A and
  // read ACEs for B, A and OWNER RIGHTS, the list A, B, A, A becomes A, B, so each is checked
  // against the exports once.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

bool surely_reads(const FileSecurity& rights, const std::string& sid, const GroupsOf& groups_of) {
  if (rights.null_dacl) return true;
  bool allowed = false;
  std::optional<std::vector<std::string>> groups;
  for (const AceFacts& ace : rights.aces) {
    if (!applies(ace)) continue;
    if (ace.type == AceFacts::Type::Other) return false;
    if (!reads(ace)) continue;
    if (ace.type == AceFacts::Type::Deny) return false;
    // An allow does not end the loop, because a later deny or unreadable ACE must still turn the
    // answer to no. Once allowed, the short circuit spares further questions about groups.
    allowed = allowed || surely_member(trustee(ace, rights.owner), sid, groups_of, groups);
  }
  return allowed;
}

namespace {

bool reads_all(const std::string& sid, std::span<const FileSecurity> exports,
               const std::string& runner, const GroupsOf& groups_of) {
  // An unknown runner is an empty string and must not match an owner whose SID is empty too.
  if (!runner.empty() && sid == runner) return true;
  // With no exports this is true for any `sid`, so there is nothing to narrow.
  return std::all_of(exports.begin(), exports.end(),
                     [&](const FileSecurity& e) { return surely_reads(e, sid, groups_of); });
}

}  // namespace

bool readers_within(const FileSecurity& rights, std::span<const FileSecurity> exports,
                    const std::string& runner, const GroupsOf& groups_of) {
  auto who = readers(rights);
  return std::all_of(who.begin(), who.end(), [&](const std::string& sid) {
    return reads_all(sid, exports, runner, groups_of);
  });
}

FileSecurity new_file_rights(const FileSecurity& folder, const std::string& owner,
                             const std::string& group, const std::vector<AceFacts>& fallback) {
  FileSecurity made;
  made.owner = owner;
  // A folder with a null DACL has nothing to pass on and so ends at `fallback`, like one without
  // inheritable ACEs.
  for (const AceFacts& ace : folder.null_dacl ? std::vector<AceFacts>{} : folder.aces) {
    if (!(ace.flags & OBJECT_INHERIT_ACE)) continue;
    AceFacts child = ace;
    // Replacing all the flags also drops INHERIT_ONLY_ACE, so an ACE that passes over the folder
    // does apply to the file: 0x09 (object inherit, inherit only) becomes 0x10.
    child.flags = INHERITED_ACE;
    if (child.sid == creator_owner_sid) child.sid = owner;
    if (child.sid == creator_group_sid) child.sid = group;
    made.aces.push_back(std::move(child));
  }
  if (made.aces.empty()) made.aces = fallback;
  return made;
}

FileSecurity narrowed(const FileSecurity& rights, std::span<const FileSecurity> exports,
                      const std::string& runner, const GroupsOf& groups_of) {
  FileSecurity narrow;
  narrow.owner = runner;
  // A null DACL has no ACE to take reading from, so a single one for the runner takes its place.
  // Protection keeps the folder's ACEs from being added to it.
  if (rights.null_dacl) {
    narrow.dacl_protected = true;
    narrow.aces.push_back({AceFacts::Type::Allow, runner, FILE_ALL_ACCESS, 0});
    return narrow;
  }
  bool taken = false;
  for (AceFacts ace : rights.aces) {
    bool allows = applies(ace) && ace.type == AceFacts::Type::Allow && reads(ace);
    // Deny ACEs, inherit-only allows and allows without reading pass unchanged. Other ACEs are
    // dropped even when inherit-only, since SecurityDescriptor refuses a list that holds one.
    if (ace.type == AceFacts::Type::Other ||
        (allows && !reads_all(trustee(ace, runner), exports, runner, groups_of))) {
      taken = true;
      if (ace.type == AceFacts::Type::Other) continue;
      // Mapping comes first because a generic bit left in the mask would grant reading again.
      // GENERIC_READ becomes 0x120089 and then 0x120088: the attributes stay readable, the content
      // does not.
      ace.mask = file_rights(ace.mask) & ~FILE_READ_DATA;
      // A mask of FILE_READ_DATA alone has nothing left, so its ACE goes.
      if (ace.mask == 0) continue;
    }
    narrow.aces.push_back(std::move(ace));
  }
  narrow.dacl_protected = taken || rights.dacl_protected;
  return narrow;
}

RightsDecision decide_rights(const FileSecurity* old, const FileSecurity& new_file,
                             std::span<const FileSecurity> exports, const std::string& runner,
                             const GroupsOf& groups_of, bool replaceable) {
  // For an existing summary only its own rights count; `new_file` and Narrow matter just where
  // there is none. `replaceable` is looked at only after the old readers proved too wide.
  if (old) {
    if (readers_within(*old, exports, runner, groups_of)) return RightsDecision::Keep;
    return replaceable ? RightsDecision::Replace : RightsDecision::Numbered;
  }
  return readers_within(new_file, exports, runner, groups_of) ? RightsDecision::Keep
                                                              : RightsDecision::Narrow;
}

// "owner|N" for a null DACL, else "owner|P" or "owner|-" (protected or
// not) and one ";type,sid,mask,flags" per ACE, numbers in hex.
std::string security_form(const FileSecurity& security) {
  // An owner S-1-5-32-544 with one inherited ACE that lets Everyone read gives
  // "S-1-5-32-544|-;A,S-1-1-0,120089,10".
  std::string form = security.owner;
  form += security.null_dacl ? "|N" : security.dacl_protected ? "|P" : "|-";
  char number[32];
  for (const AceFacts& ace : security.aces) {
    form += ace.type == AceFacts::Type::Allow  ? ";A,"
            : ace.type == AceFacts::Type::Deny ? ";D,"
                                               : ";O,";
    form += ace.sid;
    // The longest text is ",ffffffff,ff", 12 characters and the terminator, so the buffer cannot
    // cut it.
    std::snprintf(number, sizeof number, ",%lx,%x", static_cast<unsigned long>(ace.mask),
                  static_cast<unsigned>(ace.flags));
    form += number;
  }
  return form;
}

FileSecurity security_from_form(std::string_view form) {
  FileSecurity security;
  std::size_t bar = form.find('|');
  // Without a bar and a kind letter after it the result has no ACEs and no null DACL, so
  // surely_reads says no for every SID.
  if (bar == std::string_view::npos || bar + 2 > form.size()) return security;
  security.owner = std::string(form.substr(0, bar));
  char kind = form[bar + 1];
  security.null_dacl = kind == 'N';
  security.dacl_protected = kind == 'P';
  std::string_view rest = form.substr(bar + 2);
  while (!rest.empty() && rest.front() == ';') {
    rest.remove_prefix(1);
    std::size_t end = rest.find(';');
    std::string ace(rest.substr(0, end));
    // The next semicolon stays at the front of `rest`, where the loop condition looks for it.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    AceFacts facts;
    facts.type = ace[0] == 'A'   ? AceFacts::Type::Allow
                 : ace[0] == 'D' ? AceFacts::Type::Deny
                                 : AceFacts::Type::Other;
    // `a` and `b` are the commas after the SID and after the mask. In "A,S-1-1-0,120089,10" they
    // are at 9 and 16, so the SID is the 7 characters from 2, and each strtoul stops at the next
    // comma or the end.
    std::size_t a = ace.find(',', 2), b = a == std::string::npos ? a : ace.find(',', a + 1);
    // One malformed ACE discards the whole form, those already read included: a list cut short
    // could lack a deny and so seem to let more in.
    if (ace.size() < 2 || b == std::string::npos) return FileSecurity{};
    facts.sid = ace.substr(2, a - 2);
    facts.mask = static_cast<ACCESS_MASK>(std::strtoul(ace.c_str() + a + 1, nullptr, 16));
    facts.flags = static_cast<BYTE>(std::strtoul(ace.c_str() + b + 1, nullptr, 16));
    security.aces.push_back(std::move(facts));
  }
  return security;
}

std::expected<FileSecurity, IoError> rights_of(HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error =
      ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return std::unexpected(IoError::os(static_cast<int>(error)));
  // `owner` and `dacl` point into the descriptor, so it is freed only on return, after both have
  // been copied into `rights`.
  std::unique_ptr<void, LocalFreed> freeing(descriptor);
  FileSecurity rights;
  rights.owner = sid_string(owner);
  rights.null_dacl = dacl == nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    rights.dacl_protected = control & SE_DACL_PROTECTED;
  }
  rights.aces = aces_of(dacl);
  return rights;
}

SecurityDescriptor::SecurityDescriptor(const FileSecurity& rights) {
  DWORD size = sizeof(ACL);
  for (const AceFacts& ace : rights.aces) {
    LocalSid sid = sid_of(ace.sid);
    // Returning here leaves ok_ false, so get() gives null and set_dacl reports an error instead
    // of setting a list with a gap.
    if (!sid || ace.type == AceFacts::Type::Other) return;
    auto* bytes = static_cast<BYTE*>(sid.get());
    sids_.emplace_back(bytes, bytes + ::GetLengthSid(sid.get()));
    // ACCESS_ALLOWED_ACE already counts the first 4 bytes of the SID, so this is 4 bytes more than
    // each ACE needs. One ACE for Everyone, a 12-byte SID, gives 8 + 12 + 12 = 32 where 28 would
    // do.
    size += sizeof(ACCESS_ALLOWED_ACE) + static_cast<DWORD>(sids_.back().size());
  }
  acl_.resize(size);
  // The descriptor stores this pointer and not a copy, so acl_ must not be resized from here on.
  auto* acl = reinterpret_cast<PACL>(acl_.data());
  bool ok = ::InitializeAcl(acl, size, ACL_REVISION);
  for (std::size_t i = 0; ok && i < rights.aces.size(); ++i) {
    const AceFacts& ace = rights.aces[i];
    PSID sid = sids_[i].data();
    ok = ace.type == AceFacts::Type::Allow
             ? ::AddAccessAllowedAceEx(acl, ACL_REVISION, ace.flags, ace.mask, sid)
             : ::AddAccessDeniedAceEx(acl, ACL_REVISION, ace.flags, ace.mask, sid);
  }
  // Both bits are named as the ones to change and just one is set, so the other is cleared.
  SECURITY_DESCRIPTOR_CONTROL control =
      rights.dacl_protected ? SE_DACL_PROTECTED : SE_DACL_AUTO_INHERITED;
  ok_ = ok && ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
        ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
        ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
                                       control);
}

std::expected<void, IoError> set_dacl(HANDLE h, const FileSecurity& rights) {
  SecurityDescriptor descriptor(rights);
  if (!descriptor.get()) return std::unexpected(IoError::os(ERROR_INVALID_SECURITY_DESCR));
  // SetKernelObjectSecurity sets the descriptor as given; SetSecurityInfo
  // would work inheritance out anew from the folder the file lies in now.
  if (!::SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, descriptor.get())) {
    return std::unexpected(last_error());
  }
  return {};
}

namespace {

std::vector<std::string> groups_from_system(const std::string& sid) {
  // Made at the first call and kept for the whole run. If that fails, the null handle stays and
  // each later call answers with no groups.
  static AUTHZ_RESOURCE_MANAGER_HANDLE manager = [] {
    AUTHZ_RESOURCE_MANAGER_HANDLE made = nullptr;
    if (!::AuthzInitializeResourceManager(AUTHZ_RM_FLAG_NO_AUDIT, nullptr, nullptr, nullptr,
                                          nullptr, &made)) {
      return AUTHZ_RESOURCE_MANAGER_HANDLE{};
    }
    return made;
  }();
  LocalSid account = sid_of(sid);
  AUTHZ_CLIENT_CONTEXT_HANDLE context = nullptr;
  if (!manager || !account ||
      !::AuthzInitializeContextFromSid(0, account.get(), manager, nullptr, LUID{}, nullptr,
                                       &context)) {
    return {};
  }
  std::vector<std::string> groups;
  DWORD size = 0;
  ::AuthzGetInformationFromContext(context, AuthzContextInfoGroupsSids, 0, &size, nullptr);
  // The first call only told the size. If it told none, `info` is empty and the second call is
  // skipped, but the context is still freed below.
  std::vector<BYTE> info(size);
  if (size != 0 && ::AuthzGetInformationFromContext(context, AuthzContextInfoGroupsSids, size,
                                                    &size, info.data())) {
    auto* list = reinterpret_cast<TOKEN_GROUPS*>(info.data());
    for (DWORD i = 0; i < list->GroupCount; ++i) {
      // A deny-only group never lets its members in.
      if (!(list->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY)) {
        groups.push_back(sid_string(list->Groups[i].Sid));
      }
    }
  }
  ::AuthzFreeContext(context);
  return groups;
}

}  // namespace

std::vector<std::string> account_groups(const std::string& sid) {
  // Asked once an account: in a domain each question may go to a domain
  // controller. Only the writing phase asks, on one thread.
  static std::map<std::string, std::vector<std::string>> known;
  auto found = known.find(sid);
  // An empty answer is stored as well, so an account the system cannot resolve is not asked about
  // again.
  if (found == known.end()) found = known.emplace(sid, groups_from_system(sid)).first;
  return found->second;
}

const std::string& runner_sid() { return token().user; }
const std::string& runner_group_sid() { return token().group; }
const std::vector<AceFacts>& default_dacl() { return token().dacl; }

}  // namespace converter::sys::win32

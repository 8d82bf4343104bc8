// Who may read a summary on Windows, decided from owners and DACLs. Wine
// keeps DACLs but checks no access against them and knows no groups, so
// the decision is shown on rights as a Windows volume holds them.
#include "sys/win32/security.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "sys/files.h"

namespace converter::sys::win32 {
namespace {

const std::string clerk = "S-1-5-21-7-1001", colleague = "S-1-5-21-7-1003",
                  colleague2 = "S-1-5-21-7-1004", payroll = "S-1-5-21-7-2000",
                  office = "S-1-5-21-7-4000";
constexpr ACCESS_MASK read_write = FILE_GENERIC_READ | FILE_GENERIC_WRITE;

AceFacts allow(const std::string& sid, ACCESS_MASK mask = FILE_GENERIC_READ, BYTE flags = 0) {
  return {AceFacts::Type::Allow, sid, mask, flags};
}
AceFacts deny(const std::string& sid, ACCESS_MASK mask = FILE_READ_DATA) {
  return {AceFacts::Type::Deny, sid, mask, 0};
}
FileSecurity rights(const std::string& owner, std::vector<AceFacts> aces) {
  return {owner, false, false, std::move(aces)};
}

std::vector<std::string> groups_of(const std::string& sid) {
  static const std::map<std::string, std::vector<std::string>> members{
      {clerk, {payroll, office}}, {colleague, {office}}, {colleague2, {payroll, office}}};
  auto found = members.find(sid);
  return found == members.end() ? std::vector<std::string>{} : found->second;
}

// Exports clerk:payroll readable, the folder's new files as the folder
// gives them, and the old summary at the name: what the summary's rights
// come to. The colleague is in the office only; colleague2 in payroll too.
TEST(Win32Rights, SummaryReadersNoWiderThanTheExports) {
  const FileSecurity exports_payroll =
      rights(clerk, {allow(clerk, FILE_ALL_ACCESS), allow(payroll)});
  const FileSecurity exports_office = rights(clerk, {allow(clerk, FILE_ALL_ACCESS), allow(office)});
  const FileSecurity exports_with_deny =
      rights(clerk, {deny(colleague), allow(clerk, FILE_ALL_ACCESS), allow(office)});
  const FileSecurity new_payroll = rights(clerk, {allow(clerk, FILE_ALL_ACCESS, INHERITED_ACE),
                                                  allow(payroll, read_write, INHERITED_ACE)});
  const FileSecurity new_office =
      rights(clerk, {allow(clerk, FILE_ALL_ACCESS, INHERITED_ACE),
                     allow(office, GENERIC_READ | GENERIC_WRITE, INHERITED_ACE)});
  const FileSecurity new_everyone =
      rights(clerk, {allow(everyone_sid, GENERIC_ALL, INHERITED_ACE)});
  const FileSecurity old_colleague2 = rights(colleague2, {allow(payroll, read_write)});
  const FileSecurity old_colleague_open = rights(colleague, {allow(everyone_sid, GENERIC_ALL)});
  const FileSecurity old_colleague_private = rights(colleague, {allow(colleague, FILE_ALL_ACCESS)});
  const FileSecurity old_clerk_office =
      rights(clerk, {allow(clerk, FILE_ALL_ACCESS), allow(office)});
  const FileSecurity old_inherit_only =
      rights(clerk, {allow(clerk, FILE_ALL_ACCESS), allow(office, GENERIC_READ, INHERIT_ONLY_ACE)});
  FileSecurity null_dacl = rights(clerk, {});
  null_dacl.null_dacl = true;
  FileSecurity other_ace = rights(clerk, {allow(clerk, FILE_ALL_ACCESS)});
  other_ace.aces.push_back({AceFacts::Type::Other, {}, 0, 0});

  using D = RightsDecision;
  struct Case {
    const char* what;
    std::vector<FileSecurity> exports;
    const FileSecurity& new_file;
    const FileSecurity* old;
    bool replaceable;
    D decided;
  };
  const Case cases[] = {
      {"new, payroll folder", {exports_payroll}, new_payroll, nullptr, true, D::Keep},
      {"new, office folder", {exports_payroll}, new_office, nullptr, true, D::Narrow},
      {"new, folder open to everyone", {exports_payroll}, new_everyone, nullptr, true, D::Narrow},
      {"new, office exports", {exports_office}, new_office, nullptr, true, D::Keep},
      {"new, one export of two payroll only",
       {exports_office, exports_payroll},
       new_office,
       nullptr,
       true,
       D::Narrow},
      {"new, an export denying someone", {exports_with_deny}, new_office, nullptr, true, D::Narrow},
      {"old of a payroll colleague", {exports_payroll}, new_office, &old_colleague2, true, D::Keep},
      {"old of an office colleague, open",
       {exports_payroll},
       new_payroll,
       &old_colleague_open,
       true,
       D::Replace},
      {"old of an office colleague, hers alone",
       {exports_payroll},
       new_payroll,
       &old_colleague_private,
       true,
       D::Replace},
      {"old the folder will not let go",
       {exports_payroll},
       new_payroll,
       &old_colleague_open,
       false,
       D::Numbered},
      {"old of the clerk, office reads",
       {exports_payroll},
       new_payroll,
       &old_clerk_office,
       true,
       D::Replace},
      {"old of the clerk, office reads, office exports",
       {exports_office},
       new_payroll,
       &old_clerk_office,
       true,
       D::Keep},
      {"old whose office ACE is inherit-only",
       {exports_payroll},
       new_payroll,
       &old_inherit_only,
       true,
       D::Keep},
      {"old with a null DACL", {exports_payroll}, new_payroll, &null_dacl, true, D::Replace},
      {"old with an ACE of another type",
       {exports_payroll},
       new_payroll,
       &other_ace,
       true,
       D::Replace},
      {"old within, no exports readable by the colleague",
       {exports_with_deny},
       new_payroll,
       &old_colleague_private,
       true,
       D::Replace},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_rights(c.old, c.new_file, c.exports, clerk, groups_of, c.replaceable),
              c.decided)
        << c.what;
    // A new file narrowed is within the exports, whatever they are.
    FileSecurity narrow = narrowed(c.new_file, c.exports, clerk, groups_of);
    EXPECT_TRUE(readers_within(narrow, c.exports, clerk, groups_of)) << c.what;
    if (!c.old) {
      EXPECT_EQ(narrow.dacl_protected, c.decided == D::Narrow) << c.what;
    }
  }
  // Narrowing takes reading alone: the office still writes.
  FileSecurity narrow =
      narrowed(new_office, std::vector<FileSecurity>{exports_payroll}, clerk, groups_of);
  ASSERT_EQ(narrow.aces.size(), 2u);
  EXPECT_EQ(narrow.aces[1].sid, office);
  EXPECT_EQ(narrow.aces[1].mask, (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_READ_DATA);
  EXPECT_EQ(narrow.aces[1].flags, INHERITED_ACE);
}

// What a new file gets in a folder, as "ACE Inheritance Rules" say: the
// folder's ACEs that files inherit, CREATOR OWNER as the one who creates;
// the creator's default DACL where the folder passes nothing on.
TEST(Win32Rights, NewFileRightsFromTheFolder) {
  const FileSecurity folder =
      rights("S-1-5-32-544",
             {allow(office, FILE_GENERIC_READ, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              allow(payroll, FILE_ALL_ACCESS, CONTAINER_INHERIT_ACE),
              allow(creator_owner_sid, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE),
              allow(colleague, FILE_ALL_ACCESS)});
  const std::vector<AceFacts> token_default{allow(clerk, FILE_ALL_ACCESS)};
  EXPECT_EQ(new_file_rights(folder, clerk, payroll, token_default),
            rights(clerk, {allow(office, FILE_GENERIC_READ, INHERITED_ACE),
                           allow(clerk, FILE_ALL_ACCESS, INHERITED_ACE)}));
  EXPECT_EQ(new_file_rights(rights(clerk, {allow(colleague, FILE_ALL_ACCESS)}), clerk, payroll,
                            token_default),
            rights(clerk, token_default));
}

// Who may read an export travels as text from the reading phase to the
// writer: every form comes back as it went, and what cannot be read back
// lets nobody in but the user running.
TEST(Win32Rights, FormsComeBackAsTheyWent) {
  FileSecurity null_dacl = rights(clerk, {});
  null_dacl.null_dacl = true;
  FileSecurity odd = rights(colleague, {deny(office, FILE_READ_DATA | GENERIC_ALL),
                                        allow(payroll, FILE_GENERIC_READ, INHERITED_ACE)});
  odd.dacl_protected = true;
  odd.aces.push_back({AceFacts::Type::Other, "S-1-5-32-545", 0x10, OBJECT_INHERIT_ACE});
  for (const FileSecurity& security : {rights(clerk, {}), null_dacl, odd}) {
    EXPECT_EQ(security_from_form(security_form(security)), security) << security_form(security);
  }
  for (std::string_view broken : {"", "no bar", "S-1-5|-;A", "S-1-5|-;A,S-1-1-0"}) {
    FileSecurity none = security_from_form(broken);
    EXPECT_FALSE(none.null_dacl) << broken;
    EXPECT_TRUE(none.aces.empty()) << broken;
  }
}

// The reading phase learns who may read each export from the open file.
TEST(Win32Rights, ReadFileTellsWhoMayRead) {
  converter::testing::TempDir dir;
  converter::testing::write_file("a.txt", "1;2;3/45\n");
  PageBuffer buffer;
  Readers readers;
  ASSERT_TRUE(read_file("a.txt", buffer, {}, &readers).has_value());
  ASSERT_TRUE(readers.known());
  FileSecurity security = security_from_form(readers.form());
  EXPECT_EQ(security.owner, runner_sid());
  auto who = win32::readers(security);
  EXPECT_NE(std::find(who.begin(), who.end(), runner_sid()), who.end()) << readers.form();
}

}  // namespace
}  // namespace converter::sys::win32

// The rights decision of a summary on POSIX: who may read the old file and
// a new one, against the readers of its exports; and what a replacement
// keeps of an old file's rights.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <map>

#include "support.h"
#include "sys/posix/readers.h"
#include "sys/replace.h"

namespace converter::sys::posix {
namespace {

using Rights = ReplacedFile::Rights;
using Tag = AclEntry;

constexpr uid_t clerk = 1000, colleague = 1001, payroll2 = 1002, stranger = 1003;
constexpr gid_t payroll = 200, office = 300;

std::optional<std::vector<gid_t>> groups(uid_t user) {
  static const std::map<uid_t, std::vector<gid_t>> known{
      {clerk, {payroll, office}}, {colleague, {office}}, {payroll2, {payroll, office}}};
  auto found = known.find(user);
  if (found == known.end()) return std::nullopt;  // no such account in the database
  return found->second;
}

FileRights file(uid_t owner, gid_t group, mode_t mode, std::vector<AclEntry> named = {}) {
  FileRights rights{owner, group, mode, {}};
  if (named.empty()) return rights;
  // An ACL as the kernel keeps it: the group bits are the mask.
  rights.acl.push_back({Tag::UserObj, static_cast<std::uint16_t>((mode >> 6) & 7), 0});
  for (const AclEntry& e : named) {
    if (e.tag == Tag::User) rights.acl.push_back(e);
  }
  rights.acl.push_back({Tag::GroupObj, 0, 0});
  for (const AclEntry& e : named) {
    if (e.tag == Tag::GroupObj) rights.acl.back().perm = e.perm;
    if (e.tag == Tag::Group) rights.acl.push_back(e);
  }
  rights.acl.push_back({Tag::Mask, static_cast<std::uint16_t>((mode >> 3) & 7), 0});
  rights.acl.push_back({Tag::Other, static_cast<std::uint16_t>(mode & 7), 0});
  return rights;
}

const FileRights payroll_export = file(clerk, payroll, 0640);
const FileRights public_export = file(clerk, payroll, 0644);

// Export rights × old summary rights × whether the folder lets another file
// take the name → what the replacement does.
TEST(PosixRights, OldSummaryKeptOnlyWithinTheExportsReaders) {
  struct Row {
    const char* what;
    std::vector<Readers> exports;
    bool present;
    std::optional<FileRights> old;  // none: no regular file, or not known
    Rights replaceable, sticky;     // the decision in a folder that lets and refuses
  };
  const std::vector<Readers> payroll_only{readers_of(payroll_export)};
  const Row rows[] = {
      {"nothing there", payroll_only, false, std::nullopt, Rights::New, Rights::New},
      {"the clerk's 0640 clerk:payroll", payroll_only, true, file(clerk, payroll, 0640),
       Rights::Kept, Rights::Kept},
      {"a payroll colleague's 0660", payroll_only, true, file(payroll2, payroll, 0660),
       Rights::Kept, Rights::Kept},
      {"her own 0666 colleague:office", payroll_only, true, file(colleague, office, 0666),
       Rights::Replaced, Rights::Refused},
      {"the office reads it", payroll_only, true, file(clerk, office, 0640), Rights::Replaced,
       Rights::Refused},
      {"everyone reads it", payroll_only, true, file(clerk, payroll, 0644), Rights::Replaced,
       Rights::Refused},
      {"an ACL entry for her", payroll_only, true,
       file(clerk, payroll, 0640, {{Tag::User, 4, colleague}}), Rights::Replaced, Rights::Refused},
      {"an ACL entry for a payroll colleague", payroll_only, true,
       file(clerk, payroll, 0640, {{Tag::User, 4, payroll2}}), Rights::Kept, Rights::Kept},
      {"the mask takes the office's read away", payroll_only, true,
       file(clerk, payroll, 0600, {{Tag::Group, 4, office}}), Rights::Kept, Rights::Kept},
      {"an owner the system does not know", payroll_only, true,
       file(stranger, payroll, 0640), Rights::Replaced, Rights::Refused},
      {"no regular file", payroll_only, true, std::nullopt, Rights::Replaced, Rights::Refused},
      {"exports everyone reads", {readers_of(public_export)}, true,
       file(colleague, office, 0666), Rights::Kept, Rights::Kept},
      {"one export of two shut the office out", {readers_of(public_export), payroll_only[0]},
       true, file(clerk, office, 0640), Rights::Replaced, Rights::Refused},
      {"an export whose readers are not known", {Readers()}, true, file(clerk, payroll, 0640),
       Rights::Replaced, Rights::Refused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(decide_rights(row.present, row.old, true, row.exports, clerk, groups),
              row.replaceable);
    EXPECT_EQ(decide_rights(row.present, row.old, false, row.exports, clerk, groups), row.sticky);
  }
}

// The rights a new file gets in the folder × export rights → the new
// summary's rights: what reads beyond the exports loses its read bit.
TEST(PosixRights, NewSummaryNarrowedToTheExportsReaders) {
  struct Row {
    const char* what;
    FileRights fresh;
    std::vector<Readers> exports;
    FileRights expected;
  };
  const Row rows[] = {
      {"setgid office folder, umask 022", file(clerk, office, 0644),
       {readers_of(payroll_export)}, file(clerk, office, 0600)},
      {"the payroll's own group", file(clerk, payroll, 0644), {readers_of(payroll_export)},
       file(clerk, payroll, 0640)},
      {"a default ACL for payroll and office", file(clerk, office, 0660,
       {{Tag::GroupObj, 6, 0}, {Tag::Group, 6, payroll}, {Tag::Group, 4, office}}),
       {readers_of(payroll_export)},
       file(clerk, office, 0660, {{Tag::GroupObj, 2, 0}, {Tag::Group, 6, payroll},
                                  {Tag::Group, 0, office}})},
      {"exports everyone reads", file(clerk, office, 0644), {readers_of(public_export)},
       file(clerk, office, 0644)},
      {"an export whose readers are not known", file(clerk, payroll, 0644), {Readers()},
       file(clerk, payroll, 0600)},
      {"no exports: no bound", file(clerk, office, 0644), {}, file(clerk, office, 0644)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FileRights narrow = narrowed(row.fresh, row.exports, clerk, groups);
    EXPECT_EQ(narrow, row.expected);
    EXPECT_TRUE(row.exports.empty() || within(narrow, row.exports, clerk, groups));
  }
}

// The readers form keeps an ACL whole, and one the kernel would not give is
// not taken for readers.
TEST(PosixRights, ReadersFormKeepsTheAcl) {
  FileRights rights = file(clerk, payroll, 0640, {{Tag::User, 4, payroll2}});
  EXPECT_EQ(rights_of(readers_of(rights)), rights);
  EXPECT_EQ(parse_acl(acl_value(rights.acl)), rights.acl);
  EXPECT_FALSE(parse_acl(std::string("\3\0\0\0", 4)).has_value());
  EXPECT_FALSE(rights_of(Readers()).has_value());
}

// Summaries of one run, each with rights of its own, renamed over: each
// keeps its own bits, ACL and attributes exactly, whatever the run learned
// of its temporary files from the ones before, and gains none.
TEST(PosixRights, EachSummaryOfARunKeepsItsOwnRights) {
  converter::testing::TempDir dir;
  struct Row {
    const char* name;
    mode_t mode;
    bool acl;        // a named user may read
    bool attribute;  // user.origin is set
  };
  const Row rows[] = {
      {"Zusammenfassung_1_1_1_11.txt", 0644, false, false},
      {"Zusammenfassung_2_2_2_22.txt", 0640, false, false},
      {"Zusammenfassung_3_3_3_33.txt", 0604, false, false},
      {"Zusammenfassung_4_4_4_44.txt", 0600, false, true},
      {"Zusammenfassung_5_5_5_55.txt", 0644, true, false},
      {"Zusammenfassung_6_6_6_66.txt", 0664, false, false},
      {"Zusammenfassung_7_7_7_77.txt", 0644, false, false},
  };
  const std::string origin = "from the import tool";
  bool attributes = true, acls = true;
  for (const Row& row : rows) {
    converter::testing::write_file(row.name, "old");
    ASSERT_EQ(::chmod(row.name, row.mode), 0);
    if (row.attribute) {
      attributes = ::setxattr(row.name, "user.origin", origin.data(), origin.size(), 0) == 0;
    }
    if (row.acl) {
      FileRights rights = file(::geteuid(), ::getegid(), row.mode, {{Tag::User, 4, colleague}});
      std::string value = acl_value(rights.acl);
      acls = ::setxattr(row.name, "system.posix_acl_access", value.data(), value.size(), 0) == 0;
    }
  }
  Replacements run(".");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    struct stat before;
    ASSERT_EQ(::stat(row.name, &before), 0);
    auto replaced = ReplacedFile::open(row.name, run);
    ASSERT_TRUE(replaced.has_value());
    ASSERT_EQ(replaced->begin(3), Rights::Kept);
    EXPECT_TRUE(replaced->replaces());
    ASSERT_TRUE(replaced->output().write_all("new").has_value());
    ASSERT_TRUE(replaced->commit().has_value());

    struct stat after;
    ASSERT_EQ(::stat(row.name, &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "renamed over";
    EXPECT_EQ(after.st_mode & 07777, row.mode);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(converter::testing::read_file(row.name), "new");
    char value[256];
    ssize_t size = ::getxattr(row.name, "user.origin", value, sizeof value);
    if (row.attribute && attributes) {
      EXPECT_EQ(std::string(value, size > 0 ? static_cast<std::size_t>(size) : 0), origin);
    } else {
      EXPECT_LT(size, 0) << "no attribute gained";
    }
    size = ::getxattr(row.name, "system.posix_acl_access", value, sizeof value);
    EXPECT_EQ(size >= 0, row.acl && acls);
  }
}

}  // namespace
}  // namespace converter::sys::posix

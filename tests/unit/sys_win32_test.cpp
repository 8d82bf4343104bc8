/*
 * Exercises the Windows side of the sys layer: error codes and their texts, opening, creating and
 * replacing files, the rewriting of paths, directory walks and writes to the standard handles. The
 * file tests mostly enter a TempDir first, because they use relative names that depend on the
 * working directory. They set up a situation with raw Win32 calls, act through the sys functions,
 * and read the outcome back with the small helpers below. Functions that only compute a result get
 * tables of inputs instead. Where Wine, the display language or the file system cannot show a
 * behaviour, a test branches or skips.
 */
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/output_file.h"
#include "sys/page_buffer.h"
#include "sys/process.h"
#include "sys/replace.h"
#include "sys/walk.h"
#include "sys/win32/win32.h"
#include "win32_support.h"

namespace converter::sys {
namespace {

using converter::testing::create_file;
using converter::testing::share_all_modes;
using converter::testing::under_wine;

using converter::testing::TempDir;

// System messages come in the user's display language, so exact texts are compared only when this
// holds. The primary language id ignores the region, so British and American English both count.
bool english_texts() { return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_ENGLISH; }

// Collects a whole walk in the order the walker delivers it. Failures are entries too, of type
// Error, so callers that count items count them as well.
std::vector<WalkEntry> walk(const std::string& root = ".") {
  Walker walker(root);
  std::vector<WalkEntry> items;
  WalkEntry e;
  while (walker.next(e)) items.push_back(e);
  return items;
}

// Returns a copy of the text, because the buffer that read_file fills ends with this function.
std::expected<std::string, IoError> read(const FileRef& file) {
  PageBuffer buffer;
  auto text = read_file(file, buffer);
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

// Turns a failure into text, so that a comparison with the expected content prints the diagnostic
// instead of dereferencing an error.
std::string file_content(const FileRef& file) {
  auto text = read(file);
  return text ? *text : "error: " + text.error().diagnostic();
}

TEST(Win32Errors, Kinds) {
  // Several codes may share a kind, such as 109 and 232 for a broken pipe. Codes without a kind of
  // their own, 0 among them, must give Uncategorized.
  const std::pair<int, ErrorKind> cases[] = {
      {2, ErrorKind::NotFound},          {3, ErrorKind::NotFound},
      {5, ErrorKind::PermissionDenied},  {32, ErrorKind::Uncategorized},
      {183, ErrorKind::AlreadyExists},   {232, ErrorKind::BrokenPipe},
      {109, ErrorKind::BrokenPipe},      {267, ErrorKind::NotADirectory},
      {206, ErrorKind::InvalidFilename}, {112, ErrorKind::StorageFull},
      {1460, ErrorKind::TimedOut},       {1921, ErrorKind::FilesystemLoop},
      {0, ErrorKind::Uncategorized},     {33, ErrorKind::Uncategorized},
      // Winsock codes
      {10013, ErrorKind::PermissionDenied},   {10022, ErrorKind::InvalidInput},
      {10035, ErrorKind::WouldBlock},         {10048, ErrorKind::AddrInUse},
      {10049, ErrorKind::AddrNotAvailable},   {10050, ErrorKind::NetworkDown},
      {10051, ErrorKind::NetworkUnreachable}, {10053, ErrorKind::ConnectionAborted},
      {10054, ErrorKind::ConnectionReset},    {10057, ErrorKind::NotConnected},
      {10060, ErrorKind::TimedOut},           {10061, ErrorKind::ConnectionRefused},
      {10065, ErrorKind::HostUnreachable},    {10069, ErrorKind::QuotaExceeded},
  };
  for (const auto& [code, kind] : cases) {
    // Comparing names rather than enum values makes a failure print readable text.
    EXPECT_EQ(kind_name(os_error_kind(code)), kind_name(kind)) << code;
  }
}

TEST(Win32Errors, SystemTextsAreTrimmed) {
  struct Case {
    int code;
    const char* windows;
    const char* wine;
    const char* kind;
  };
  const Case cases[] = {
      {2, "The system cannot find the file specified.", "File not found.", "NotFound"},
      {5, "Access is denied.", "Access denied.", "PermissionDenied"},
      {32, "The process cannot access the file because it is being used by another process.",
       "Sharing violation.", "Uncategorized"},
  };
  for (const auto& c : cases) {
    IoError e = IoError::os(c.code);
    const std::string& m = e.message();
    ASSERT_FALSE(m.empty()) << c.code;
    // strchr also finds the terminating NUL of its first argument, so a message that ends in a NUL
    // character fails here just like one that ends in a line break.
    EXPECT_FALSE(std::strchr(" \t\r\n", m.back())) << m;
    // "OS Error" begins the substitute used when the system has no text for a code, so its absence
    // shows that a real message was found.
    EXPECT_EQ(m.find("OS Error"), std::string::npos) << m;
    EXPECT_EQ(e.display(), m + " (os error " + std::to_string(c.code) + ")");
    EXPECT_EQ(e.diagnostic(), "Os { code: " + std::to_string(c.code) + ", kind: " + c.kind +
                                  ", message: \"" + m + "\" }");
    if (english_texts()) {
      EXPECT_EQ(m, under_wine() ? c.wine : c.windows);
    }
  }
}

// Without a system text the message names the code and the error of the lookup itself. The display
// form still appends its usual suffix, which is why 999999 appears twice. Error 317 is the
// system's own code for a message number it cannot find.
TEST(Win32Errors, CodesWithoutText) {
  EXPECT_EQ(IoError::os(999999).display(),
            "OS Error 999999 (FormatMessageW() returned error 317) (os error 999999)");
  // An NTSTATUS marked with the facility bit is looked up in ntdll without
  // that bit; Wine's ntdll has no texts.
  const int access_denied = static_cast<int>(0xD0000022u);
  // Clearing the bit 0x10000000 turns 0xD0000022 into 0xC0000022, which is -1073741790 as a signed
  // number. That is the value the substitute text below shows, not the one passed in.
  IoError nt = IoError::os(access_denied);
  EXPECT_EQ(nt.kind(), ErrorKind::Uncategorized);
  if (under_wine()) {
    EXPECT_EQ(nt.message(), "OS Error -1073741790 (FormatMessageW() returned error 317)");
  } else if (english_texts()) {
    EXPECT_TRUE(nt.message().starts_with("{Access Denied}")) << nt.message();
  }
}

TEST(Win32Files, OpenFailures) {
  TempDir dir;
  ::CreateDirectoryW(L"dir", nullptr);
  create_file(L"held.txt", "x");
  // A share mode of 0 makes every further open for reading or writing fail with a sharing
  // violation, code 32, until this handle is closed.
  HANDLE held = ::CreateFileW(L"held.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  struct Case {
    const char* what;
    std::expected<void, IoError> result;
    int code;
    ErrorKind kind;
  };
  // The calls return different value types. This keeps only success or the error, so that all
  // results fit in one table.
  auto opened = [](auto r) -> std::expected<void, IoError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The calls run while the table is being built, so the handle on held.txt must still be open
  // here. A missing file in an existing folder gives 2, while a missing folder on the way gives 3.
  const Case cases[] = {
      {"read a directory", opened(read("dir")), 5, ErrorKind::PermissionDenied},
      {"create over a directory", opened(OutputFile::create(".\\dir")), 5,
       ErrorKind::PermissionDenied},
      {"read a missing file", opened(read(".\\missing.txt")), 2, ErrorKind::NotFound},
      {"read in a missing directory", opened(read(".\\none\\a.txt")), 3,
       ErrorKind::NotFound},
      {"read a held file", opened(read(".\\held.txt")), 32, ErrorKind::Uncategorized},
      {"create over a held file", opened(OutputFile::create("held.txt")), 32,
       ErrorKind::Uncategorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_TRUE(c.result.error().is_os());
    EXPECT_EQ(c.result.error().code(), c.code);
    EXPECT_EQ(c.result.error().kind(), c.kind);
  }
  // The refused calls must leave the folder as it was: nothing removed, and no file made by trying
  // to read one.
  EXPECT_TRUE(exists("held.txt"));
  EXPECT_TRUE(exists("dir"));
  EXPECT_FALSE(exists("missing.txt"));
  ::CloseHandle(held);
  // Readable again now that the handle is closed. The old content shows that the refused create
  // did not truncate the file.
  EXPECT_EQ(file_content("held.txt"), "x");

  // The explicit length of 7 keeps the part after the NUL; built from the literal alone, the
  // string would end after "a". A path with a NUL inside must be refused, since a system call
  // would take it as the shorter name.
  auto nul = read(std::string("a\0b.txt", 7));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind(), ErrorKind::InvalidInput);
}

TEST(Win32Files, OutputKeepsBytesAndTruncates) {
  TempDir dir;
  create_file(L"out.txt", "an older and longer content");
  {
    // The inner scope closes the file before it is read back.
    auto file = OutputFile::create("out.txt");
    ASSERT_TRUE(file.has_value());
    // A lone "\n" next to a "\r\n" shows that line ends are written as given, with no text-mode
    // translation.
    ASSERT_TRUE(file->write_all("a\nb\r\n").has_value());
    ASSERT_TRUE(file->write_all(std::string(100000, 'z')).has_value());
  }
  EXPECT_EQ(file_content("out.txt"), "a\nb\r\n" + std::string(100000, 'z'));
}

// CreateFileW as documented: a disposition that overwrites an existing file
// fails with ERROR_ACCESS_DENIED when that file is hidden or a system file
// and the requested attributes do not carry those bits too. Wine does not
// enforce this, so the rule is checked against the choice itself.
bool refused_on_existing(DWORD disposition, DWORD attributes, DWORD existing) {
  bool overwrites = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  // Only these two bits matter. For an ordinary file the mask is 0 and nothing is refused; for a
  // file that is both hidden and system, requesting the hidden bit alone is still refused.
  DWORD guarded = existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  return overwrites && (attributes & guarded) != guarded;
}

TEST(Win32Files, OutputOpensExistingFilesWithoutOverwriting) {
  using win32::output_attributes;
  using win32::output_disposition;
  // Makes sure the rule above does refuse the plain overwriting choice; otherwise the checks in
  // the loop would pass whatever was chosen.
  ASSERT_TRUE(refused_on_existing(CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_HIDDEN));
  // Creates an absent file, opens a present one.
  EXPECT_TRUE(output_disposition == CREATE_ALWAYS || output_disposition == OPEN_ALWAYS);
  for (DWORD existing : {DWORD(FILE_ATTRIBUTE_NORMAL), DWORD(FILE_ATTRIBUTE_ARCHIVE),
                         DWORD(FILE_ATTRIBUTE_HIDDEN), DWORD(FILE_ATTRIBUTE_SYSTEM),
                         DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)}) {
    EXPECT_FALSE(refused_on_existing(output_disposition, output_attributes, existing)) << existing;
  }
}

// Runs the same rule against real files: the content is replaced while the hidden and system bits
// stay. Each round ends by resetting the attributes, so that the next one starts from an ordinary
// file.
TEST(Win32Files, OutputOverExistingFilesKeepsTheirAttributes) {
  TempDir dir;
  for (DWORD attributes : {DWORD(FILE_ATTRIBUTE_HIDDEN), DWORD(FILE_ATTRIBUTE_SYSTEM),
                           DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)}) {
    SCOPED_TRACE(attributes);
    create_file(L"out.txt", "an older and longer content");
    ASSERT_TRUE(::SetFileAttributesW(L"out.txt", attributes));
    {
      auto file = OutputFile::create("out.txt");
      ASSERT_TRUE(file.has_value()) << file.error().diagnostic();
      ASSERT_TRUE(file->write_all("new").has_value());
    }
    EXPECT_EQ(file_content("out.txt"), "new");
    DWORD now = ::GetFileAttributesW(L"out.txt");
    // Other bits, such as the archive bit, may change with a write and are masked out.
    EXPECT_EQ(now & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), attributes);
    ::SetFileAttributesW(L"out.txt", FILE_ATTRIBUTE_NORMAL);
  }

  {
    auto file = OutputFile::create("new.txt");
    ASSERT_TRUE(file.has_value()) << file.error().diagnostic();
    ASSERT_TRUE(file->write_all("fresh").has_value());
  }
  // The other half of the rule: a file that did not exist before must not come out hidden or as a
  // system file.
  EXPECT_EQ(file_content("new.txt"), "fresh");
  EXPECT_FALSE(::GetFileAttributesW(L"new.txt") & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
}

// A summary replaced through a temporary file keeps what ReplaceFileW is
// documented to keep of the replaced file, its attributes among them.
TEST(Win32Files, ReplacedFilesKeepTheirAttributes) {
  TempDir dir;
  // Runs the steps in the order a replacement needs: open the target, begin with the size of the
  // content, write to the output, then commit. It returns the id that commit reports, or the error
  // from open.
  auto replace = [](const std::string& name, std::string_view content) {
    using Result = std::expected<std::optional<FileId>, IoError>;
    auto file = ReplacedFile::open(name);
    if (!file) return Result(std::unexpected(file.error()));
    EXPECT_TRUE(file->begin(content.size()).has_value());
    // Expected for new.txt below as well, so a target that does not exist yet also counts as
    // replaced.
    EXPECT_TRUE(file->replaces());
    EXPECT_TRUE(file->output().write_all(content).has_value());
    return file->commit();
  };
  for (DWORD attributes : {DWORD(FILE_ATTRIBUTE_HIDDEN),
                           DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)}) {
    SCOPED_TRACE(attributes);
    create_file(L"out.txt", "an older and longer content");
    ASSERT_TRUE(::SetFileAttributesW(L"out.txt", attributes));
    auto id = replace("out.txt", "new");
    ASSERT_TRUE(id.has_value()) << id.error().diagnostic();
    EXPECT_EQ(file_content("out.txt"), "new");
    EXPECT_EQ(::GetFileAttributesW(L"out.txt") & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              attributes);
    // After the commit the temporary name must be gone, whether the target was replaced or not
    // hidden at all.
    EXPECT_EQ(::GetFileAttributesW(L"out.txt.tmp"), INVALID_FILE_ATTRIBUTES);
    ::SetFileAttributesW(L"out.txt", FILE_ATTRIBUTE_NORMAL);
  }

  auto fresh = replace("new.txt", "fresh");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().diagnostic();
  EXPECT_EQ(file_content("new.txt"), "fresh");
  auto again = ReplacedFile::open("new.txt");
  ASSERT_TRUE(again.has_value());
  // The id returned by commit must be that of the file now found under the name, so a later open
  // can recognise what was written.
  EXPECT_EQ(again->current(), *fresh);
}

// ReFS gives 128-bit file ids: the 64-bit file index that
// GetFileInformationByHandle gives is not unique there, so the long id
// decides wherever the volume has one. Redirected drives give 0, which
// tells nothing apart.
TEST(Win32Files, IdentityTakesTheLongIdAndNeverZero) {
  // Both short ids are equal, with volume 7 and index 42, so only the long ids can tell the two
  // files apart.
  BY_HANDLE_FILE_INFORMATION short_a{}, short_b{};
  short_a.dwVolumeSerialNumber = short_b.dwVolumeSerialNumber = 7;
  short_a.nFileIndexLow = short_b.nFileIndexLow = 42;
  FILE_ID_INFO long_a{}, long_b{};
  long_a.VolumeSerialNumber = long_b.VolumeSerialNumber = 7;
  long_a.FileId.Identifier[0] = long_b.FileId.Identifier[0] = 42;
  // Byte 12 lies in the upper half of the 16-byte id, so a comparison of just the first 8 bytes
  // would take both files for the same one.
  long_b.FileId.Identifier[12] = 1;
  EXPECT_EQ(win32::identity_from(nullptr, &short_a), win32::identity_from(nullptr, &short_b));
  EXPECT_NE(win32::identity_from(&long_a, &short_a), win32::identity_from(&long_b, &short_b));
  EXPECT_TRUE(win32::identity_from(&long_a, nullptr).has_value());

  FILE_ID_INFO zero{};
  BY_HANDLE_FILE_INFORMATION zero_index{};
  // A long id of zero gives no identity even though a usable short index is at hand: there is no
  // falling back from one to the other.
  EXPECT_FALSE(win32::identity_from(&zero, &short_a).has_value());
  EXPECT_FALSE(win32::identity_from(nullptr, &zero_index).has_value());
  EXPECT_FALSE(win32::identity_from(nullptr, nullptr).has_value());
}

// A summary reached through a link to a share, or whose volume cannot be
// told, gets a flush before its close like one on a share.
TEST(Win32Files, FlushWhenTheVolumeMayBeRemote) {
  struct Case {
    const wchar_t* final_path;
    UINT drive_type;
    bool remote;
  };
  const Case cases[] = {
      {L"\\\\?\\C:\\Lohn\\a.txt", DRIVE_FIXED, false},
      {L"\\\\?\\E:\\a.txt", DRIVE_REMOVABLE, false},
      {L"\\\\?\\Z:\\a.txt", DRIVE_REMOTE, true},
      {L"\\\\?\\C:\\a.txt", DRIVE_UNKNOWN, true},
      {L"\\\\?\\C:\\a.txt", DRIVE_NO_ROOT_DIR, true},
      {L"\\\\?\\UNC\\server\\share\\a.txt", DRIVE_UNKNOWN, true},
      {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\a.txt", DRIVE_UNKNOWN, true},
      {L"", DRIVE_UNKNOWN, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win32::may_be_remote(c.final_path, c.drive_type), c.remote)
        << std::string(c.final_path, c.final_path + std::wcslen(c.final_path));
  }
}

TEST(Win32Files, ReadOnlyFileIsRefused) {
  TempDir dir;
  create_file(L"locked.txt", "kept");
  ASSERT_TRUE(::SetFileAttributesW(L"locked.txt", FILE_ATTRIBUTE_READONLY));
  // Wine keeps the attribute as missing write permission, which root ignores.
  HANDLE probe = ::CreateFileW(L"locked.txt", GENERIC_WRITE, share_all_modes, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  // If even a plain open for writing succeeds, the attribute has no effect here and the refusal
  // cannot be tested.
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    ::SetFileAttributesW(L"locked.txt", FILE_ATTRIBUTE_NORMAL);
    GTEST_SKIP() << "read-only files can be written here";
  }
  // Both attempts are made before the attribute is cleared, and the checks follow after that, so
  // an ASSERT that returns early leaves no read-only file for TempDir to remove.
  auto refused = OutputFile::create("locked.txt");
  auto not_replaced = ReplacedFile::open("locked.txt");
  ::SetFileAttributesW(L"locked.txt", FILE_ATTRIBUTE_NORMAL);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_os());
  EXPECT_EQ(refused.error().code(), 5);
  EXPECT_EQ(refused.error().kind(), ErrorKind::PermissionDenied);
  ASSERT_FALSE(not_replaced.has_value());
  EXPECT_EQ(not_replaced.error().code(), 5);
  EXPECT_EQ(file_content("locked.txt"), "kept");
}

// A table of paths, each resolved against a given folder instead of the real working directory, so
// no file is touched. The verbatim form switches off the system's own rewriting, so slashes, "."
// and ".." must be resolved before the prefix goes on, while trailing dots, spaces and device
// names must come through unchanged.
TEST(Win32Paths, EveryPathTakesTheVerbatimForm) {
  const std::wstring drive = L"C:\\work\\Lohn";
  const std::wstring share = L"\\\\server\\share\\Lohn";
  const std::wstring at_drive = L"\\\\?\\C:\\work\\Lohn";
  const std::wstring at_share = L"\\\\?\\UNC\\server\\share\\Lohn";
  // The folder has 3 + 120 + 1 + 126 = 250 characters, still under the classic limit of 260. With
  // a separator and the 28 characters of the summary name the path reaches 279.
  const std::wstring long_folder =
      L"C:\\" + std::wstring(120, L'w') + L"\\" + std::wstring(126, L'x');
  const std::wstring summary = L"Zusammenfassung_1_2_3_45.txt";
  struct Case {
    const char* what;
    std::wstring path;
    std::wstring folder;
    std::wstring expected;
  };
  // Going up stops at the root: three steps up from C:\work\Lohn still give C:\a.txt, and on a
  // share the server and share names are never removed. Paths that are already verbatim or name a
  // device pass through untouched, even with a "." inside.
  const Case cases[] = {
      {"a name", summary, drive, at_drive + L"\\" + summary},
      {"the folder itself", L".", drive, at_drive},
      {"./ and forward slashes", L"./sub/log.txt", drive, at_drive + L"\\sub\\log.txt"},
      {"on a share", L".\\sub\\a.txt", share, at_share + L"\\sub\\a.txt"},
      {"drive root", L".\\a.txt", L"C:\\", L"\\\\?\\C:\\a.txt"},
      {"share root", L"a.txt", L"\\\\server\\share\\", L"\\\\?\\UNC\\server\\share\\a.txt"},
      {"trailing dot", L".\\Lohn.\\b.txt", drive, at_drive + L"\\Lohn.\\b.txt"},
      {"trailing space", L".\\Lohn \\b.txt", drive, at_drive + L"\\Lohn \\b.txt"},
      {"dots and spaces", L"x. .\\...", share, at_share + L"\\x. .\\..."},
      {"NUL", L"NUL.txt", drive, at_drive + L"\\NUL.txt"},
      {"CON", L".\\CON.txt", drive, at_drive + L"\\CON.txt"},
      {"COM1", L".\\COM1.txt", drive, at_drive + L"\\COM1.txt"},
      {"AUX", L"sub\\AUX", drive, at_drive + L"\\sub\\AUX"},
      {"LPT1", L"LPT1.txt", share, at_share + L"\\LPT1.txt"},
      {"absolute on a drive", L"D:/data/Lohn./NUL.txt", drive, L"\\\\?\\D:\\data\\Lohn.\\NUL.txt"},
      {"absolute on a share", L"\\\\srv\\sh\\Lohn \\a.txt", drive,
       L"\\\\?\\UNC\\srv\\sh\\Lohn \\a.txt"},
      {"rooted, on the folder's drive", L"\\data\\a.txt", drive, L"\\\\?\\C:\\data\\a.txt"},
      {"rooted, on the folder's share", L"\\a.txt", share, L"\\\\?\\UNC\\server\\share\\a.txt"},
      {"C:name, with that drive's folder", L"C:a.txt", drive, at_drive + L"\\a.txt"},
      {"up and down", L"..\\b\\..\\c.txt", drive, L"\\\\?\\C:\\work\\c.txt"},
      {"not above the drive", L"..\\..\\..\\a.txt", drive, L"\\\\?\\C:\\a.txt"},
      {"not above the share", L"..\\..\\a.txt", share, L"\\\\?\\UNC\\server\\share\\a.txt"},
      {"long folder", summary, long_folder, L"\\\\?\\" + long_folder + L"\\" + summary},
      {"verbatim folder", L"a.", L"\\\\?\\C:\\work", L"\\\\?\\C:\\work\\a."},
      {"verbatim share folder", L"..\\a", L"\\\\?\\UNC\\server\\share\\x",
       L"\\\\?\\UNC\\server\\share\\a"},
      {"already verbatim", L"\\\\?\\C:\\x\\.\\NUL", drive, L"\\\\?\\C:\\x\\.\\NUL"},
      {"a device", L"\\\\.\\pipe\\p", drive, L"\\\\.\\pipe\\p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(win32::system_path(c.path, c.folder), c.expected);
  }
  // A drive root already ends in a separator, so none is added; after any other folder one is.
  EXPECT_EQ(win32::child_path(L"\\\\?\\C:\\", L"Lohn."), L"\\\\?\\C:\\Lohn.");
  EXPECT_EQ(win32::child_path(at_share, L"COM1.txt"), at_share + L"\\COM1.txt");
}

// Folders that exist already are a success, and both kinds of slash separate names. A file in the
// way is an error, whether it is the last name or one before it.
TEST(Win32Files, CreateDirAll) {
  TempDir dir;
  create_file(L"file", "");
  EXPECT_TRUE(create_dir_all(".").has_value());
  EXPECT_TRUE(create_dir_all("a\\b/c").has_value());
  EXPECT_TRUE(::GetFileAttributesW(L"a\\b\\c") & FILE_ATTRIBUTE_DIRECTORY);
  auto over_file = create_dir_all("file");
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error().kind(), ErrorKind::NotADirectory);
  auto under_file = create_dir_all("file\\sub");
  EXPECT_FALSE(under_file.has_value());
}

TEST(Win32Files, PathsBeyondTheOldLengthLimit) {
  TempDir dir;
  // Keeps the starting folder well below the limit, so that the length tested comes from the names
  // added here.
  ASSERT_LT(dir.path().wstring().size(), 200u);
  EXPECT_EQ(win32::wide_path(".\\a.txt"),
            L"\\\\?\\" + std::filesystem::current_path().wstring() + L"\\a.txt");
  std::string path = ".";
  // Each round adds 31 characters, so twelve make 372, more than the classic limit of 260 without
  // the folder in front.
  for (int i = 0; i < 12; ++i) path += "\\" + std::string(30, static_cast<char>('a' + i));
  ASSERT_GT(dir.path().wstring().size() + path.size(), 300u);
  ASSERT_TRUE(create_dir_all(path).has_value());
  std::string file = path + "\\M\xC3\xA4rz.txt";
  {
    auto out = OutputFile::create(file);
    ASSERT_TRUE(out.has_value()) << out.error().diagnostic();
    ASSERT_TRUE(out->write_all("deep").has_value());
  }
  EXPECT_TRUE(exists(file));
  auto items = walk();
  ASSERT_FALSE(items.empty());
  // Each folder holds a single child, so the file is the last entry. Its depth is 13: the root
  // counts as 0 and twelve folders lie between.
  EXPECT_EQ(items.back().path, file);
  EXPECT_EQ(items.back().type, WalkEntry::Type::File);
  EXPECT_EQ(items.back().depth, 13u);
  EXPECT_EQ(file_content(items.back().path), "deep");

  // Short names, in a working folder that is itself beyond the limit.
  std::error_code entered;
  // The overload with an error code does not throw, so a system that refuses such a working folder
  // ends in a skip rather than a failure.
  std::filesystem::current_path(std::filesystem::path(path), entered);
  if (entered) GTEST_SKIP() << "no working folder this long here: " << entered.message();
  auto form = win32::wide_path("sub\\a.txt");
  ASSERT_TRUE(form.has_value());
  // The relative name is short, but the system would join it to the long working folder, so it
  // needs the full verbatim form as well.
  EXPECT_TRUE(form->starts_with(L"\\\\?\\")) << form->size();
  EXPECT_TRUE(form->ends_with(L"\\sub\\a.txt")) << form->size();
  ASSERT_TRUE(create_dir_all("sub").has_value());
  {
    auto out = OutputFile::create("sub\\a.txt");
    ASSERT_TRUE(out.has_value()) << out.error().diagnostic();
    ASSERT_TRUE(out->write_all("short").has_value());
  }
  EXPECT_TRUE(exists("sub\\a.txt"));
  std::map<std::string, WalkEntry::Type> types;
  for (const auto& item : walk()) types[item.path] = item.type;
  // The root, the file written earlier, sub and sub\a.txt. The size is checked before the lookups
  // below, because operator[] adds a key that is missing.
  EXPECT_EQ(types.size(), 4u);
  EXPECT_EQ(types[".\\sub\\a.txt"], WalkEntry::Type::File);
  EXPECT_EQ(file_content(".\\sub\\a.txt"), "short");
}

TEST(Win32Walker, TypesAndPaths) {
  TempDir dir;
  ::CreateDirectoryW(L"sub", nullptr);
  create_file(L"sub\\a.txt", "a");
  // A folder comes before its content, and paths keep the root as given in front, here ".".
  auto items = walk();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].path, ".");
  EXPECT_EQ(items[0].type, WalkEntry::Type::Directory);
  EXPECT_EQ(items[1].path, ".\\sub");
  EXPECT_EQ(items[1].name, "sub");
  EXPECT_EQ(items[1].type, WalkEntry::Type::Directory);
  EXPECT_EQ(items[2].path, ".\\sub\\a.txt");
  EXPECT_EQ(items[2].name, "a.txt");
  EXPECT_EQ(items[2].type, WalkEntry::Type::File);
  EXPECT_EQ(items[2].depth, 2u);

  // A root that cannot be opened gives one Error entry, not an empty walk, so the caller can tell
  // it from an empty folder.
  auto missing = walk("missing");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].type, WalkEntry::Type::Error);
}

TEST(Win32Walker, NamesOutsideTheBasicPlane) {
  TempDir dir;
  // "Gr\u00fc\u00dfe \U0001F600.txt"
  create_file(L"Gr\u00fc\u00dfe \U0001F600.txt", "smile");
  auto items = walk();
  ASSERT_EQ(items.size(), 2u);
  // The literal is split before "e" because that letter is a hex digit and would be taken into the
  // escape. The last character is a surrogate pair in UTF-16 and must become a single four-byte
  // sequence.
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80.txt";
  EXPECT_EQ(items[1].name, utf8);
  EXPECT_EQ(items[1].path, ".\\" + utf8);
  EXPECT_EQ(file_content(items[1].path), "smile");
}

// Names the system changes on the way unless they come in the verbatim form:
// it strips a trailing dot or space, and opens the device for NUL.txt.
TEST(Win32Walker, NamesAreUsedExactlyAsListed) {
  TempDir dir;
  // The raw calls of the set-up need the verbatim prefix themselves; without it they could not
  // make these names.
  const std::wstring here = L"\\\\?\\" + std::filesystem::current_path().wstring() + L"\\";
  const std::map<std::wstring, std::string> files = {
      {L"Lohn.\\b.txt", "dot"}, {L"Lohn\\b.txt", "plain"}, {L"Lohn \\b.txt", "space"},
      {L"NUL.txt", "nul"},      {L"CON.txt", "con"},       {L"COM1.txt", "com1"},
      {L"AUX.txt", "aux"},      {L"LPT1.txt", "lpt1"},
  };
  // The three differ only in what the system strips, so in the ordinary form all of them would
  // mean "Lohn".
  const wchar_t* folders[] = {L"Lohn.", L"Lohn", L"Lohn "};
  for (const wchar_t* folder : folders) {
    ASSERT_TRUE(::CreateDirectoryW((here + folder).c_str(), nullptr)) << ::GetLastError();
  }
  for (const auto& [name, content] : files) create_file(here + name, content);

  // Every file has its own content, so a wrong open shows up: reading b.txt in "Lohn." through the
  // stripped name would give "plain" twice and "dot" not at all.
  std::multiset<std::string> expected, by_directory, by_path;
  for (const auto& [name, content] : files) expected.insert(content);
  for (const auto& item : walk()) {
    if (item.type != WalkEntry::Type::File) continue;
    EXPECT_TRUE(exists(item.path)) << item.path;
    // Each entry is read in two ways, through the reference it supplies and through its path as
    // text, and both must reach the same file.
    by_directory.insert(file_content(item.file()));
    by_path.insert(file_content(item.path));
  }
  EXPECT_EQ(by_directory, expected);
  EXPECT_EQ(by_path, expected);
  EXPECT_FALSE(exists(".\\Lohn.\\a.txt"));

  // Each file gets its own requested name as content, which shows below where the write ended up.
  for (const char* name : {"NUL.txt", "./Lohn./out.txt", "Lohn /out.txt"}) {
    auto out = OutputFile::create(name);
    ASSERT_TRUE(out.has_value()) << name << ": " << out.error().diagnostic();
    ASSERT_TRUE(out->write_all(name).has_value());
  }
  EXPECT_EQ(file_content(".\\NUL.txt"), "NUL.txt");
  EXPECT_EQ(file_content(".\\Lohn.\\out.txt"), "./Lohn./out.txt");
  EXPECT_EQ(file_content(".\\Lohn \\out.txt"), "Lohn /out.txt");
  // With the dot or the space stripped, the output would have landed in this folder.
  EXPECT_FALSE(exists(".\\Lohn\\out.txt"));

  // TempDir's clean-up goes through the names the system changes.
  for (const auto& [name, content] : files) ::DeleteFileW((here + name).c_str());
  // The files have to go first, since RemoveDirectoryW takes only empty folders.
  for (const wchar_t* folder : folders) {
    ::DeleteFileW((here + folder + L"\\out.txt").c_str());
    ::RemoveDirectoryW((here + folder).c_str());
  }
}

TEST(Win32Walker, UnpairedSurrogatesRoundTrip) {
  TempDir dir;
  // Split so that the "b" is not read as another hex digit of the escape.
  const std::wstring name = L"a\xD800" L"b.txt";
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    GTEST_SKIP() << "this file system takes no names with unpaired surrogates (error "
                 << ::GetLastError() << ")";
  }
  DWORD n = 0;
  ::WriteFile(h, "lone", 4, &n, nullptr);
  ::CloseHandle(h);
  auto items = walk();
  ASSERT_EQ(items.size(), 2u);
  // The name carries the replacement character U+FFFD and so is valid UTF-8, but it no longer
  // identifies the file. The path keeps the lone surrogate as the three bytes ED A0 80, so that it
  // can be turned back into the exact name and opened.
  EXPECT_EQ(items[1].name, "a\xEF\xBF\xBD" "b.txt");
  EXPECT_EQ(items[1].path, ".\\a\xED\xA0\x80" "b.txt");
  EXPECT_EQ(file_content(items[1].path), "lone");
  EXPECT_TRUE(exists(items[1].path));
}

// A junction to `target`; false when the file system has no reparse points.
bool make_junction(const std::wstring& name, const std::wstring& target) {
  if (!::CreateDirectoryW(name.c_str(), nullptr)) return false;
  // Backup semantics are needed to open a directory at all, and the reparse flag opens the entry
  // itself rather than what it might point to.
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The target of a junction is stored as a path in the NT namespace, which needs this prefix.
  std::wstring substitute = L"\\??\\" + target;
  // 16 bytes of header, then the target and an empty print name, each with a terminator. A
  // substitute of 10 characters gives 16 + 12 * 2 = 40 bytes, a data length of 32 and a print name
  // offset of 22.
  std::vector<unsigned char> buffer(16 + (substitute.size() + 2) * sizeof(wchar_t));
  // Writes a 16-bit field with the low byte first.
  auto put16 = [&](std::size_t at, std::size_t value) {
    buffer[at] = static_cast<unsigned char>(value);
    buffer[at + 1] = static_cast<unsigned char>(value >> 8);
  };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  // The length leaves out the first 8 bytes: the tag, this field and a reserved one. The name
  // offsets below count from byte 16, where the names begin.
  put16(4, buffer.size() - 8);                               // data length
  put16(8, 0);                                               // substitute name offset
  put16(10, substitute.size() * sizeof(wchar_t));            // its length
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));      // print name offset
  put16(14, 0);                                              // its length
  // Copies the terminator too. The one for the empty print name is already there, because the
  // vector starts out zeroed.
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                              static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  ::CloseHandle(h);
  // Otherwise an ordinary empty directory would stay behind under the junction's name.
  if (!ok) ::RemoveDirectoryW(name.c_str());
  return ok;
}

bool is_reparse_point(const wchar_t* name) {
  DWORD attributes = ::GetFileAttributesW(name);
  // The value for a failed query has every bit set, so without the first test a missing name would
  // pass for a reparse point.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(Win32Walker, LinksAreNotFollowed) {
  TempDir dir;
  ::CreateDirectoryW(L"target", nullptr);
  create_file(L"target\\inside.txt", "x");
  std::wstring target = dir.path().wstring() + L"\\target";
  // Wine may report success without making anything, so look at the result.
  ::CreateSymbolicLinkW(L"symlink", target.c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  bool symlink = is_reparse_point(L"symlink");
  // Either kind of link is enough for the test, since some systems permit only one of them.
  bool junction = make_junction(L"junction", target) && is_reparse_point(L"junction");
  if (!symlink && !junction) {
    GTEST_SKIP() << "neither symbolic links nor junctions can be made here";
  }
  std::map<std::string, WalkEntry::Type> types;
  std::size_t inside = 0;
  for (const auto& item : walk()) {
    types[item.path] = item.type;
    // Adds 1 for each match. The file must turn up once, under target itself; a walk that went
    // into a link would count it again.
    inside += item.name == "inside.txt";
  }
  EXPECT_EQ(inside, 1u);
  EXPECT_EQ(types[".\\target"], WalkEntry::Type::Directory);
  if (symlink) {
    EXPECT_EQ(types[".\\symlink"], WalkEntry::Type::Symlink);
  }
  if (junction) {
    EXPECT_EQ(types[".\\junction"], WalkEntry::Type::Symlink);
  }
  // Proves that the link leads to the file, so the count above is not 1 merely because the link is
  // broken.
  EXPECT_TRUE(exists(symlink ? ".\\symlink\\inside.txt" : ".\\junction\\inside.txt"));

  // The root itself is walked even when it is a link: a user's working
  // folder may well be one.
  auto through_root = walk(symlink ? ".\\symlink" : ".\\junction");
  ASSERT_FALSE(through_root.empty());
  // Reported as a directory, unlike the same link met during a walk, which is a Symlink.
  EXPECT_EQ(through_root.front().type, WalkEntry::Type::Directory);
  std::size_t inside_through_root = 0;
  for (const auto& item : through_root) inside_through_root += item.name == "inside.txt";
  EXPECT_EQ(inside_through_root, 1u);
}

TEST(Win32Files, OnlyFilesOnDiskAreRead) {
  // Refused before anything is read, so that neither can block the run.
  const std::string pipe = "\\\\.\\pipe\\converter-test-" + std::to_string(::GetCurrentProcessId());
  // The server end never writes, so a read from this pipe would wait. The process id in the name
  // keeps runs at the same time apart.
  HANDLE server = ::CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0,
                                     0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << ::GetLastError();
  for (const std::string& path : {std::string("\\\\.\\NUL"), pipe}) {
    SCOPED_TRACE(path);
    auto refused = read(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_os());
    EXPECT_EQ(refused.error().code(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  }
  ::CloseHandle(server);
}

// A link in place of a file is refused rather than followed, so content from elsewhere cannot be
// read under a listed name.
TEST(Win32Files, LinksAreNotReadThrough) {
  TempDir dir;
  create_file(L"outside.txt", "foreign");
  std::wstring target = dir.path().wstring() + L"\\outside.txt";
  ::CreateSymbolicLinkW(L"link.txt", target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  if (!is_reparse_point(L"link.txt")) GTEST_SKIP() << "no symbolic links to files here";
  auto refused = read(".\\link.txt");
  ASSERT_FALSE(refused.has_value());
  // This is code 1921, which the table of kinds maps to FilesystemLoop, although no actual loop is
  // involved here.
  EXPECT_EQ(refused.error().code(), ERROR_CANT_RESOLVE_FILENAME);
  EXPECT_EQ(refused.error().kind(), ErrorKind::FilesystemLoop);
  // The target itself can be read, so the refusal was due to the link.
  EXPECT_EQ(file_content(".\\outside.txt"), "foreign");
}

// Points a standard handle elsewhere for its lifetime.
class StdHandleSwap {
 public:
  // Remembers the current handle before replacing it. The new handle stays the caller's: close it
  // only after this object is gone, or the standard handle would point to a closed one.
  StdHandleSwap(DWORD which, HANDLE h) : which_(which), saved_(::GetStdHandle(which)) {
    ::SetStdHandle(which, h);
  }
  ~StdHandleSwap() { ::SetStdHandle(which_, saved_); }

 private:
  DWORD which_;
  HANDLE saved_;
};

TEST(Win32Streams, Writes) {
  TempDir dir;
  for (auto [stream, which] : {std::pair{Stream::Out, STD_OUTPUT_HANDLE},
                               std::pair{Stream::Err, STD_ERROR_HANDLE}}) {
    SCOPED_TRACE(which);
    HANDLE file = ::CreateFileW(L"log.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    {
      StdHandleSwap swap(which, file);
      EXPECT_TRUE(write_stream(stream, "M\xC3\xA4rz.txt\n").has_value());
      // The second write must continue after the first, and the line ends must reach the file
      // without translation.
      EXPECT_TRUE(write_stream(stream, "next\n").has_value());
    }
    ::CloseHandle(file);
    EXPECT_EQ(file_content("log.txt"), "M\xC3\xA4rz.txt\nnext\n");

    // A process without a console may have either value as its standard handle. Writing then
    // counts as success and the text is dropped.
    for (HANDLE missing : {HANDLE(nullptr), INVALID_HANDLE_VALUE}) {
      StdHandleSwap swap(which, missing);
      EXPECT_TRUE(write_stream(stream, "swallowed\n").has_value());
    }

    // With the read end closed before the write, the system may report 109 or 232. Both map to
    // BrokenPipe, so the kind is checked and not the code.
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
    ::CloseHandle(read_end);
    {
      StdHandleSwap swap(which, write_end);
      auto written = write_stream(stream, "nobody reads this\n");
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().kind(), ErrorKind::BrokenPipe) << written.error().diagnostic();
    }
    ::CloseHandle(write_end);
  }
}


}  // namespace
}  // namespace converter::sys

#include <gtest/gtest.h>

#include <cerrno>

#include "sys/sys.h"

namespace converter::sys {
namespace {

TEST(IoError, OwnMessageTexts) {
  IoError utf8 = IoError::invalid_utf8();
  EXPECT_EQ(utf8.display(), "stream did not contain valid UTF-8");
  EXPECT_EQ(utf8.diagnostic(),
            "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }");
  IoError zero = IoError::custom(ErrorKind::WriteZero, "failed to write whole buffer");
  EXPECT_EQ(zero.display(), "failed to write whole buffer");
  EXPECT_EQ(zero.diagnostic(),
            "Error { kind: WriteZero, message: \"failed to write whole buffer\" }");
}

TEST(IoError, EscapesTheMessage) {
  IoError e = IoError::custom(ErrorKind::Other, "a\"b\\c\td\re\nf\x01g\x7f" "h\xC2\x85" "i\xC3\xA4");
  EXPECT_EQ(e.diagnostic(),
            "Error { kind: Other, message: \"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\\u{7f}h\\u{85}i\xC3\xA4\" }");
}

#ifndef _WIN32
TEST(IoError, OsErrorsOnPosix) {
  struct Case {
    int code;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {EACCES, "PermissionDenied", "Permission denied"},
      {EPERM, "PermissionDenied", "Operation not permitted"},
      {ENOENT, "NotFound", "No such file or directory"},
      {EISDIR, "IsADirectory", "Is a directory"},
      {ENOSPC, "StorageFull", "No space left on device"},
      {ENAMETOOLONG, "InvalidFilename", "File name too long"},
      {EDQUOT, "QuotaExceeded", "Disk quota exceeded"},
      {ENXIO, "Uncategorized", "No such device or address"},
  };
  for (const auto& c : cases) {
    IoError e = IoError::os(c.code);
    EXPECT_EQ(e.display(), std::string(c.message) + " (os error " + std::to_string(c.code) + ")");
    EXPECT_EQ(e.diagnostic(), "Os { code: " + std::to_string(c.code) + ", kind: " + c.kind +
                                  ", message: \"" + c.message + "\" }");
  }
}
#endif

}  // namespace
}  // namespace converter::sys

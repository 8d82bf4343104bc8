// How the program was started: its arguments, the folder it searches and whether that folder is
// one for export files, and the console a refusal is shown on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sys/files.h"

namespace converter::sys {

// The words of the command line after the program's own name, as UTF-8 (Windows: from the wide
// command line, which holds every name exactly; `argc` and `argv` are used on POSIX only).
std::vector<std::string> program_arguments(int argc, char** argv);

// A folder as the system names it (POSIX: its bytes; Windows: WTF-8), and which folder it is,
// where the system tells.
struct Folder {
  std::string path;
  std::optional<FileId> id;
};

// The folders of the system and the account that the start folder is held against.
enum class KnownFolderKind {
  Windows,
  ProgramFiles,
  AppData,      // Local, LocalLow, Roaming
  Temp,         // the account's temporary folder, where a zip opened in Explorer runs
  SystemDrive,  // the root of the drive Windows is on
  Users,
  Profile,
  Personal,  // Desktop, Documents, Downloads, a OneDrive root
  Root,      // POSIX "/"
  Home,      // POSIX: the account's home in the password database
};

struct KnownFolder {
  KnownFolderKind kind;
  Folder folder;
};

// Everything the decision looks at, gathered by start_folder().
struct StartFolder {
  // Absolute, as the system gives it (Windows: without a \\?\ prefix), UTF-8 with U+FFFD for
  // what is none; "." where the system gives no path.
  std::string display;
  // The start folder, then each parent up to the root; only "." where the path is unknown.
  std::vector<Folder> chain;
  // Whether the last of `chain` is a root: a drive, a share, "/".
  bool chain_reaches_root = false;
  std::vector<KnownFolder> known;
};

// The rule, the same on every system: a run is refused in a folder that holds far more than
// export files and where its summaries and log.txt do not belong: the system's own folders and
// the account's application data, each with everything below it, and exactly a system drive's
// root, the profile and the folder of all profiles (POSIX: exactly "/" and the home folder).
// It is warned about, but runs, exactly in a personal folder (Desktop, Documents, Downloads, a
// OneDrive root) and in the root of another drive or share, where clerks do keep export files.
// Folders are the same when both identities are known and equal; where one is unknown, when
// their paths are the same names (name_key: on Windows without regard to case).
enum class StartVerdict { Run, Warn, Refuse };
StartVerdict judge_start_folder(const StartFolder& start);

// The working directory and the known folders of this system and account.
StartFolder start_folder();

// After a refusal's report: when the process is alone on its console (Windows: started from
// Explorer, a shortcut or the Task Scheduler, whose window closes with the process), writes
// `prompt` to standard error and waits until Enter is pressed, at most `enter_wait_ms`. Gives
// whether it waited. Never on POSIX, where the terminal outlives the program.
bool hold_window(std::string_view prompt);
inline constexpr int enter_wait_ms = 60'000;

}  // namespace converter::sys

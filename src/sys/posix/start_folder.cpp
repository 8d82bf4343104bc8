// How the program was started, on POSIX: getcwd, "/" and the home folder of the password
// database; a terminal stays open after the program, so nothing is waited for.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/posix/posix.h"
#include "sys/start_folder.h"
#include "util/utf8.h"

namespace converter::sys {

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

namespace {

Folder folder_at(std::string path) {
  Folder folder{std::move(path), std::nullopt};
  struct stat st;
  if (::stat(folder.path.c_str(), &st) == 0) {
    folder.id = posix::file_identity(st);
  }
  return folder;
}

std::optional<std::string> working_directory() {
  std::string path(256, '\0');
  while (::getcwd(path.data(), path.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    path.resize(path.size() * 2);
  }
  path.resize(path.find('\0'));
  // Linux gives "(unreachable)/..." for a folder outside the process's root.
  if (path.empty() || path.front() != '/') return std::nullopt;
  return path;
}

// The home folder the password database gives for the user running, not $HOME, which the
// caller chooses.
std::optional<std::string> home_folder() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

StartFolder start_folder() {
  StartFolder start;
  auto path = working_directory();
  if (path) {
    start.display = utf8::to_lossy(*path);
    std::string_view at = *path;
    while (true) {
      start.chain.push_back(folder_at(std::string(at)));
      if (at == "/") break;
      std::size_t cut = at.rfind('/');
      at = at.substr(0, cut == 0 ? 1 : cut);
    }
    start.chain_reaches_root = true;
  } else {
    start.chain.push_back(folder_at("."));
    start.display = start.chain.back().path;
  }
  start.known.push_back({KnownFolderKind::Root, folder_at("/")});
  if (auto home = home_folder()) start.known.push_back({KnownFolderKind::Home, folder_at(*home)});
  return start;
}

bool hold_window(std::string_view) { return false; }

}  // namespace converter::sys

// The decision whether a run may search its start folder, the same on every system.
#include "sys/start_folder.h"

#include <algorithm>

#include "sys/files.h"

namespace converter::sys {

namespace {

enum class Reach { Below, Exactly };

struct Rule {
  StartVerdict verdict;
  Reach reach;
};

Rule rule_of(KnownFolderKind kind) {
  switch (kind) {
    case KnownFolderKind::Windows:
    case KnownFolderKind::ProgramFiles:
    case KnownFolderKind::AppData:
    case KnownFolderKind::Temp:
      return {StartVerdict::Refuse, Reach::Below};
    case KnownFolderKind::SystemDrive:
    case KnownFolderKind::Users:
    case KnownFolderKind::Profile:
    case KnownFolderKind::Root:
    case KnownFolderKind::Home:
      return {StartVerdict::Refuse, Reach::Exactly};
    case KnownFolderKind::Personal:
      break;
  }
  return {StartVerdict::Warn, Reach::Exactly};
}

// The path without separators at its end, but a root keeps its own ("/", "C:\").
std::string_view trimmed(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\') &&
         !(path.size() == 3 && path[1] == ':')) {
    path.remove_suffix(1);
  }
  return path;
}

bool same(const Folder& a, const Folder& b) {
  if (a.id && b.id) return *a.id == *b.id;
  return name_key(trimmed(a.path)) == name_key(trimmed(b.path));
}

}  // namespace

StartVerdict judge_start_folder(const StartFolder& start) {
  if (start.chain.empty()) return StartVerdict::Run;
  const Folder& folder = start.chain.front();
  StartVerdict verdict = StartVerdict::Run;
  for (const KnownFolder& known : start.known) {
    Rule rule = rule_of(known.kind);
    bool met = rule.reach == Reach::Exactly
                   ? same(folder, known.folder)
                   : std::any_of(start.chain.begin(), start.chain.end(),
                                 [&](const Folder& f) { return same(f, known.folder); });
    if (met) verdict = std::max(verdict, rule.verdict);
  }
  // A drive's root, which holds no parent: every folder of that drive.
  if (start.chain_reaches_root && start.chain.size() == 1) {
    verdict = std::max(verdict, StartVerdict::Warn);
  }
  return verdict;
}

}  // namespace converter::sys

// Writing the summary files: names, whole-line write requests, and the
// replacement of each file.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "formats/datev_lohn_gehalt/datev_lohn_gehalt.h"
#include "log/log.h"
#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/output_file.h"
#include "sys/readers.h"
#include "sys/replace.h"
#include "util/lines.h"

namespace converter::formats::datev_lohn_gehalt {
namespace {

// Characters that no Windows file name may hold, or that make the name mean
// something else (':' names an alternate data stream). They become '_' on every
// platform, so the same export files give the same names everywhere.
bool forbidden_in_name(char c) {
  constexpr std::string_view forbidden = "/\\<>:\"|?*";
  return static_cast<unsigned char>(c) < 0x20 || forbidden.find(c) != std::string_view::npos;
}

void append_name_field(std::string& name, std::string_view field) {
  name += '_';
  for (char c : field) name += forbidden_in_name(c) ? '_' : c;
}

std::unexpected<FormatError> write_failure(sys::IoError error) {
  return std::unexpected(FormatError(IoError{std::move(error)}));
}

}  // namespace

std::expected<void, sys::IoError> LineRequests::add(std::string_view run) {
  while (!run.empty()) {
    std::size_t room = bytes_ < request_size ? request_size - bytes_ : 0;
    if (run.size() <= room) {
      append(run);
      if (pieces_.size() == sys::max_write_pieces) return flush();
      return {};
    }
    std::size_t take = 0;
    if (const char* last = util::last_lf(run.data(), room)) {
      take = static_cast<std::size_t>(last - run.data()) + 1;
    } else if (bytes_ == 0) {
      // A line longer than a request goes alone.
      const char* lf = util::find_lf(run.data(), run.size());
      take = static_cast<std::size_t>(lf - run.data()) + 1;
    }
    append(run.substr(0, take));
    run.remove_prefix(take);
    if (auto ok = flush(); !ok) return ok;
  }
  return {};
}

std::expected<void, sys::IoError> LineRequests::flush() {
  if (pieces_.empty()) return {};
  auto sent = send_(pieces_);
  pieces_.clear();
  bytes_ = 0;
  return sent;
}

void LineRequests::append(std::string_view text) {
  if (text.empty()) return;
  pieces_.push_back(text);
  bytes_ += text.size();
}

std::string summary_file_name(const Header& header) {
  std::string name = "Zusammenfassung";
  append_name_field(name, header.beraternummer);
  append_name_field(name, header.mandantennummer);
  append_name_field(name, header.abrechnungszeitraum);
  name += ".txt";
  return name;
}

std::string numbered_file_name(std::string_view name, int number) {
  if (number <= 1) return std::string(name);
  std::string_view stem = name.substr(0, name.size() - std::string_view(".txt").size());
  return fmt::format("{} ({}).txt", stem, number);
}

namespace {

// The summaries this run has put in place: by identity, and by name where
// the system gives no identity.
struct Written {
  std::set<sys::FileId> ids;
  std::set<std::string> names;

  void add(const std::string& name, const std::optional<sys::FileId>& id) {
    if (id) ids.insert(*id);
    names.insert(sys::name_key(name));
  }
  // Whether `name`, which leads to `file`, is a summary this run wrote.
  bool contains(const std::string& name, const sys::ReplacedFile& file) const {
    if (file.current()) return ids.contains(*file.current());
    return file.existed() && names.contains(sys::name_key(name));
  }
};

// Opens and begins the summary file for a group: the first of its
// numbered names that leads neither to a file this run has written nor to
// one it may neither keep nor replace. Each is decided on the open file,
// before anything in it changes. Logs the name it settles on and, when that
// name existed, that it is overwritten; a name that cannot be opened or
// begun is logged the same way before its error is given.
std::expected<sys::ReplacedFile, sys::IoError> begin_summary(
    const std::string& name, std::uint64_t size, std::span<const sys::Readers> exports,
    sys::Replacements& run, const Written& written, std::string& chosen) {
  auto on_wait = [](sys::ReplacedFile::Holder holder) {
    if (holder == sys::ReplacedFile::Holder::Run) {
      LOG_INFO("    Waiting for another run writing this file");
    } else {
      LOG_INFO("    Waiting for another program holding this file");
    }
  };
  for (int number = 1;; ++number) {
    chosen = numbered_file_name(name, number);
    auto file = sys::ReplacedFile::open(chosen, run);
    if (file && written.contains(chosen, *file)) continue;
    LOG_INFO("Writing to file {}", chosen);
    if (file ? file->existed() : sys::exists(chosen)) {
      LOG_INFO("    File already exists, overwriting it");
    }
    if (!file) return file;
    auto begun = file->begin(size, exports, on_wait);
    if (!begun) return std::unexpected(std::move(begun.error()));
    if (*begun != sys::ReplacedFile::Rights::Refused) return file;
    LOG_INFO("    More people may read this file than read the exports, and it cannot be "
             "replaced: writing to the next name");
  }
}

}  // namespace

std::expected<void, FormatError> DatevLohnGehaltFormat::write_files(WriteReport& report) {
  LOG_INFO("#### Writing files:");
  if (groups.group_count() == 0) {
    LOG_INFO("    No files written, no entries found");
    return {};
  }
  std::string header_line;
  Written written;
  sys::Replacements replacements;
  // What earlier runs and others left in the folder, named once the run's
  // own files are final, on every way out.
  struct FolderLeftovers {
    sys::Replacements& run;
    std::vector<std::string>& report;
    ~FolderLeftovers() {
      for (std::string& path : run.leftovers()) {
        if (std::find(report.begin(), report.end(), path) == report.end()) {
          report.push_back(std::move(path));
        }
      }
    }
  } folder_leftovers{replacements, report.leftovers};
  std::string name;
  for (const Group& group : groups) {
    const Header& h = group.header;
    header_line.clear();
    header_line.append(h.beraternummer).append(";").append(h.mandantennummer).append(";");
    header_line.append(h.abrechnungszeitraum).append("\r\n");
    // What is written is not read again: the pages behind it go back at
    // once, and the file's own pages can take them.
    EntryList& entries = groups.entries_mut(h);
    std::uint64_t size = header_line.size();
    for (std::string_view run : entries.runs()) size += run.size();
    auto bound = readers.find(&entries);
    std::span<const sys::Readers> exports;
    if (bound != readers.end()) exports = bound->second;
    auto file =
        begin_summary(summary_file_name(h), size, exports, replacements, written, name);
    report.writing = name;
    if (!file) return write_failure(std::move(file.error()));
    // Leftovers are found at the start and, where one stays after the
    // copy of a refused rename, at the end; on every way out.
    struct Leftovers {
      const sys::ReplacedFile& file;
      std::vector<std::string>& report;
      ~Leftovers() {
        report.insert(report.end(), file.leftovers().begin(), file.leftovers().end());
      }
    } leftovers{*file, report.leftovers};
    sys::OutputFile& out = file->output();
    LineRequests requests([&](std::span<const std::string_view> pieces) {
      auto sent = out.write_all(pieces);
      if (sent) entries.release_written(pieces.back().data() + pieces.back().size());
      return sent;
    });
    auto ok = requests.add(header_line);
    for (std::string_view run : entries.runs()) {
      if (!ok) break;
      ok = requests.add(run);
    }
    if (ok) ok = requests.flush();
    if (!ok) return write_failure(std::move(ok.error()));
    entries.release_written(nullptr);
    // Only a file that is complete under its name counts as written.
    auto committed = file->commit();
    if (!committed) return write_failure(std::move(committed.error()));
    written.add(name, *committed);
    report.summaries.push_back({name, h.abrechnungszeitraum});
    if (file->rights() == sys::ReplacedFile::Rights::Replaced) report.replaced_wider.push_back(name);
    if (file->in_place_instead()) report.in_place.push_back(name);
    LOG_INFO("    Wrote {} entries", group.entries.size());
  }
  return {};
}

}  // namespace converter::formats::datev_lohn_gehalt

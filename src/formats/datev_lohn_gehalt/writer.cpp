#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "formats/datev_lohn_gehalt/datev_lohn_gehalt.h"
#include "log/log.h"

namespace converter::formats::datev_lohn_gehalt {
namespace {

// The last LF among the first `size` bytes at `p`, or null.
const char* last_lf(const char* p, std::size_t size) {
  while (size > 0) {
    if (p[--size] == '\n') return p + size;
  }
  return nullptr;
}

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
    if (const char* last = last_lf(run.data(), room)) {
      take = static_cast<std::size_t>(last - run.data()) + 1;
    } else if (bytes_ == 0) {
      // A line longer than a request goes alone.
      auto lf = static_cast<const char*>(std::memchr(run.data(), '\n', run.size()));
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

std::expected<void, FormatError> DatevLohnGehaltFormat::write_files() {
  LOG_INFO("#### Writing files:");
  if (groups.group_count() == 0) {
    LOG_INFO("    No files written, no entries found");
    return {};
  }
  std::string header_line;
  for (const Group& group : groups) {
    std::string name = summary_file_name(group.header);
    LOG_INFO("Writing to file {}", name);
    if (sys::exists(name)) LOG_INFO("    File already exists, overwriting it");
    auto file = sys::OutputFile::create(name);
    if (!file) return write_failure(std::move(file.error()));

    const Header& h = group.header;
    header_line.clear();
    header_line.append(h.beraternummer).append(";").append(h.mandantennummer).append(";");
    header_line.append(h.abrechnungszeitraum).append("\r\n");
    // What is written is not read again: the pages behind it go back at
    // once, and the file's own pages can take them.
    EntryList& entries = groups.entries_mut(h);
    LineRequests requests([&](std::span<const std::string_view> pieces) {
      auto sent = file->write_all(pieces);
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
    LOG_INFO("    Wrote {} entries", group.entries.size());
    file->close();
  }
  return {};
}

}  // namespace converter::formats::datev_lohn_gehalt

#include <cstdint>

#include "formats/datev_lohn_gehalt/datev_lohn_gehalt.h"
#include "log/log.h"

namespace converter::formats::datev_lohn_gehalt {
namespace {

// Lines are gathered into write requests of up to this size; a longer line
// goes out as a request of its own.
constexpr std::size_t request_size = 64 * 1024;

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

std::string summary_file_name(const Header& header) {
  std::string name = "Zusammenfassung";
  append_name_field(name, header.beraternummer);
  append_name_field(name, header.mandantennummer);
  append_name_field(name, header.abrechnungszeitraum);
  name += ".txt";
  return name;
}

std::expected<void, FormatError> DatevLohnGehaltFormat::write_files() const {
  LOG_INFO("#### Writing files:");
  if (groups.group_count() == 0) {
    LOG_INFO("    No files written, no entries found");
    return {};
  }
  std::string request;
  request.reserve(request_size);
  for (const Group& group : groups) {
    std::string name = summary_file_name(group.header);
    LOG_INFO("Writing to file {}", name);
    if (sys::exists(name)) LOG_INFO("    File already exists, overwriting it");
    auto file = sys::OutputFile::create(name);
    if (!file) return write_failure(std::move(file.error()));

    const Header& h = group.header;
    request.clear();
    request.append(h.beraternummer).append(";").append(h.mandantennummer).append(";");
    request.append(h.abrechnungszeitraum).append("\r\n");
    std::uint64_t written = 0;
    for (std::string_view entry : group.entries) {
      if (request.size() + entry.size() + 2 > request_size && !request.empty()) {
        if (auto ok = file->write_all(request); !ok) return write_failure(std::move(ok.error()));
        request.clear();
      }
      request.append(entry).append("\r\n");
      ++written;  // a stored entry is one line
    }
    if (auto ok = file->write_all(request); !ok) return write_failure(std::move(ok.error()));
    LOG_INFO("    Wrote {} entries", written);
    file->close();
  }
  return {};
}

}  // namespace converter::formats::datev_lohn_gehalt

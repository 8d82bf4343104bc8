#include <cstdint>
#include <string_view>
#include <vector>

#include "formats/datev_lohn_gehalt/datev_lohn_gehalt.h"
#include "log/log.h"

namespace converter::formats::datev_lohn_gehalt {
namespace {

// Lines are gathered into write requests of up to this size; a longer line
// goes out as a request of its own.
constexpr std::size_t request_size = 64 * 1024;

// Every line end points here, so that entries go out from the store uncopied.
constexpr std::string_view crlf = "\r\n";

void append_name_field(std::string& name, std::string_view field) {
  name += '_';
  for (char c : field) name += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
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
  // A request is whole lines: the header line, then each entry and its line
  // end as two pieces, as many as one system write takes.
  std::string header_line;
  std::vector<std::string_view> request;
  request.reserve(sys::max_write_pieces);
  for (const Group& group : groups) {
    std::string name = summary_file_name(group.header);
    LOG_INFO("Writing to file {}", name);
    if (sys::exists(name)) LOG_INFO("    File already exists, overwriting it");
    auto file = sys::OutputFile::create(name);
    if (!file) return write_failure(std::move(file.error()));

    const Header& h = group.header;
    header_line.clear();
    header_line.append(h.beraternummer).append(";").append(h.mandantennummer).append(";");
    header_line.append(h.abrechnungszeitraum).append(crlf);
    request.assign(1, header_line);
    std::size_t request_bytes = header_line.size();
    std::uint64_t written = 0;
    for (std::string_view entry : group.entries) {
      if (!request.empty() && (request_bytes + entry.size() + 2 > request_size ||
                               request.size() + 2 > sys::max_write_pieces)) {
        if (auto ok = file->write_all(request); !ok) return write_failure(std::move(ok.error()));
        request.clear();
        request_bytes = 0;
      }
      request.push_back(entry);
      request.push_back(crlf);
      request_bytes += entry.size() + 2;
      ++written;  // a stored entry is one line
    }
    if (auto ok = file->write_all(request); !ok) return write_failure(std::move(ok.error()));
    LOG_INFO("    Wrote {} entries", written);
    file->close();
  }
  return {};
}

}  // namespace converter::formats::datev_lohn_gehalt

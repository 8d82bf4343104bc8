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

// Lines shorter than this are copied into the request: the system spends
// more on one more gathered piece than it takes to copy a short line.
constexpr std::size_t copy_below = 1024;

constexpr std::string_view crlf = "\r\n";

// One write request: whole lines, at most request_size bytes (a longer line
// alone) and as many pieces as one system write takes. Longer entries go out
// from the store where they stand, each followed by the one CR LF above.
class Request {
 public:
  Request() { copied_.reserve(request_size); }

  bool empty() const { return pieces_.empty(); }
  bool fits(std::string_view text) const {
    return bytes_ + text.size() + crlf.size() <= request_size &&
           pieces_.size() + 2 <= sys::max_write_pieces;
  }

  // `text` and a CR LF; `text` lives until the request is written.
  void add(std::string_view text) {
    bytes_ += text.size() + crlf.size();
    if (text.size() >= copy_below) {
      pieces_.push_back(text);
      pieces_.push_back(crlf);
      last_copied_ = false;
      return;
    }
    // Short lines in a request never need more than the reserved room, so
    // the pieces that point into it stay valid.
    const char* start = copied_.data() + copied_.size();
    copied_.append(text).append(crlf);
    std::size_t size = text.size() + crlf.size();
    if (last_copied_) {
      pieces_.back() = std::string_view(pieces_.back().data(), pieces_.back().size() + size);
    } else {
      pieces_.emplace_back(start, size);
    }
    last_copied_ = true;
  }

  std::expected<void, sys::IoError> write_to(sys::OutputFile& file) {
    auto written = file.write_all(pieces_);
    pieces_.clear();
    copied_.clear();
    bytes_ = 0;
    last_copied_ = false;
    return written;
  }

 private:
  std::vector<std::string_view> pieces_;
  std::string copied_;
  std::size_t bytes_ = 0;
  bool last_copied_ = false;
};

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
  std::string header_line;
  Request request;
  for (const Group& group : groups) {
    std::string name = summary_file_name(group.header);
    LOG_INFO("Writing to file {}", name);
    if (sys::exists(name)) LOG_INFO("    File already exists, overwriting it");
    auto file = sys::OutputFile::create(name);
    if (!file) return write_failure(std::move(file.error()));

    const Header& h = group.header;
    header_line.clear();
    header_line.append(h.beraternummer).append(";").append(h.mandantennummer).append(";");
    header_line.append(h.abrechnungszeitraum);
    request.add(header_line);
    std::uint64_t written = 0;
    for (std::string_view entry : group.entries) {
      if (!request.empty() && !request.fits(entry)) {
        if (auto ok = request.write_to(*file); !ok) return write_failure(std::move(ok.error()));
      }
      request.add(entry);
      ++written;  // a stored entry is one line
    }
    if (auto ok = request.write_to(*file); !ok) return write_failure(std::move(ok.error()));
    LOG_INFO("    Wrote {} entries", written);
    file->close();
  }
  return {};
}

}  // namespace converter::formats::datev_lohn_gehalt

// The line rules of export files.
#pragma once

#include <cstring>
#include <string_view>

namespace converter::formats::datev_lohn_gehalt {

// Splits a text at every LF; a CR right before the LF is part of the line
// end, any other CR is text. A final LF does not start another line.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  // The next line, or false when none is left.
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    const char* start = text_.data() + pos_;
    std::size_t left = text_.size() - pos_;
    auto nl = static_cast<const char*>(std::memchr(start, '\n', left));
    if (!nl) {
      line = std::string_view(start, left);
      pos_ = text_.size();
      return true;
    }
    std::size_t length = static_cast<std::size_t>(nl - start);
    pos_ += length + 1;
    if (length > 0 && start[length - 1] == '\r') --length;
    line = std::string_view(start, length);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Whether `line` (valid UTF-8) is empty or only Unicode White_Space.
bool is_blank(std::string_view line);

}  // namespace converter::formats::datev_lohn_gehalt

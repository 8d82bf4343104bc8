// The lines a run ends with on a window of its own, for a clerk who started
// it with a double click and sees nothing of the log before it closes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/mod.h"

namespace korvo_converter_datev_lohn_und_gehalt {

// How a run ended, as far as the clerk must know it.
struct RunEnd {
  std::string folder;  // the start folder, as the system gives it
  std::uint64_t written = 0;
  std::size_t hints = 0;  // lines of the check block
  // The summary it stopped at, the system's text, the summaries not written.
  using Stop = converter::formats::Checks::Stop;
  std::optional<Stop> stopped;
};

// The German lines for `end`, each ended by a line feed, with a blank line
// before them. Not records: log.txt and standard output never hold them.
std::string run_end_lines(const RunEnd& end);

// On a console the process is alone on: `run_end_lines` on standard error,
// then the wait for Enter (sys::hold_window). Gives whether it was shown.
bool show_run_end(const RunEnd& end, std::string_view enter_prompt);

}  // namespace korvo_converter_datev_lohn_und_gehalt

// Summed-up lines of the check block.
#include "formats/check_lines.h"

#include <unordered_map>

#include "formats/datev_lohn_gehalt/header.h"
#include "log/log.h"
#include "util/text.h"

namespace converter::formats {

std::string summary_period(std::string_view name) {
  if (!name.ends_with(".txt")) return {};
  name.remove_suffix(4);
  // " (2)", " (3)", ... of a numbered name.
  if (name.ends_with(")")) {
    std::size_t open = name.rfind(" (");
    if (open != std::string_view::npos) name = name.substr(0, open);
  }
  // The name is taken apart from its end: the last '_' stands before the year, the one before it
  // ahead of the month. A '_' at position 0 is turned away first, since year - 1 would otherwise
  // wrap around.
  std::size_t year = name.rfind('_');
  if (year == std::string_view::npos || year == 0) return {};
  std::size_t month = name.rfind('_', year - 1);
  if (month == std::string_view::npos) return {};
  // Zusammenfassung, Beraternummer and Mandantennummer before the period.
  std::string_view before = name.substr(0, month);
  // "Zusammenfassung_123_048274" holds two underscores, the least accepted here; an empty month or
  // year also gives no period.
  std::size_t fields = 0;
  for (char c : before) fields += c == '_';
  if (fields < 2 || month + 1 == year || year + 1 == name.size()) return {};
  std::string period(name.substr(month + 1, year - month - 1));
  period.append("/").append(name.substr(year + 1));
  return period;
}

std::vector<std::string> not_written_lines(std::span<const std::string> names,
                                           std::string_view main_period) {
  struct Period {
    std::size_t line, count;
    std::string first, shown;
  };
  // An empty main stays empty, which switches off the comparison below, so that each period found
  // is summed up.
  std::string main = main_period.empty() ? std::string() : datev_lohn_gehalt::loose_field(main_period);
  std::vector<std::string> lines;
  std::unordered_map<std::string, Period> periods;
  std::vector<std::string> order;
  for (const std::string& name : names) {
    std::string period = summary_period(name);
    std::string loose = period.empty() ? std::string() : datev_lohn_gehalt::loose_field(period);
    if (period.empty() || (!main.empty() && loose == main)) {
      lines.push_back(fmt::format("    Summary not written by this run: {}", text::visible(name)));
      continue;
    }
    // The line number is taken before the placeholder is added, so it is that placeholder's index.
    // A later name of the same loose period changes nothing but the count; the first name and
    // spelling stay.
    auto [it, added] = periods.try_emplace(loose, Period{lines.size(), 0, name, period});
    if (added) {
      lines.emplace_back();  // filled once the period is counted
      order.push_back(loose);
    }
    ++it->second.count;
  }
  // With main period 03/2024, names of 02, 03 and 02 give two lines: the sum for 02 with count 2
  // at index 0, then the single name of 03.
  for (const std::string& loose : order) {
    const Period& p = periods.at(loose);
    lines[p.line] = fmt::format("    {} summaries of period {} not written by this run, the first {}",
                                p.count, text::visible(p.shown), text::visible(p.first));
  }
  return lines;
}

std::vector<std::string> not_exports_lines(std::span<const std::string> paths) {
  if (paths.empty()) return {};
  std::string shown;
  for (std::size_t i = 0; i < paths.size() && i < 3; ++i) {
    if (i > 0) shown += ", ";
    shown += text::visible(paths[i]);
  }
  // Five paths show three names and the ellipsis, while the count still says 5.
  if (paths.size() > 3) shown += ", \xE2\x80\xA6";  // …
  return {fmt::format("    {} other .txt files, not exports: {}", paths.size(), shown)};
}

}  // namespace converter::formats

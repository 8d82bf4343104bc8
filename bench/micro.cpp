// Throughput of the per-byte work on the converter's hot path, on inputs shaped
// like export files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/datev_lohn_gehalt/header.h"
#include "formats/datev_lohn_gehalt/large_file.h"
#include "formats/datev_lohn_gehalt/lines.h"
#include "sys/files.h"
#include "util/utf8.h"
#include "util/utf8_paths.h"

namespace {

namespace dlg = converter::formats::datev_lohn_gehalt;

constexpr std::size_t input_size = 4 << 20;

// Entry lines like the generator's: ASCII except for the odd umlaut in a wage
// type text (`umlaut_share` of the lines), a few blank lines, `crlf` line ends.
std::string export_text(double umlaut_share, bool crlf) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> chance(0, 1);
  const char* eol = crlf ? "\r\n" : "\n";
  std::string text = "1234;048274;11/2023";
  text += eol;
  while (text.size() < input_size) {
    std::uint64_t r = rng();
    const char* wage = chance(rng) < umlaut_share ? "1230;Überstunden 25%" : "2000;Gehalt";
    text += std::to_string(10000 + r % 90000) + ";" + wage + ";" + std::to_string(r % 9000) + "," +
            std::to_string(10 + r % 90) + ";160,00;" + std::to_string(1000 + r % 9000) +
            ";01.11.2023;30.11.2023";
    text += eol;
    if (r % 97 == 0) text += std::string("  ") + eol;
  }
  return text;
}

// Text with umlauts, sharp s and euro signs all through: 2- and 3-byte
// sequences every few bytes.
std::string german_text() {
  std::string text;
  while (text.size() < input_size)
    text += "Gehaltsübersicht für März: 3.512,45 € brutto, Zuschläge fällig; ";
  return text;
}

// The same text cut into lines of about 60 bytes, at character boundaries,
// so that lines start with letters, blanks or multi-byte characters.
std::string german_lines() {
  const std::string prose = german_text();
  std::string text, line;
  for (char c : prose) {
    if (line.size() >= 59 && (static_cast<unsigned char>(c) & 0xc0) != 0x80) {
      text += line + '\n';
      line.clear();
    }
    line += c;
  }
  return text;
}

const std::string& ascii_heavy_text() {
  static const std::string text = export_text(0.0, true);
  return text;
}

const std::string& mixed_text() {
  static const std::string text = export_text(0.1, true);
  return text;
}

const std::string& german_prose_text() {
  static const std::string text = german_text();
  return text;
}

void utf8_valid(benchmark::State& state, bool (*check)(std::string_view), const std::string& text) {
  for (auto _ : state) {
    bool ok = check(text);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_utf8_valid_ascii_heavy(benchmark::State& state) {
  utf8_valid(state, converter::utf8::valid, ascii_heavy_text());
}

void BM_utf8_valid_mixed(benchmark::State& state) {
  utf8_valid(state, converter::utf8::valid, mixed_text());
}

void BM_utf8_valid_german_prose(benchmark::State& state) {
  utf8_valid(state, converter::utf8::valid, german_prose_text());
}

// Each check behind utf8::valid on its own, for processors that lack the
// best one: utf8_path/<path>/<input>.
[[maybe_unused]] const bool utf8_paths_registered = [] {
  std::vector<converter::utf8::ValidPath> paths = {{"scalar", converter::utf8::valid_scalar}};
  for (const auto& path : converter::utf8::valid_paths()) paths.push_back(path);
  const std::pair<const char*, const std::string& (*)()> inputs[] = {
      {"ascii_heavy", ascii_heavy_text},
      {"mixed", mixed_text},
      {"german_prose", german_prose_text}};
  for (const auto& path : paths) {
    for (const auto& [input, text] : inputs) {
      std::string name = "BM_utf8_path/" + std::string(path.name) + "/" + input;
      benchmark::RegisterBenchmark(name.c_str(),
                                   [check = path.valid, text = text](benchmark::State& state) {
                                     utf8_valid(state, check, text());
                                   });
    }
  }
  return true;
}();

const std::string& lines_input(bool crlf) {
  static const std::string lf = export_text(0.1, false);
  static const std::string cr_lf = export_text(0.1, true);
  return crlf ? cr_lf : lf;
}

void BM_lines_split(benchmark::State& state) {
  const std::string& text = lines_input(state.range(0) != 0);
  for (auto _ : state) {
    dlg::Lines lines(text);
    std::string_view line;
    std::size_t count = 0;
    while (lines.next(line)) count += line.size();
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Lines of about 60 bytes: arg 0 entry lines, ASCII only, LF; arg 1 German
// prose; arg 2 entry lines, one in ten with an umlaut, LF; arg 3 the same
// with CR LF.
const std::string& entries_input(std::int64_t arg) {
  static const std::string ascii = export_text(0.0, false);
  static const std::string prose = german_lines();
  switch (arg) {
    case 0: return ascii;
    case 1: return prose;
    default: return lines_input(arg == 3);
  }
}

// What the reader did with every line after the header before it scanned
// for line ends and blank lines in one pass.
void BM_lines_split_and_is_blank(benchmark::State& state) {
  const std::string& text = entries_input(state.range(0));
  for (auto _ : state) {
    dlg::Lines lines(text);
    std::string_view line;
    std::size_t count = 0;
    while (lines.next(line)) count += !dlg::is_blank(line);
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// What the reader does with the lines after the header.
void BM_for_each_entry(benchmark::State& state) {
  const std::string& text = entries_input(state.range(0));
  for (auto _ : state) {
    std::size_t count = 0;
    dlg::for_each_entry(text, [&](std::string_view) { ++count; });
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// What the reader does with a large file as it is read: UTF-8 check and
// line scan a piece at a time, entries stored in place. Each round starts
// from a fresh copy, outside the timing, as the scan changes the text.
void BM_large_file(benchmark::State& state) {
  const std::string& text = entries_input(state.range(0));
  converter::sys::PageBuffer buffer(text.size() + 1 + converter::sys::read_spare);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(buffer.data(), text.data(), text.size());
    dlg::LargeFile large;
    state.ResumeTiming();
    for (std::size_t n = converter::sys::read_piece; ; n += converter::sys::read_piece) {
      large.take(std::string_view(buffer.data(), std::min(n, text.size())));
      if (n >= text.size()) break;
    }
    large.finish(std::string_view(buffer.data(), text.size()));
    benchmark::DoNotOptimize(large.valid_utf8());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A header line that never matches is the worst case: every ';' is tried.
// Arg 0: digits and ';' only, the closest misses ("1;22;3/4" repeated);
// arg 1: a whole entry-like file read as one line (no LF anywhere).
void BM_contains_header_pattern_long_line(benchmark::State& state) {
  static const std::string near_misses = [] {
    std::string s;
    while (s.size() < input_size) s += "1;22;3/4;";
    return s;
  }();
  static const std::string entries = [] {
    std::string s = export_text(0.1, false);
    for (char& c : s) {
      if (c == '\n' || c == '/') c = ' ';
    }
    return s;
  }();
  const std::string& line = state.range(0) == 0 ? near_misses : entries;
  for (auto _ : state) {
    bool found = dlg::contains_header_pattern(line);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

}  // namespace

BENCHMARK(BM_utf8_valid_ascii_heavy);
BENCHMARK(BM_utf8_valid_mixed);
BENCHMARK(BM_utf8_valid_german_prose);
BENCHMARK(BM_lines_split)->ArgName("crlf")->Arg(0)->Arg(1);
BENCHMARK(BM_lines_split_and_is_blank)->ArgName("input")->DenseRange(0, 3);
BENCHMARK(BM_for_each_entry)->ArgName("input")->DenseRange(0, 3);
BENCHMARK(BM_large_file)->ArgName("input")->DenseRange(0, 3);
BENCHMARK(BM_contains_header_pattern_long_line)->ArgName("entries")->Arg(0)->Arg(1);

BENCHMARK_MAIN();

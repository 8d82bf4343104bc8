#include "formats/datev_lohn_gehalt/large_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "formats/datev_lohn_gehalt/lines.h"
#include "sys/files.h"
#include "sys/page_buffer.h"
#include "util/lines.h"
#include "util/utf8.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace converter::formats::datev_lohn_gehalt {
namespace {

// A new run after blank lines needs this many stored bytes per run, and the
// bytes left between runs stay within this share of the stored ones.
constexpr std::size_t run_spacing = 4096;
constexpr std::size_t gap_share = 64;

}  // namespace

// Spreading LF lines out to CR LF looks for one per line, back to front.
std::size_t detail::last_lf_before(const char* base, std::size_t from, std::size_t to) {
  const char* lf = util::last_lf(base + from, to - from);
  return lf ? static_cast<std::size_t>(lf - base) : from - 1;
}

namespace {

// The end of the whole characters of `text` from `from` on: a character the
// read may have cut is left for the next piece. Four continuation bytes in a
// row are no UTF-8 wherever the cut falls.
std::size_t whole_characters(std::string_view text, std::size_t from) {
  std::size_t cut = text.size();
  for (int k = 0; k < 4 && cut > from; ++k) {
    auto c = static_cast<unsigned char>(text[cut - 1]);
    if (c < 0x80) break;
    --cut;
    if (c >= 0xc0) break;
  }
  return cut;
}

// The two loops of detail::clean_blocks_paths, for 16 and 32 bytes at once.
#if defined(__SSE2__)
std::size_t clean_blocks_sse2(const char* p, std::size_t from, std::size_t to, bool lf_only,
                              std::uint64_t& lines) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i blank = _mm_set1_epi8(0x20);
  const __m128i zero = _mm_setzero_si128();
  auto load = [](const char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  __m128i sums = zero;
  std::size_t at = from;
  for (; to - at >= 64; at += 64) {
    __m128i bad = zero;
    __m128i count = zero;
    for (int i = 0; i < 64; i += 16) {
      const char* q = p + at + i;
      __m128i is_lf = _mm_cmpeq_epi8(load(q), lf);
      // A signed compare: bytes from 0x80 up are negative and so not solid.
      __m128i kept = lf_only ? _mm_cmpgt_epi8(load(q - 1), blank)
                             : _mm_and_si128(_mm_cmpeq_epi8(load(q - 1), cr),
                                             _mm_cmpgt_epi8(load(q - 2), blank));
      bad = _mm_or_si128(bad, _mm_andnot_si128(kept, is_lf));
      count = _mm_sub_epi8(count, is_lf);
    }
    if (_mm_movemask_epi8(bad) != 0) break;
    sums = _mm_add_epi64(sums, _mm_sad_epu8(count, zero));
  }
  lines += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  return at;
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load32(const char* q) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

[[gnu::target("avx2")]] std::size_t clean_blocks_avx2(const char* p, std::size_t from,
                                                      std::size_t to, bool lf_only,
                                                      std::uint64_t& lines) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i blank = _mm256_set1_epi8(0x20);
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums = zero;
  std::size_t at = from;
  for (; to - at >= 64; at += 64) {
    __m256i bad = zero;
    __m256i count = zero;
    for (int i = 0; i < 64; i += 32) {
      const char* q = p + at + i;
      __m256i is_lf = _mm256_cmpeq_epi8(load32(q), lf);
      __m256i kept = lf_only ? _mm256_cmpgt_epi8(load32(q - 1), blank)
                             : _mm256_and_si256(_mm256_cmpeq_epi8(load32(q - 1), cr),
                                                _mm256_cmpgt_epi8(load32(q - 2), blank));
      bad = _mm256_or_si256(bad, _mm256_andnot_si256(kept, is_lf));
      count = _mm256_sub_epi8(count, is_lf);
    }
    if (!_mm256_testz_si256(bad, bad)) break;
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(count, zero));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
  lines += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  return at;
}
#endif

}  // namespace

std::span<const detail::CleanBlocksPath> detail::clean_blocks_paths() {
#if defined(__SSE2__)
  static constexpr CleanBlocksPath all[] = {{"sse2", clean_blocks_sse2},
                                            {"avx2", clean_blocks_avx2}};
  static const std::size_t count = __builtin_cpu_supports("avx2") ? 2 : 1;
  return {all, count};
#else
  return {};
#endif
}

detail::LargeFilePaths detail::best_paths() {
  static const LargeFilePaths best{
      clean_blocks_paths().empty() ? nullptr : clean_blocks_paths().back().run, utf8::valid};
  return best;
}

void LargeFile::take(std::string_view text) {
  if (invalid_) return;
  std::size_t cut = whole_characters(text, checked_);
  if (!paths_.valid_utf8(text.substr(checked_, cut - checked_))) {
    invalid_ = true;
    return;
  }
  checked_ = cut;
  // No LF lies between scanned_ and what earlier pieces searched, so only
  // the new bytes are searched: a line of any length is searched once.
  std::size_t from = lf_searched_;
  lf_searched_ = checked_;
  std::size_t end = paths_.last_lf(text.data(), from, checked_) + 1;  // `from` without an LF
  if (end > from) scan(text, end);
}

void LargeFile::finish(std::string_view text) {
  if (invalid_) return;
  if (!paths_.valid_utf8(text.substr(checked_))) {
    invalid_ = true;
    return;
  }
  checked_ = text.size();
  scan(text, text.size());
}

void LargeFile::end_lines_at_cr(std::string_view text) {
  if (invalid_ || header_end_ != 0 || !datev_lohn_gehalt::end_lines_at_cr(text)) return;
  searched_ = 0;
  scan(text, text.size());
}

std::string_view LargeFile::header_line(std::string_view text) const {
  if (header_end_ == 0) return text;
  std::string_view line = text.substr(0, header_end_ - 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void LargeFile::scan(std::string_view text, std::size_t upto) {
  if (header_end_ == 0) {
    const char* lf = util::find_lf(text.data() + searched_, upto - searched_);
    searched_ = upto;
    if (!lf) return;
    header_end_ = static_cast<std::size_t>(lf - text.data()) + 1;
    scanned_ = front_ = run_start_ = header_end_;
  }
  if (upto <= scanned_) return;
  // As for_each_entry, with one shortcut: a line that ends in CR LF after a
  // solid byte is no blank line and is stored as it stands, and so is one
  // that ends in LF after a solid byte once entries are packed with LF. So
  // while all before it is stored in place, a stretch of blocks whose lines
  // all end so needs nothing but their count; packed, it moves up in one
  // piece.
  const char* p = text.data();
  detail::LineWalk walk{p, scanned_};
  auto store = [&](std::string_view line) { add(text, line); };
  std::size_t block = scanned_;
  while (upto - block >= 64) {
    bool in_place = front_ == walk.start;
    if ((in_place || packing_) && block >= 2 && paths_.clean_blocks) {
      std::uint64_t lines = 0;
      std::size_t end = paths_.clean_blocks(p, block, upto, packing_, lines);
      if (end != block) {
        count_ += lines;
        if (packing_) packed_count_ += lines;
        std::size_t last = paths_.last_lf(p, block, end);
        if (last >= block) {
          // Packed entries are the lines as they stand: behind a gap they
          // move up all at once.
          std::size_t n = last + 1 - walk.start;
          if (!in_place) std::memmove(const_cast<char*>(p) + front_, p + walk.start, n);
          front_ += n;
          walk.start = last + 1;
          walk.solid_before = false;
        }
        for (std::size_t i = std::max(walk.start, block); i < end && !walk.solid_before; ++i) {
          walk.solid_before = detail::is_solid(p[i]);
        }
        block = end;
        continue;
      }
    }
    walk.block(block, detail::scan_block(p + block), store);
    block += 64;
  }
  walk.finish(block, upto, store);
  scanned_ = upto;
}

// Lines that end in CR LF already hold their entry as it is stored, so while
// nothing lies between them they stay where they are. After blank lines a new
// run starts behind them, as long as what stays between runs is small beside
// what is stored; otherwise later entries move up to close the gap. A line
// that ends in LF alone needs a byte more than it had: once no gap makes room
// for it, the rest of the entries are packed with LF, to be spread out to
// CR LF by `store`.
void LargeFile::add(std::string_view text, std::string_view line) {
  char* base = const_cast<char*>(text.data());
  ++count_;
  auto at = static_cast<std::size_t>(line.data() - base);
  std::size_t n = line.size();
  if (!packing_) {
    // The bytes the line has for its line end; the last line has the spare
    // bytes behind the text.
    std::size_t end = at + n;
    std::size_t room = end == text.size() ? sys::read_spare : base[end] == '\r' ? 2 : 1;
    if (front_ != at && room >= 2) {
      std::size_t gap = at - front_;
      std::size_t stored = front_ - header_end_;
      if (runs_.empty() && front_ == run_start_) {
        run_start_ = front_ = at;  // nothing stored yet
      } else if ((runs_.size() + 1) * run_spacing <= stored &&
                 waste_ + gap <= stored / gap_share) {
        runs_.push_back({run_start_, front_});
        waste_ += gap;
        run_start_ = front_ = at;
      }
    }
    if (front_ + 2 <= at + room) {
      if (front_ != at) std::memmove(base + front_, line.data(), n);
      base[front_ + n] = '\r';
      base[front_ + n + 1] = '\n';
      front_ += n + 2;
      return;
    }
    packing_ = true;
    packed_ = front_;
  }
  std::memmove(base + front_, line.data(), n);
  base[front_ + n] = '\n';
  front_ += n + 1;
  ++packed_count_;
}

std::uint64_t LargeFile::store(sys::PageBuffer& buffer, EntryList& entries) {
  std::size_t front = front_;
  if (packing_) {
    buffer.grow(front + packed_count_);
    char* base = buffer.data();
    std::size_t from = front;
    std::size_t to = front + packed_count_;
    while (from > packed_) {
      std::size_t start = paths_.last_lf(base, packed_, from - 1) + 1;
      std::size_t n = from - 1 - start;
      to -= 2;
      base[to] = '\r';
      base[to + 1] = '\n';
      to -= n;
      std::memmove(base + to, base + start, n);
      from = start;
    }
    front += packed_count_;
  }
  if (front != run_start_) runs_.push_back({run_start_, front});
  // The header line, blank lines before the first entry and whatever lies
  // behind the last entry go back to the system.
  if (!runs_.empty()) buffer.release(0, runs_.front().start);
  buffer.shrink(front);
  std::vector<std::string_view> views;
  views.reserve(runs_.size());
  for (const Run& run : runs_) views.emplace_back(buffer.data() + run.start, run.end - run.start);
  entries.adopt(std::move(buffer), views, count_);
  return count_;
}

}  // namespace converter::formats::datev_lohn_gehalt

#include "formats/datev_lohn_gehalt/large_file.h"

#include <bit>
#include <cstring>

#include "formats/datev_lohn_gehalt/lines.h"
#include "util/utf8.h"

namespace converter::formats::datev_lohn_gehalt {
namespace {

// A new run after blank lines needs this many stored bytes per run, and the
// bytes left between runs stay within this share of the stored ones.
constexpr std::size_t run_spacing = 4096;
constexpr std::size_t gap_share = 64;

// The last LF in [from, to) of `base`, or `from` - 1 when there is none.
std::size_t last_lf_before(const char* base, std::size_t from, std::size_t to) {
  while (to > from) {
    if (base[--to] == '\n') return to;
  }
  return from - 1;
}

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

}  // namespace

void LargeFile::take(std::string_view text) {
  if (invalid_) return;
  std::size_t cut = whole_characters(text, checked_);
  if (!utf8::valid(text.substr(checked_, cut - checked_))) {
    invalid_ = true;
    return;
  }
  checked_ = cut;
  scan(text, last_lf_before(text.data(), scanned_, checked_) + 1);
}

void LargeFile::finish(std::string_view text) {
  if (invalid_) return;
  if (!utf8::valid(text.substr(checked_))) {
    invalid_ = true;
    return;
  }
  checked_ = text.size();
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
    auto lf = static_cast<const char*>(std::memchr(text.data() + searched_, '\n', upto - searched_));
    searched_ = upto;
    if (!lf) return;
    header_end_ = static_cast<std::size_t>(lf - text.data()) + 1;
    scanned_ = front_ = run_start_ = header_end_;
  }
  if (upto <= scanned_) return;
  // As for_each_entry, with one shortcut: a line that ends in CR LF after a
  // solid byte is no blank line and is stored as it stands. So while all
  // before it is stored in place, a block whose lines all end so needs
  // nothing but their count. `cr_in` and `solid_in` carry the last bytes of
  // the block before into that test.
  const char* p = text.data();
  std::size_t start = scanned_;  // of the current line
  bool solid_before = false;     // the current line has a solid byte in an earlier block
  std::uint64_t cr_in = 0;
  std::uint64_t solid_in = 0;
  auto lines_in = [&](std::size_t block, detail::BlockMasks m) {
    std::uint64_t kept = ((m.cr << 1) | cr_in) & ((m.solid << 2) | solid_in);
    cr_in = m.cr >> 63;
    solid_in = m.solid >> 62;
    if (m.lf != 0 && (m.lf & ~kept) == 0 && !packing_ && front_ == start) {
      int last = 63 - std::countl_zero(m.lf);
      // A handful of lines per block: cheaper than the library's popcount,
      // which the baseline instruction set has no instruction for.
      for (std::uint64_t lf = m.lf; lf != 0; lf &= lf - 1) ++count_;
      start = front_ = block + static_cast<std::size_t>(last) + 1;
      m.solid = last == 63 ? 0 : m.solid & (~std::uint64_t{0} << (last + 1));
      m.lf = 0;
      solid_before = false;
    }
    while (m.lf != 0) {
      // The bits up to and including the first LF left in the block.
      std::uint64_t upto_lf = m.lf ^ (m.lf - 1);
      std::size_t end = block + static_cast<std::size_t>(std::countr_zero(m.lf));
      m.lf &= m.lf - 1;
      bool solid = solid_before || (m.solid & upto_lf) != 0;
      m.solid &= ~upto_lf;
      std::string_view line(p + start, end - start);
      if (end > start && p[end - 1] == '\r') line.remove_suffix(1);
      if (solid || !is_blank(line)) add(text, line);
      start = end + 1;
      solid_before = false;
    }
    solid_before = solid_before || m.solid != 0;
  };
  std::size_t block = scanned_;
  for (; upto - block >= 64; block += 64) lines_in(block, detail::scan_block(p + block));
  if (block < upto) {
    // Zero bytes pad the last block; they are neither LF, CR nor solid.
    char last[64] = {};
    std::memcpy(last, p + block, upto - block);
    lines_in(block, detail::scan_block(last));
  }
  if (start < upto) {
    std::string_view line(p + start, upto - start);
    if (solid_before || !is_blank(line)) add(text, line);
  }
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
      std::size_t start = last_lf_before(base, packed_, from - 1) + 1;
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
  std::vector<Run> runs = runs_;
  if (front != run_start_) runs.push_back({run_start_, front});
  // The header line, blank lines before the first entry and whatever lies
  // behind the last entry go back to the system.
  if (!runs.empty()) buffer.release(0, runs.front().start);
  buffer.shrink(front);
  std::vector<std::string_view> views;
  views.reserve(runs.size());
  for (const Run& run : runs) views.emplace_back(buffer.data() + run.start, run.end - run.start);
  entries.adopt(std::move(buffer), views, count_);
  return count_;
}

}  // namespace converter::formats::datev_lohn_gehalt

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "formats/datev_lohn_gehalt/datev_lohn_gehalt.h"
#include "formats/datev_lohn_gehalt/large_file.h"
#include "formats/datev_lohn_gehalt/lines.h"
#include "support.h"
#include "sys/files.h"
#include "sys/io_error.h"
#include "sys/page_buffer.h"
#include "util/utf8.h"
#include "util/utf8_paths.h"

namespace converter::formats::datev_lohn_gehalt {
namespace {

using converter::testing::CaptureLogger;
using converter::testing::TempDir;
using converter::testing::write_file;

struct Stored {
  Header header;
  std::vector<std::string> entries;
};

std::vector<Stored> contents(const DatevLohnGehaltFormat& format) {
  std::vector<Stored> out;
  for (const Group& g : format.groups) {
    Stored s{g.header, {}};
    for (std::string_view e : g.entries) s.entries.emplace_back(e);
    out.push_back(s);
  }
  return out;
}

TEST(IsBlank, UsesTheWhiteSpaceSet) {
  const std::string blank[] = {
      "", " ", "\t \t", "\x0b\x0c", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80\xE2\x80\x8A", "\xE2\x80\xA8\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  const std::string not_blank[] = {
      "x", " x ", "\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE2\x80\x8B ", "\xC2\xA0.", "\xE1\xA0\x8E",
  };
  for (const auto& s : blank) EXPECT_TRUE(is_blank(s)) << s;
  for (const auto& s : not_blank) EXPECT_FALSE(is_blank(s)) << s;
}

// Every non-blank line, found one line at a time.
std::vector<std::string_view> entries_line_by_line(std::string_view text) {
  std::vector<std::string_view> out;
  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (!is_blank(line)) out.push_back(line);
  }
  return out;
}

TEST(ForEachEntry, AgreesWithLineByLineAtEveryBlockOffset) {
  std::vector<std::string> texts = {
      "", "\n", "\n\n", "\r\n", "\r", "a", "a\r", "a\r\n", "a\rb", "\r\r\n", "a\n\r", "a\n\r\r",
      "a\rb\rc\r", "a\nb\n\n c\n \nd", "x\r\n\r\n \r\ny\r\n",
      "\xE2\x80\x8B\n", "\xC2\xA0x\n", "x\xC2\xA0", "\xC3\xA4\n \xC3\xA4 \n",
      "\x01\n", "\x1f \n", "\x7f\n", std::string("\0\n", 2),
      std::string(200, ' ') + "\n", std::string(150, ' ') + "x\n", "x" + std::string(130, ' '),
      std::string(130, '\r') + "\n" + std::string(130, '\n'),
      std::string(130, 'x') + "\r",
  };
  const char* white_space[] = {
      "\t", "\x0b", "\x0c", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  std::string all, long_blank, long_not_blank;
  for (const char* w : white_space) {
    texts.push_back(std::string("e\n") + w + "\ne\n");
    texts.push_back(std::string(w) + "\r\n" + w + w);
    all += w;
  }
  // Lines of only high bytes run past a block, blank and not.
  for (int i = 0; i < 40; ++i) long_blank += "\xE3\x80\x80\xC2\xA0";
  long_not_blank = long_blank + "\xE2\x80\x8B";
  texts.insert(texts.end(), {all + "\n" + all, long_blank + "\n" + long_not_blank + "\n",
                             long_not_blank + long_blank});

  for (const std::string& t : texts) {
    // Filler before the text moves its line ends and blanks across every
    // position in a 64-byte block, and its end onto a block boundary.
    for (char fill : {' ', 'f', '\n'}) {
      for (std::size_t k = 0; k <= 130; ++k) {
        std::string text = std::string(k, fill) + t;
        std::vector<std::string_view> got;
        for_each_entry(text, [&](std::string_view e) { got.push_back(e); });
        auto want = entries_line_by_line(text);
        // Views into the text at the same places, not only equal bytes.
        ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(text);
        for (std::size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].data(), want[i].data()) << ::testing::PrintToString(text);
          ASSERT_EQ(got[i].size(), want[i].size()) << ::testing::PrintToString(text);
        }
      }
    }
  }
}

TEST(ForEachEntry, BlockScanMatchesBytewiseScan) {
  // Byte value (v + j) % 256 at position j: every value at every position.
  for (int v = 0; v < 256; ++v) {
    char block[64];
    for (int j = 0; j < 64; ++j) block[j] = static_cast<char>((v + j) % 256);
    auto fast = detail::scan_block(block);
    auto plain = detail::scan_block_portable(block);
    EXPECT_EQ(fast.lf, plain.lf) << v;
    EXPECT_EQ(fast.solid, plain.solid) << v;
  }
}

TEST(Reader, ValidFiles) {
  struct Case {
    std::string name;
    std::string content;
    Header header;
    std::vector<std::string> entries;
  };
  const Header h{"123", "048274", "11/2023"};
  const Case cases[] = {
      {"header only", "123;048274;11/2023", h, {}},
      {"header and LF", "123;048274;11/2023\n", h, {}},
      {"header and blank lines", "123;048274;11/2023\r\n \r\n\t\n\n", h, {}},
      {"LF", "123;048274;11/2023\na;1\nb;2\n", h, {"a;1", "b;2"}},
      {"CR LF", "123;048274;11/2023\r\na;1\r\nb;2\r\n", h, {"a;1", "b;2"}},
      {"no final terminator", "123;048274;11/2023\na;1\nb;2", h, {"a;1", "b;2"}},
      {"last line ends in lone CR", "123;048274;11/2023\na;1\nb;2\r", h, {"a;1", "b;2\r"}},
      {"CR inside a line", "123;048274;11/2023\na\rb\r\n", h, {"a\rb"}},
      {"CR only", "123;048274;11/2023\ra;1\rb;2\r", h, {"a;1", "b;2"}},
      {"CR only, blank lines, no final CR", "123;048274;11/2023\r\r \ra;1\r\rb;2", h,
       {"a;1", "b;2"}},
      {"CR only, header alone", "123;048274;11/2023\r", h, {}},
      {"one LF: every CR is text", "123;048274;11/2023\ra\rb\n",
       {"123", "048274", "11/2023\ra\rb"}, {}},
      {"white space kept", "123;048274;11/2023\n  a;1  \n", h, {"  a;1  "}},
      {"equal entries kept", "123;048274;11/2023\na\na\n", h, {"a", "a"}},
      {"blank lines of every kind",
       "123;048274;11/2023\n\xC2\xA0\n\xE3\x80\x80\n \t \nx\n\xE2\x80\x8B\n", h,
       {"x", "\xE2\x80\x8B"}},
      {"extra header piece", "123;048274;11/2023;X\ne\n", h, {"e"}},
      {"byte-order mark", "\xEF\xBB\xBF" "123;048274;11/2023\ne\n",
       {"\xEF\xBB\xBF" "123", "048274", "11/2023"}, {"e"}},
      {"blank after period", "123;048274;11/2023 \ne\n", {"123", "048274", "11/2023 "}, {"e"}},
      {"umlaut entry", "123;048274;11/2023\nM\xC3\xBCller;1\n", h, {"M\xC3\xBCller;1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CaptureLogger logger;
    write_file("a.txt", c.content);
    DatevLohnGehaltFormat format;
    ASSERT_TRUE(format.read_export_file("./a.txt").has_value());
    auto stored = contents(format);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].header, c.header);
    EXPECT_EQ(stored[0].entries, c.entries);
    ASSERT_EQ(logger.records.size(), 1u);
    EXPECT_EQ(logger.records[0].message, "    Found " + std::to_string(c.entries.size()) + " entries");
    EXPECT_EQ(logger.records[0].level, log::Level::Info);
    EXPECT_EQ(logger.records[0].target, "converter::formats::datev_lohn_gehalt");
  }
}

TEST(Reader, FailuresLeaveTheStoreUnchanged) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> invalid_header;  // else empty file or I/O
    bool empty;
  };
  const Case cases[] = {
      {"0 bytes", "", std::nullopt, true},
      {"single LF", "\n", "", false},
      {"blank first line", "\n123;048274;11/2023\n", "", false},
      {"header on line 2", "x\n123;048274;11/2023\n", "x", false},
      {"month of three digits", "123;048274;123/2023\r\ne\r\n", "123;048274;123/2023", false},
      {"column names", "Beraternummer;Mandantennummer;Abrechnungszeitraum\n",
       "Beraternummer;Mandantennummer;Abrechnungszeitraum", false},
      {"blanks around separators", "123 ; 048274 ; 11/2023\n", "123 ; 048274 ; 11/2023", false},
      {"first line keeps its lone CR", "bad\r\r\nx\n", "bad\r", false},
      {"CR only: the first line", "bad\r123;048274;11/2023\r", "bad", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CaptureLogger logger;
    write_file("a.txt", c.content);
    DatevLohnGehaltFormat format;
    auto result = format.read_export_file("./a.txt");
    ASSERT_FALSE(result.has_value());
    if (c.empty) {
      EXPECT_TRUE(std::holds_alternative<EmptyFile>(result.error().kind()));
    } else {
      auto* invalid = std::get_if<InvalidHeader>(&result.error().kind());
      ASSERT_NE(invalid, nullptr);
      EXPECT_EQ(invalid->line, *c.invalid_header);
    }
    EXPECT_EQ(format.groups.group_count(), 0u);
    EXPECT_TRUE(logger.records.empty());
  }
}

TEST(Reader, InvalidUtf8AnywhereIsAnIoError) {
  const std::string contents[] = {
      "123;048274;11/2023\na\nM\xE4rz\n",                 // Latin-1, last entry
      "\xE4" "123;048274;11/2023\n",
      "\xFF\xFE" "1\x00" ";\x00",                         // UTF-16 with byte-order mark
      std::string("123;048274;11/2023\n\xC3", 20),
  };
  for (const auto& content : contents) {
    TempDir dir;
    CaptureLogger logger;
    write_file("a.txt", content);
    DatevLohnGehaltFormat format;
    auto result = format.read_export_file("./a.txt");
    ASSERT_FALSE(result.has_value());
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->kind(), sys::ErrorKind::InvalidData);
    EXPECT_EQ(result.error().display(), "IoError occurred");
    EXPECT_EQ(format.groups.group_count(), 0u);
    EXPECT_EQ(logger.messages(),
              std::vector<std::string>{"    Error while reading file, skipping it: Error { kind: "
                                       "InvalidData, message: \"stream did not contain valid UTF-8\" }"});
    EXPECT_EQ(logger.records[0].level, log::Level::Warn);
  }
}

TEST(Reader, MissingFileIsAnOsError) {
  TempDir dir;
  CaptureLogger logger;
  DatevLohnGehaltFormat format;
  auto result = format.read_export_file("./missing.txt");
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_TRUE(result.error().cause()->is_os());
  EXPECT_EQ(result.error().cause()->kind(), sys::ErrorKind::NotFound);
  ASSERT_EQ(logger.records.size(), 1u);
  EXPECT_EQ(logger.records[0].message,
            "    Error while reading file, skipping it: " + result.error().cause()->diagnostic());
}

TEST(Reader, FilesWithEqualHeadersShareAGroupInReadingOrder) {
  TempDir dir;
  CaptureLogger logger;
  write_file("1.txt", "123;048274;11/2023\na\nb\n");
  write_file("2.txt", "123;48274;11/2023\nz\n");
  write_file("3.txt", "123;048274;11/2023\nc\n");
  write_file("4.txt", "123;048274;11/2023\n");
  DatevLohnGehaltFormat format;
  for (const char* f : {"./1.txt", "./2.txt", "./3.txt", "./4.txt"}) {
    ASSERT_TRUE(format.read_export_file(f).has_value());
  }
  auto stored = contents(format);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].entries, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(stored[1].header.mandantennummer, "48274");
}

TEST(Reader, LargeFilesKeepEveryEntryExactly) {
  // Files past a megabyte are stored differently from small ones; both must
  // give the same entries, in order, across files of one group.
  TempDir dir;
  CaptureLogger logger;
  std::vector<std::string> expected;
  auto make = [&](int seed, int lines) {
    std::string content = seed % 2 ? "1;2;3/45\r\n" : "1;2;3/45\n";
    for (int i = 0; i < lines; ++i) {
      std::string entry = "e" + std::to_string(seed) + ";" + std::to_string(i) + std::string(i % 40, ' ');
      switch ((i + seed) % 7) {
        case 0: content += "\r\n"; break;                // blank line
        case 1: content += " \t\xC2\xA0\n"; break;        // white space only
        case 2: entry += "\rx"; [[fallthrough]];        // CR inside
        default:
          content += entry + ((i + seed) % 3 ? "\n" : "\r\n");
          expected.push_back(entry);
      }
    }
    std::string last = "last\r";                      // lone CR at the very end stays
    content += last;
    expected.push_back(last);
    return content;
  };
  write_file("big1.txt", make(1, 80000));
  write_file("small.txt", make(2, 4000));  // more than a write request
  // Large, but with entries that fit into one write request.
  std::string sparse = "1;2;3/45\r\n";
  for (int i = 0; i < 3; ++i) {
    sparse += std::string(400000, ' ') + "\r\nsparse " + std::to_string(i) + "\r\n";
    expected.push_back("sparse " + std::to_string(i));
  }
  write_file("sparse.txt", sparse);
  write_file("big2.txt", make(3, 100000));
  write_file("other.txt", "9;9;9/99\nother\n");
  ASSERT_GT(std::filesystem::file_size("big1.txt"), 1u << 20);
  DatevLohnGehaltFormat format;
  for (const char* f : {"./big1.txt", "./other.txt", "./small.txt", "./sparse.txt", "./big2.txt"}) {
    ASSERT_TRUE(format.read_export_file(f).has_value());
  }
  auto stored = contents(format);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].entries, expected);
  EXPECT_EQ(format.groups.begin()->entries.size(), expected.size());

  // Written, the large files' memory goes back as the writing passes it.
  ASSERT_TRUE(format.write_files().has_value());
  std::string summary = "1;2;3/45\r\n";
  for (const std::string& e : expected) summary += e + "\r\n";
  EXPECT_TRUE(converter::testing::read_file("Zusammenfassung_1_2_3_45.txt") == summary);
  EXPECT_EQ(converter::testing::read_file("Zusammenfassung_9_9_9_99.txt"), "9;9;9/99\r\nother\r\n");
}

TEST(Reader, LargeFileWithCrOnlyLineEnds) {
  TempDir dir;
  CaptureLogger logger;
  std::string text = "1;2;3/45\r";
  std::vector<std::string> expected;
  for (int i = 0; text.size() < (3u << 19); ++i) {
    expected.push_back("e;" + std::to_string(i));
    text += expected.back() + (i % 7 ? "\r" : "\r \r\r");
  }
  write_file("cr.txt", text);
  DatevLohnGehaltFormat format;
  ASSERT_TRUE(format.read_export_file("./cr.txt").has_value());
  auto stored = contents(format);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].header, (Header{"1", "2", "3/45"}));
  EXPECT_TRUE(stored[0].entries == expected);
}

// The vector code a large file can run, every version of each at least
// once: the reader takes the newest, so a fault in an older one that a
// processor without the newer instructions runs would otherwise pass.
struct NamedPaths {
  std::string name;
  detail::LargeFilePaths paths;
};

std::vector<NamedPaths> every_path() {
  std::vector<std::pair<std::string_view, detail::CleanBlocks>> clean = {{"none", nullptr}};
  for (const auto& p : detail::clean_blocks_paths()) clean.emplace_back(p.name, p.run);
  std::vector<std::pair<std::string_view, bool (*)(std::string_view)>> check = {
      {"scalar", utf8::valid_scalar}};
  for (const auto& p : utf8::valid_paths()) check.emplace_back(p.name, p.valid);
  std::vector<NamedPaths> out;
  for (std::size_t i = 0; i < std::max(clean.size(), check.size()); ++i) {
    const auto& c = clean[std::min(i, clean.size() - 1)];
    const auto& u = check[std::min(i, check.size() - 1)];
    out.push_back({fmt::format("clean blocks {}, UTF-8 {}", c.first, u.first), {c.second, u.second}});
  }
  return out;
}

// What a large file gives when `text` comes in pieces of `piece` bytes
// (0: random sizes from `seed`), as the reader hands it over.
struct Taken {
  bool valid;
  std::string header_line;
  std::uint64_t count = 0;
  std::vector<std::string> entries;
};

Taken take_in_pieces(std::string_view text, std::size_t piece, detail::LargeFilePaths paths,
                     unsigned seed = 0) {
  std::mt19937 random(seed);
  sys::PageBuffer buffer(text.size() + 1 + sys::read_spare);
  std::memcpy(buffer.data(), text.data(), text.size());
  LargeFile large(paths);
  for (std::size_t n = 0; n < text.size();) {
    n += piece ? piece : 1 + random() % 700;
    large.take(std::string_view(buffer.data(), std::min(n, text.size())));
  }
  std::string_view whole(buffer.data(), text.size());
  large.finish(whole);
  Taken taken{large.valid_utf8(), {}, 0, {}};
  if (!taken.valid) return taken;
  // Storing gives the header line's pages back.
  taken.header_line = large.header_line(whole);
  GroupMap groups;
  Header h{"1", "2", "3/45"};
  groups.insert(h, EntryList());
  taken.count = large.store(buffer, groups.entries_mut(h));
  for (std::string_view e : groups.begin()->entries) taken.entries.emplace_back(e);
  return taken;
}

TEST(LargeFile, PiecesCutAnywhereGiveTheEntriesOfTheWholeText) {
  // A large file is checked and stored piece by piece as it is read. Cut into
  // pieces of any size, characters, CR LF pairs and lines split across two
  // pieces, a text must give what it gives whole: the same UTF-8 verdict, the
  // same line 1 and the same entries.
  const char* fragments[] = {
      "Lohn", ";", "4100", " ", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE3\x80\x80",
      "\xC2\xA0", "\t", "\r", "\xE2\x80\x8B",
  };
  const char* ends[] = {"\r\n", "\n"};
  const char* invalid[] = {"\xC3", "\xE2\x82", "\x80", "\xF0\x9F\x98", "\xED\xA0\x80", "\xFF"};
  std::mt19937 random(11);
  for (int t = 0; t < 26; ++t) {
    std::string text = t % 3 ? "1;2;3/45\r\n" : "1;2;3/45\n";
    if (t >= 24) {
      // Lines of every length around a block, one of them ending in LF
      // alone or in CR LF where its LF begins a block.
      for (int n = 1; n < 200; ++n) {
        text += std::string(static_cast<std::size_t>(n), 'x') + (n == 64 + t - 24 ? "\n" : "\r\n");
      }
    }
    // Mostly CR LF, then LF, or both in turn; blank runs now and then.
    while (t < 24 && text.size() < 12000) {
      int kind = static_cast<int>(random() % 40);
      std::string line;
      if (kind < 3) {
        line = kind == 0 ? "" : kind == 1 ? "  \xE3\x80\x80" : "\r";
      } else {
        for (int n = 1 + static_cast<int>(random() % 12); n > 0; --n) {
          line += random() % 3 ? std::string("x;12,50") : fragments[random() % std::size(fragments)];
        }
      }
      int end = t % 4 == 0 ? 1 : t % 4 == 1 ? 0 : static_cast<int>(random() % 2);
      text += line + ends[end];
    }
    if (t % 6 == 5) text.insert(text.size() / 2 + random() % 3000, invalid[t % std::size(invalid)]);
    if (t % 5 == 4) text += "letzte Zeile \xC3\xA4";

    bool valid = utf8::valid_scalar(text);
    Lines lines(text);
    std::string_view header_line;
    lines.next(header_line);
    std::vector<std::string> want;
    for (std::string_view e : entries_line_by_line(lines.rest())) want.emplace_back(e);

    for (const NamedPaths& path : every_path()) {
      for (std::size_t piece : {1, 2, 3, 63, 64, 65, 999, 4096, 0}) {
        SCOPED_TRACE(::testing::Message()
                     << "text " << t << ", pieces of " << piece << ", " << path.name);
        Taken taken = take_in_pieces(text, piece, path.paths, static_cast<unsigned>(t));
        ASSERT_EQ(taken.valid, valid);
        if (!valid) continue;
        EXPECT_EQ(taken.header_line, header_line);
        EXPECT_EQ(taken.count, want.size());
        EXPECT_TRUE(taken.entries == want);
      }
    }
  }
}

// The bytes handed to the search for line ends.
std::size_t lf_searched = 0;
std::size_t counting_last_lf(const char* base, std::size_t from, std::size_t to) {
  lf_searched += to - from;
  return detail::last_lf_before(base, from, to);
}

TEST(LargeFile, OneLongLineIsSearchedForItsEndAboutOnce) {
  // Each piece is searched for its last line end. Started again at the
  // unfinished line with every read, the search over one long line costs
  // its length times the number of pieces.
  const std::string line(8 << 20, 'x');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a long entry", "1;2;3/45\r\n" + line + "\r\n"},
      {"a long line 1", line + "1;2;3/45\r\nentry\r\n"},
  };
  for (const auto& c : cases) {
    for (const NamedPaths& path : every_path()) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << path.name);
      detail::LargeFilePaths counted = path.paths;
      counted.last_lf = counting_last_lf;
      lf_searched = 0;
      Taken taken = take_in_pieces(c.text, 64 << 10, counted);
      ASSERT_TRUE(taken.valid);
      EXPECT_EQ(taken.count, 1u);
      EXPECT_LE(lf_searched, 2 * c.text.size());
    }
  }
}

TEST(LargeFile, CleanBlocksAgreeWithTheLineRule) {
  // Bytewise: whole 64-byte blocks in which every LF follows a CR that
  // follows an ASCII byte above the blank (or, LF only, such a byte itself),
  // counting their LFs.
  auto reference = [](const std::string& t, std::size_t from, bool lf_only, std::uint64_t& lines) {
    auto solid = [](char c) { return c > 0x20 && static_cast<unsigned char>(c) < 0x80; };
    std::size_t at = from;
    for (; t.size() - at >= 64; at += 64) {
      std::uint64_t n = 0;
      for (std::size_t j = at; j < at + 64; ++j) {
        if (t[j] != '\n') continue;
        bool kept = lf_only ? solid(t[j - 1]) : t[j - 1] == '\r' && solid(t[j - 2]);
        if (!kept) return at;
        ++n;
      }
      lines += n;
    }
    return at;
  };
  auto paths = detail::clean_blocks_paths();
  ASSERT_FALSE(paths.empty());
  std::mt19937 random(5);
  // Mostly clean lines, with now and then a line end or a byte before it
  // that stops the stretch: LF alone (also after two solid bytes, which a
  // check of the byte before the CR alone would let through), a blank line,
  // space or umlaut or CR or DEL before the CR LF.
  const char* spoilers[] = {"x\n", "\r\n", " \r\n", "\xC3\xA4\r\n", "\r\r\n", "\x7f\r\n", "\t\r\n",
                            "\n",  " \n",  "\xC3\xA4\n",   "x\r\n", "\t\n",  "xy\n"};
  for (int t = 0; t < 600; ++t) {
    bool lf_only = t % 2 == 1;
    std::string text = "ab";
    while (text.size() < 2000) {
      if (random() % 60 == 0) {
        text += spoilers[random() % std::size(spoilers)];
      } else {
        text += std::string(random() % 70, 'e') + (lf_only ? ";1,5\n" : ";1,5\r\n");
      }
    }
    std::size_t from = 2 + random() % 64;
    std::uint64_t want_lines = 0;
    std::size_t want = reference(text, from, lf_only, want_lines);
    for (const auto& path : paths) {
      std::uint64_t lines = 0;
      ASSERT_EQ(path.run(text.data(), from, text.size(), lf_only, lines), want) << path.name << " " << t;
      ASSERT_EQ(lines, want_lines) << path.name << " " << t;
    }
  }
}

TEST(Reader, LargeFilesInEveryLayout) {
  // A large file keeps its entries in its read buffer, each followed by
  // CR LF: lines that stay where they are, runs that start after blank
  // lines, entries moved up over blank lines, LF lines spread out to CR LF.
  struct Case {
    const char* name;
    const char* head;
    std::string (*end)(int i);     // of entry line i
    std::string (*blanks)(int i);  // before entry line i
    const char* last;              // after the last entry line
    const char* last_entry;        // that it holds, if any
  };
  auto crlf = [](int) -> std::string { return "\r\n"; };
  auto lf = [](int) -> std::string { return "\n"; };
  auto none = [](int) -> std::string { return ""; };
  const Case cases[] = {
      {"CR LF only", "1;2;3/45\r\n", crlf, none, "", nullptr},
      {"blank lines now and then", "1;2;3/45\r\n", crlf,
       [](int i) -> std::string { return i % 997 == 5    ? " \r\n"
                                         : i % 1999 == 7 ? "\n\r\n"
                                                         : ""; },
       "", nullptr},
      {"blank lines after the header", "1;2;3/45\r\n", crlf,
       [](int i) -> std::string { return i == 0 ? "\r\n \t\r\n" : ""; }, "\r\n", nullptr},
      {"more blank than entries", "1;2;3/45\r\n", crlf,
       [](int) -> std::string { return std::string(300, ' ') + "\r\n"; }, "", nullptr},
      {"LF only", "1;2;3/45\n", lf, none, "", nullptr},
      {"CR LF, then LF", "1;2;3/45\r\n",
       [](int i) -> std::string { return i < 9000 ? "\r\n" : "\n"; },
       [](int i) -> std::string { return i % 3000 == 1 ? "\r\n" : ""; }, "", nullptr},
      {"LF and CR LF in turn", "1;2;3/45\n",
       [](int i) -> std::string { return i % 2 ? "\r\n" : "\n"; }, none, "last", "last"},
      {"last line without LF", "1;2;3/45\r\n", crlf, none, "last", "last"},
      {"lone CR at the very end", "1;2;3/45\r\n", crlf, none, "last\r", "last\r"},
      {"LF, lone CR at the very end", "1;2;3/45\n", lf, none, "last\r", "last\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CaptureLogger logger;
    std::string content = c.head;
    std::vector<std::string> expected;
    for (int i = 0; content.size() < (3u << 19); ++i) {
      // CRs inside some entries
      std::string entry = "e;" + std::to_string(i) + std::string(i % 50, i % 7 ? '.' : '\r') + ";";
      content += c.blanks(i) + entry + c.end(i);
      expected.push_back(entry);
    }
    content += c.last;
    if (c.last_entry) expected.push_back(c.last_entry);
    write_file("big.txt", content);
    DatevLohnGehaltFormat format;
    ASSERT_TRUE(format.read_export_file("./big.txt").has_value());
    auto stored = contents(format);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].entries == expected);
    EXPECT_EQ(format.groups.begin()->entries.size(), expected.size());
    ASSERT_TRUE(format.write_files().has_value());
    std::string summary = "1;2;3/45\r\n";
    for (const std::string& e : expected) summary += e + "\r\n";
    EXPECT_TRUE(converter::testing::read_file("Zusammenfassung_1_2_3_45.txt") == summary);

    // Every version of the vector code stores the same, from smaller pieces.
    for (const NamedPaths& path : every_path()) {
      SCOPED_TRACE(path.name);
      Taken taken = take_in_pieces(content, 100'003, path.paths);
      ASSERT_TRUE(taken.valid);
      EXPECT_EQ(taken.count, expected.size());
      EXPECT_TRUE(taken.entries == expected);
    }
  }
}

TEST(Reader, FirstLineOfFiftyMegabytes) {
  TempDir dir;
  CaptureLogger logger;
  std::string line(50 * 1000 * 1000, '9');
  for (std::size_t i = 0; i < line.size(); i += 2) line[i] = ';';
  write_file("no.txt", line + "\r\n");
  write_file("yes.txt", line + "1;2;3/45\r\n");
  DatevLohnGehaltFormat format;
  EXPECT_FALSE(format.read_export_file("./no.txt").has_value());
  EXPECT_TRUE(format.read_export_file("./yes.txt").has_value());
}

}  // namespace
}  // namespace converter::formats::datev_lohn_gehalt

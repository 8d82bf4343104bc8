// The names of requests and classes, and the report written at unmount.
#include "delayfs_record.h"

#include <time.h>

#include <cstdio>

namespace delayfs {

namespace {

constexpr std::array<std::string_view, kinds> kind_names = {
#define DELAYFS_KIND(k) #k,
    DELAYFS_KINDS(DELAYFS_KIND)
#undef DELAYFS_KIND
};

constexpr std::array<std::string_view, classes> class_names = {"folder", "output", "log", "input"};

}  // namespace

std::string_view name(Kind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

Kind kind_named(std::string_view wanted) {
  for (std::size_t k = 0; k < kinds; ++k)
    if (kind_names[k] == wanted) return static_cast<Kind>(k);
  return Kind::count;
}

std::string_view name(Class c) { return class_names[static_cast<std::size_t>(c)]; }

std::int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Plain text, one fact a line, so that a script splits it without a parser:
//   setting NAME VALUE
//   count KIND CLASS REQUESTS NANOSECONDS
//   request START_NS END_NS KIND CLASS
bool Record::write(const char* path, bool trace, const std::vector<std::string>& settings) const {
  std::lock_guard lock(mutex_);
  std::FILE* out = std::fopen(path, "w");
  if (!out) return false;
  for (const std::string& setting : settings) std::fprintf(out, "setting %s\n", setting.c_str());
  struct Sum {
    long long requests = 0;
    long long ns = 0;
  };
  std::array<std::array<Sum, classes>, kinds> sums{};
  for (const Served& s : served_) {
    Sum& sum = sums[static_cast<std::size_t>(s.kind)][static_cast<std::size_t>(s.cls)];
    ++sum.requests;
    sum.ns += s.end_ns - s.start_ns;
  }
  for (std::size_t k = 0; k < kinds; ++k) {
    for (std::size_t c = 0; c < classes; ++c) {
      if (sums[k][c].requests == 0) continue;
      std::fprintf(out, "count %s %s %lld %lld\n", kind_names[k].data(), class_names[c].data(),
                   sums[k][c].requests, sums[k][c].ns);
    }
  }
  if (trace) {
    for (const Served& s : served_) {
      std::fprintf(out, "request %lld %lld %s %s\n", static_cast<long long>(s.start_ns),
                   static_cast<long long>(s.end_ns), name(s.kind).data(), name(s.cls).data());
    }
  }
  bool ok = std::ferror(out) == 0;
  return std::fclose(out) == 0 && ok;
}

}  // namespace delayfs

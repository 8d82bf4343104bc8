// The I/O the converter cannot avoid, with none of its checks: walk the working
// directory, read every export file whole, append everything after line 1 to
// one output per distinct first line. Whatever the converter takes beyond this
// is the cost of its logic.
//
//   floor             the walk, reads and writes
//   floor --console   the same, plus one write to standard output per line
//                     the converter shows for it: two per file read, three
//                     per output (its statistics and writing records)
//   floor --copy F    F copied to floor-copy.bin through a 128 KiB buffer:
//                     read into user memory and written from there, as any
//                     program that looks at the bytes must
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr std::size_t huge_page = 2 << 20;

void warn(const char* what, std::string_view name) {
  std::fprintf(stderr, "floor: %s %.*s: %s\n", what, static_cast<int>(name.size()), name.data(),
               std::strerror(errno));
}

[[noreturn]] void fail(const char* what, std::string_view name) {
  warn(what, name);
  std::exit(1);
}

// One read buffer, reused for every file and backed by huge pages, so reading
// a whole tree costs a handful of page faults.
class Buffer {
 public:
  char* reserve(std::size_t size) {
    if (size > capacity_) {
      if (data_) munmap(data_, capacity_);
      capacity_ = (size + huge_page - 1) / huge_page * huge_page;
      void* p =
          mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) fail("cannot map", "read buffer");
      madvise(p, capacity_, MADV_HUGEPAGE);
      data_ = static_cast<char*>(p);
    }
    return data_;
  }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Both pieces in one system call, as long as the file system takes them whole.
bool write_two(int fd, std::string_view a, std::string_view b) {
  iovec pieces[2] = {{const_cast<char*>(a.data()), a.size()},
                     {const_cast<char*>(b.data()), b.size()}};
  ssize_t w = writev(fd, pieces, 2);
  if (w < 0 && errno != EINTR) return false;
  std::size_t done = w < 0 ? 0 : static_cast<std::size_t>(w);
  if (done < a.size())
    return write_all(fd, a.data() + done, a.size() - done) && write_all(fd, b.data(), b.size());
  done -= a.size();
  return write_all(fd, b.data() + done, b.size() - done);
}

struct Output {
  std::string name;
  int fd = -1;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One line on standard output in one write, as the converter shows each
// record.
void show(std::string_view what, std::string_view name) {
  char line[512];
  int n = std::snprintf(line, sizeof line, "2024-03-05 14:07:09 %.*s %.*s\n",
                        static_cast<int>(what.size()), what.data(),
                        static_cast<int>(std::min<std::size_t>(name.size(), 400)), name.data());
  if (!write_all(1, line, static_cast<std::size_t>(n))) fail("cannot write", "standard output");
}

class Floor {
 public:
  Floor(std::size_t max_outputs, bool console) : max_outputs_(max_outputs), console_(console) {}

  void walk(int dir_fd) {
    DIR* dir = fdopendir(dir_fd);
    if (!dir) fail("cannot list", "directory");
    while (dirent* e = readdir(dir)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        int sub = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          warn("cannot open", name);
          continue;
        }
        walk(sub);
      } else if (type == DT_REG && is_candidate(name)) {
        read_file(dir_fd, name);
      }
    }
    closedir(dir);
  }

  void finish() {
    for (auto& [key, out] : outputs_) {
      if (out.fd >= 0) close(out.fd);
      if (console_) {
        show("    Group", key);
        show("Writing to file", out.name);
        show("    Wrote entries of", key);
      }
    }
    std::printf("floor: %zu files read, %zu outputs, %zu bytes written\n", files_, outputs_.size(),
                bytes_written_);
  }

 private:
  static bool is_candidate(std::string_view name) {
    return name.ends_with(".txt") && !name.starts_with("Zusammenfassung");
  }

  void read_file(int dir_fd, const char* name) {
    if (console_) show("Reading file", name);
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return warn("cannot open", name);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return warn("cannot stat", name);
    }
    std::size_t size = static_cast<std::size_t>(st.st_size);
    char* data = buffer_.reserve(size);
    std::size_t got = 0;
    while (got < size) {
      ssize_t r = read(fd, data + got, size - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    close(fd);
    ++files_;
    if (console_) show("    Found entries in", name);
    if (got == 0) return;

    std::string_view text(data, got);
    std::size_t nl = text.find('\n');
    std::string_view key = text.substr(0, nl);
    std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (key.ends_with('\r')) key.remove_suffix(1);
    append(key, rest);
  }

  void append(std::string_view key, std::string_view rest) {
    auto it = outputs_.find(key);
    if (it != outputs_.end() && it->second.fd >= 0) {
      if (!write_all(it->second.fd, rest.data(), rest.size()))
        fail("cannot write", it->second.name);
    } else {
      if (open_ >= max_outputs_) close_all();
      if (it == outputs_.end()) {
        Output out{output_name(key), -1};
        out.fd = open(out.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out.fd < 0) fail("cannot create", out.name);
        std::string first(key);
        first += "\r\n";
        if (!write_two(out.fd, first, rest)) fail("cannot write", out.name);
        bytes_written_ += first.size();
        outputs_.emplace(std::string(key), std::move(out));
      } else {
        it->second.fd = open(it->second.name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (it->second.fd < 0) fail("cannot reopen", it->second.name);
        if (!write_all(it->second.fd, rest.data(), rest.size()))
          fail("cannot write", it->second.name);
      }
      ++open_;
    }
    bytes_written_ += rest.size();
  }

  // Only when there are more groups than descriptors; reopened on demand.
  void close_all() {
    for (auto& [key, out] : outputs_) {
      if (out.fd >= 0) close(out.fd);
      out.fd = -1;
    }
    open_ = 0;
  }

  // The converter's naming, so both leave the same kind of files behind.
  std::string output_name(std::string_view key) {
    if (key.size() > 200)
      return "Zusammenfassung_floor_" + std::to_string(outputs_.size()) + ".txt";
    std::string name = "Zusammenfassung_";
    for (char c : key) name += (c == ';' || c == '/' || c == '\\' || c == '\0') ? '_' : c;
    return name + ".txt";
  }

  std::unordered_map<std::string, Output, StringHash, std::equal_to<>> outputs_;
  Buffer buffer_;
  std::size_t max_outputs_;
  bool console_;
  std::size_t open_ = 0;
  std::size_t files_ = 0;
  std::size_t bytes_written_ = 0;
};

int copy(const char* path) {
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("cannot open", path);
  int out = open("floor-copy.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) fail("cannot create", "floor-copy.bin");
  static char buffer[128 << 10];
  for (;;) {
    ssize_t r = read(in, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail("cannot read", path);
    if (r == 0) break;
    if (!write_all(out, buffer, static_cast<std::size_t>(r))) fail("cannot write", "floor-copy.bin");
  }
  close(in);
  close(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view option = argc > 1 ? argv[1] : "";
  if (option == "--copy" && argc == 3) return copy(argv[2]);
  if (argc > 2 || (argc == 2 && option != "--console")) {
    std::fprintf(stderr, "usage: floor [--console | --copy FILE]\n");
    return 2;
  }
  // One descriptor per group keeps every write a plain append.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  // Leave room for one listing per folder level of a deep tree.
  std::size_t spare = 1024;
  std::size_t max_outputs = limit.rlim_cur > spare + 16 ? limit.rlim_cur - spare : 16;

  int root = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) fail("cannot open", ".");
  Floor floor(max_outputs, option == "--console");
  floor.walk(root);
  floor.finish();
  return 0;
}

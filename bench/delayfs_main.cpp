// delayfs's command line: mounts the backing folder, serves until unmounted
// (or told to stop by SIGINT, SIGTERM or SIGHUP), then writes its report.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "delayfs.h"

namespace {

using delayfs::Kind;

// Reads the command line into Options, mounts and serves the file system, and turns the outcome
// into an exit status. main opens the backing folder as the root before serve mounts anything,
// because the handlers resolve names relative to open descriptors. serve returns once the session
// has ended, and the report is written after that, with the settings used at its head. The exit
// status is 2 for a bad command line and 1 for a failure in setting up, serving or writing the
// report.
constexpr const char* usage_text =
    "usage: delayfs [options] BACKING MOUNTPOINT\n"
    "  --delay-ms MS          wait in every delayed request (default 1)\n"
    "  --delayed KINDS        comma-separated request kinds to delay, or \"all\" (default: all\n"
    "                         but forget, which nobody waits for, and getxattr_capability)\n"
    "  --cache-timeout S      the kernel keeps entries and attributes S seconds (default 1)\n"
    "  --negative-timeout S   ... and the absence of a name (default 0)\n"
    "  --threads N            requests served at once, 1 for one after the other (default 16)\n"
    "  --no-writeback         every write is a request (default: the kernel's write-back cache)\n"
    "  --outputs PREFIX       names in the top folder counted as outputs (default "
    "Zusammenfassung)\n"
    "  --log NAME             name in the top folder counted as the log (default log.txt)\n"
    "  --report FILE          counts per request kind and class, written at unmount\n"
    "  --trace                the report also lists every request with its times\n"
    "  --exit-with-parent     unmount when the process that started delayfs ends\n"
    "  --debug                libfuse's trace of every request on standard error\n";

bool parse_number(std::string_view text, double& out) {
  // from_chars stops at the first character it cannot use, so the end is checked too: "5ms" stops
  // at the m and is refused. An empty text, a leading space and a negative number are refused as
  // well.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && out >= 0;
}

bool parse_delayed(std::string_view list, std::array<bool, delayfs::kinds>& delayed) {
  // The list replaces the defaults instead of adding to them, so an empty list delays nothing.
  delayed.fill(list == "all");
  if (list == "all") return true;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    Kind kind = delayfs::kind_named(list.substr(0, comma));
    // Kind::count stands for an unknown name and would index past the array, so it is caught
    // before the line below. An empty name, as in "read,,open", ends here too.
    if (kind == Kind::count) return false;
    delayed[static_cast<std::size_t>(kind)] = true;
    // For "read,open" the first round takes "read" and leaves "open"; the second finds no comma,
    // takes the rest and empties the list.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return true;
}

bool parse(int argc, char** argv, delayfs::Options& o) {
  // Defaults are set before the options are read, so that --delayed can override them.
  o.delayed.fill(true);
  o.delayed[static_cast<std::size_t>(Kind::forget)] = false;
  o.delayed[static_cast<std::size_t>(Kind::getxattr_capability)] = false;
  std::vector<std::string_view> places;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Moves i past the value, so the loop does not take it for an option or a folder. Whatever
    // follows is accepted: "--log --trace" names the log "--trace".
    auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string_view v;
    double number = 0;
    if (arg == "--delay-ms") {
      if (!value(v) || !parse_number(v, o.delay_ms)) return false;
    } else if (arg == "--delayed") {
      if (!value(v) || !parse_delayed(v, o.delayed)) return false;
    } else if (arg == "--cache-timeout") {
      if (!value(v) || !parse_number(v, o.cache_timeout)) return false;
    } else if (arg == "--negative-timeout") {
      if (!value(v) || !parse_number(v, o.negative_timeout)) return false;
    } else if (arg == "--threads") {
      // The range is checked while the number is still a double, before the cast, which drops any
      // fraction: 2.5 gives 2 threads.
      if (!value(v) || !parse_number(v, number) || number < 1 || number > 1024) return false;
      o.threads = static_cast<unsigned>(number);
    } else if (arg == "--no-writeback") {
      o.writeback = false;
    } else if (arg == "--outputs") {
      if (!value(v)) return false;
      o.output_prefix = v;
    } else if (arg == "--log") {
      if (!value(v)) return false;
      o.log_name = v;
    } else if (arg == "--report") {
      if (!value(v)) return false;
      o.report = v;
    } else if (arg == "--trace") {
      o.trace = true;
    } else if (arg == "--exit-with-parent") {
      o.exit_with_parent = true;
    } else if (arg == "--debug") {
      o.debug = true;
    } else if (arg.starts_with("-")) {
      // Unknown options are refused, so a folder whose name begins with a dash has to be given as
      // "./-name".
      return false;
    } else {
      places.push_back(arg);
    }
  }
  if (places.size() != 2) return false;
  o.backing = places[0];
  o.mountpoint = places[1];
  return true;
}

// Gives one "NAME VALUE" text per setting, which Record::write puts after the word "setting". A
// delay of 1 reads "delay_ms 1.000000". If no kind is delayed, a "-" stands in, so that a script
// splitting the line still finds a value.
std::vector<std::string> settings(const delayfs::Options& o) {
  std::string delayed;
  for (std::size_t k = 0; k < delayfs::kinds; ++k) {
    if (!o.delayed[k]) continue;
    if (!delayed.empty()) delayed += ',';
    delayed += delayfs::name(static_cast<Kind>(k));
  }
  return {"delay_ms " + std::to_string(o.delay_ms),
          "cache_timeout " + std::to_string(o.cache_timeout),
          "negative_timeout " + std::to_string(o.negative_timeout),
          "threads " + std::to_string(o.threads),
          std::string("writeback ") + (o.writeback ? "1" : "0"),
          "delayed " + (delayed.empty() ? std::string("-") : delayed)};
}

int serve(delayfs::Fs& fs) {
  const delayfs::Options& o = fs.options;
  // default_permissions has the kernel check access against the modes and owners that the file
  // system reports, so the handlers need no checks of their own for that.
  std::vector<const char*> args = {"delayfs", "-o",
                                   "default_permissions,fsname=delayfs,subtype=delayfs"};
  if (o.debug) args.push_back("-d");
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), const_cast<char**>(args.data()));
  fuse_lowlevel_ops ops = delayfs::operations();
  fuse_session* se = fuse_session_new(&fargs, &ops, sizeof ops, &fs);
  // libfuse copies the arguments it adds to.
  fuse_opt_free_args(&fargs);
  if (!se) return 1;
  int status = 1;
  // The handlers are in place before the mount, so a signal ends the loop and the unmount below
  // still runs. Each step is nested in the one it depends on, and only what succeeded is undone,
  // in reverse order.
  if (fuse_set_signal_handlers(se) == 0) {
    if (fuse_session_mount(se, o.mountpoint.c_str()) == 0) {
      int ended;
      // The plain loop answers requests one after the other on this thread and starts no workers.
      if (o.threads == 1) {
        ended = fuse_session_loop(se);
      } else {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, o.threads);
        // Idle workers stay: a new thread per burst of requests would be timed too.
        fuse_loop_cfg_set_idle_threads(config, o.threads);
        ended = fuse_session_loop_mt(se, config);
        fuse_loop_cfg_destroy(config);
      }
      // A signal that ended the loop is a way to stop, not a failure.
      status = ended < 0 ? 1 : 0;
      // Reached whether the loop ended well or not; otherwise the mount point would stay behind
      // with nobody to answer it.
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  fuse_session_destroy(se);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before anything else, so that a parent that ends during start-up shows as a changed id in
  // the check below.
  pid_t parent = getppid();
  delayfs::Fs fs;
  if (!parse(argc, argv, fs.options)) {
    std::fputs(usage_text, stderr);
    return 2;
  }
  const delayfs::Options& o = fs.options;
  if (o.exit_with_parent) {
    // A parent gone already is not seen by the death signal.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) return 1;
  }
  // The kernel has applied the caller's umask to every mode it sends.
  umask(0);
  // Sleeps end on time, not up to 50 µs late (inherited by the workers).
  prctl(PR_SET_TIMERSLACK, 1);
  // Opened before the mount, so the descriptor still reaches the backing folder if the mount point
  // covers it.
  fs.root.fd = open(o.backing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fs.root.fd < 0) {
    std::fprintf(stderr, "delayfs: cannot open %s: %s\n", o.backing.c_str(), std::strerror(errno));
    return 1;
  }
  // The root never passes through lookup_entry, which gives other nodes their class, so it is set
  // by hand.
  fs.root.cls = delayfs::Class::folder;
  int status = serve(fs);
  // Written even if serving failed, so the requests answered until then are kept. By now the loop
  // has returned and no worker adds to the record.
  if (!o.report.empty() && !fs.record.write(o.report.c_str(), o.trace, settings(o))) {
    std::fprintf(stderr, "delayfs: cannot write %s: %s\n", o.report.c_str(), std::strerror(errno));
    // A lost report counts as a failure even after a good run, so a calling script notices.
    status = 1;
  }
  return status;
}

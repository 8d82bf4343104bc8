#!/usr/bin/env python3
"""Times the converter against the I/O floor on a tree seen through delayfs,
a file system that waits in every request like a share a round trip away.

    share.py [--runs N] [--delay-ms MS] [--cache-timeout S] [--converter PATH]
             [--floor PATH] [--delayfs PATH] [--profile P] [delayfs options]

Generates the tree (bureau: 2,000 export files, 500 groups) in a new folder
under the temp directory, runs the converter there once without delayfs so
that the summaries of all groups are present, and keeps that top folder's
state. Then, in turn, the converter and the floor run with standard output
to a pipe, each on its own fresh mount of delayfs over the tree, the top
folder restored to that state before every run. Prints the medians of the
whole run and its reading and writing phases, their ratios, and the requests
per kind in each phase, per summary for the writing phase. Unmounts on
every way out and removes the folder, unless --keep is given or a run failed.
"""

import argparse
import ctypes
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))
sys.dont_write_bytecode = True
import gen_tree  # noqa: E402

PACKAGES = ["fuse3", "libfuse3-dev", "pkg-config"]
BUILD = REPO / "build-bench"
OUTPUT_PREFIX = "Zusammenfassung"
PR_SET_PDEATHSIG = 1


def need_packages(names):
    """Installs the Debian packages of `names` that are missing."""
    if shutil.which("dpkg") is None:
        return
    missing = [n for n in names if subprocess.run(
        ["dpkg", "-s", n], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode]
    if not missing:
        return
    print("Installing:", " ".join(missing), flush=True)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", *missing], check=True, env=env,
                   stdout=subprocess.DEVNULL)


def build_kit():
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(BUILD), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DCONVERTER_BENCH=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "delayfs", "floor",
                    "datev_lohn_gehalt"], check=True)


_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """In a child before exec: killed when this script ends, however it ends."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        # Field 5 is the mount point, with space, tab, newline and \ escaped.
        escaped = str(path).replace("\\", "\\134").replace(" ", "\\040")
        return any(line.split()[4] == escaped for line in f)


class Mount:
    """One mount of delayfs over `backing` at `point`, for one run."""

    def __init__(self, delayfs, options, backing, point, report, log):
        self.point = point
        self.report = report
        self.log = log
        with open(log, "ab") as out:
            self.daemon = subprocess.Popen(
                [delayfs, *options, "--report", str(report), "--trace", "--exit-with-parent",
                 str(backing), str(point)],
                stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)
        deadline = time.monotonic() + 10
        while not mounted(point):
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise SystemExit(f"delayfs did not mount; see {log}")
            time.sleep(0.005)

    def close(self):
        """Unmounts, waits for delayfs to write its report and end."""
        if mounted(self.point):
            if subprocess.run(["fusermount3", "-u", str(self.point)],
                              stderr=subprocess.DEVNULL).returncode != 0:
                # Still in use by something this script did not start: detach.
                subprocess.run(["fusermount3", "-u", "-z", str(self.point)])
        try:
            self.daemon.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.daemon.terminate()
            try:
                self.daemon.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        return self.daemon.returncode == 0


def read_requests(report):
    """(start_ns, end_ns, kind, class) of every request delayfs served."""
    out = []
    for line in report.read_text().splitlines():
        if line.startswith("request "):
            _, start, end, kind, cls = line.split()
            out.append((int(start), int(end), kind, cls))
    return out


def run_program(command, cwd, err_path, running):
    """Runs `command` in `cwd`, standard output drained through a pipe;
    returns its start and end (CLOCK_MONOTONIC, ns) and its output's lines."""
    lines = 0
    with open(err_path, "wb") as err:
        start = time.monotonic_ns()
        proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=err, preexec_fn=die_with_parent)
        running.append(proc)
        fd = proc.stdout.fileno()
        while chunk := os.read(fd, 1 << 16):
            lines += chunk.count(b"\n")
        status = proc.wait()
        end = time.monotonic_ns()
        running.remove(proc)
        proc.stdout.close()
    if status != 0:
        raise SystemExit(f"{command[0]} exited with {status}; see {err_path}")
    return start, end, lines


def phases(requests, start, end):
    """The run's reading and writing time (s), how they were told apart, and
    the requests per (phase, kind).

    The reading ends with the last request on an input (an export file or a
    folder below the top). What comes after it is writing, and so is the
    time of the requests on outputs before it: the floor writes while it
    reads, one request after the other, the converter only after."""
    mine = [r for r in requests if start <= r[0] <= end]
    last_input = max((r[1] for r in mine if r[3] == "input" and r[1] <= end), default=start)
    outputs_before = sum(r[1] - r[0] for r in mine if r[3] == "output" and r[1] <= last_input)
    writing = (end - last_input) + outputs_before
    how = "interleaved" if outputs_before > 0.05 * writing else "in turn"
    counts = Counter()
    for r in mine:
        phase = "writing" if r[3] == "output" or r[0] >= last_input else "reading"
        counts[phase, r[2]] += 1
    return (end - start - writing) / 1e9, writing / 1e9, how, counts


def top_state(tree):
    """The top folder's summaries and log, by name, with their digests."""
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in tree.iterdir()
            if p.is_file() and not p.is_symlink()
            and (p.name.startswith(OUTPUT_PREFIX) or p.name == "log.txt")}


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.tree = work / "tree"
        self.point = work / "mnt"
        self.saved = work / "top"
        self.logs = work / "runs"
        self.running = []
        self.mount = None

    def prepare(self):
        print(f"generating the {self.args.profile} tree in {self.tree} ...", flush=True)
        gen_tree.generate(self.args.profile, str(self.tree))
        subprocess.run([self.args.converter], cwd=self.tree, stdout=subprocess.DEVNULL,
                       check=True)
        self.baseline = set(os.listdir(self.tree))
        self.state = top_state(self.tree)
        self.summaries = sorted(n for n in self.state if n.startswith(OUTPUT_PREFIX))
        self.saved.mkdir()
        for name in self.state:
            shutil.copy2(self.tree / name, self.saved / name)
        self.folders = sum(1 for _ in os.walk(self.tree))
        for d in (self.point, self.logs):
            d.mkdir()

    def restore(self):
        """The top folder as after the first run: its summaries present."""
        for name in os.listdir(self.tree):
            if name not in self.baseline:
                (self.tree / name).unlink()
        for name in self.state:
            shutil.copy2(self.saved / name, self.tree / name)
        os.sync()

    def run(self, label, command, index):
        self.restore()
        stem = self.logs / f"{label}-{index}"
        self.mount = Mount(self.args.delayfs, self.args.delayfs_options, self.tree, self.point,
                           Path(f"{stem}.report"), Path(f"{stem}.delayfs"))
        try:
            start, end, lines = run_program(command, self.point, f"{stem}.err", self.running)
        finally:
            ok = self.stop()
        if not ok:
            raise SystemExit(f"delayfs failed; see {stem}.delayfs")
        if label == "converter":
            now = top_state(self.tree)
            wrong = [n for n in self.summaries if now.get(n) != self.state[n]]
            if wrong:
                raise SystemExit(f"{len(wrong)} summaries differ from a run without delayfs, "
                                 f"{wrong[0]} among them")
        requests = read_requests(Path(f"{stem}.report"))
        reading, writing, how, counts = phases(requests, start, end)
        return {"whole": (end - start) / 1e9, "reading": reading, "writing": writing, "how": how,
                "counts": counts, "lines": lines}

    def stop(self):
        """Whatever is running ends, the mount goes; false when delayfs failed."""
        for proc in list(self.running):
            proc.kill()
            proc.wait()
        mount, self.mount = self.mount, None
        return mount.close() if mount else True


def report(args, bench, results):
    groups = len(bench.summaries)
    delayed = args.delayed or "every request but forget and getxattr_capability"
    print(f"\ndelayfs: {args.delay_ms:g} ms in {delayed}; entries and attributes cached "
          f"{args.cache_timeout:g} s; {'no ' if args.no_writeback else ''}write-back cache; "
          f"{args.threads} threads")
    print(f"tree: {args.profile}, {bench.folders} folders, {groups} summaries present; "
          f"standard output to a pipe; {args.runs} runs each, alternating; medians")
    med = {p: {k: statistics.median(r[k] for r in results[p])
               for k in ("whole", "reading", "writing")} for p in results}
    print(f"\n{'':18}{'whole':>9}{'reading':>10}{'writing':>10}")
    for p in ("floor", "converter"):
        how = Counter(r["how"] for r in results[p]).most_common(1)[0][0]
        print(f"{p:18}" + "".join(f"{med[p][k]:>8.2f}s" + " " * (k != "writing")
                                  for k in ("whole", "reading", "writing")) + f"   ({how})")
    print(f"{'converter/floor':18}" + "".join(
        f"{med['converter'][k] / med['floor'][k]:>8.2f}x" + " " * (k != "writing")
        for k in ("whole", "reading", "writing")))
    print("(in turn: the writing starts after the last request on an input; interleaved: "
          "the writing is that and the time of the requests on outputs before it)")

    kinds = sorted({k for p in results for r in results[p] for (_, k) in r["counts"]})
    med_counts = {p: {(ph, k): statistics.median(r["counts"][ph, k] for r in results[p])
                      for ph in ("reading", "writing") for k in kinds} for p in results}
    print(f"\nrequests{'':10}{'reading':>20}{'writing per summary':>24}")
    print(f"{'':18}{'floor':>10}{'converter':>10}{'floor':>12}{'converter':>12}")
    totals = Counter()
    for k in kinds:
        row = [med_counts["floor"]["reading", k], med_counts["converter"]["reading", k],
               med_counts["floor"]["writing", k], med_counts["converter"]["writing", k]]
        for i, v in enumerate(row):
            totals[i] += v
        print(f"{k:18}{row[0]:>10.0f}{row[1]:>10.0f}{row[2] / groups:>12.2f}"
              f"{row[3] / groups:>12.2f}")
    print(f"{'total':18}{totals[0]:>10.0f}{totals[1]:>10.0f}{totals[2] / groups:>12.2f}"
          f"{totals[3] / groups:>12.2f}")


class Interrupted(BaseException):
    """A signal to stop: the script ends as after Ctrl-C."""


def interrupt(number, frame):
    raise Interrupted(number)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="timed runs of each (default 5)")
    parser.add_argument("--profile", default="bureau",
                        choices=sorted(n for n, p in gen_tree.PROFILES.items()
                                       if not isinstance(p, gen_tree.BigFile)))
    parser.add_argument("--converter", default=str(BUILD / "datev_lohn_gehalt"))
    parser.add_argument("--floor", default=str(BUILD / "bench" / "floor"))
    parser.add_argument("--delayfs", default=str(BUILD / "bench" / "delayfs"))
    parser.add_argument("--console", action="store_true",
                        help="run `floor --console`, which writes the converter's console lines")
    parser.add_argument("--delay-ms", type=float, default=1.0)
    parser.add_argument("--delayed", help="request kinds to delay (delayfs --delayed)")
    parser.add_argument("--cache-timeout", type=float, default=1.0)
    parser.add_argument("--negative-timeout", type=float, default=0.0)
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--no-writeback", action="store_true")
    parser.add_argument("--warmup", type=int, default=1, help="untimed runs of each first")
    parser.add_argument("--keep", action="store_true", help="keep the tree and the run logs")
    args = parser.parse_args()

    need_packages(PACKAGES)
    if not Path(args.delayfs).is_file() and args.delayfs == str(BUILD / "bench" / "delayfs"):
        build_kit()
    for path in (args.converter, args.floor, args.delayfs):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"{path} missing: build it (see bench/README.md)")
    args.converter, args.floor, args.delayfs = map(os.path.abspath,
                                                   (args.converter, args.floor, args.delayfs))
    args.delayfs_options = ["--delay-ms", str(args.delay_ms),
                            "--cache-timeout", str(args.cache_timeout),
                            "--negative-timeout", str(args.negative_timeout),
                            "--threads", str(args.threads)]
    if args.delayed:
        args.delayfs_options += ["--delayed", args.delayed]
    if args.no_writeback:
        args.delayfs_options.append("--no-writeback")

    # Ended by a signal, it still unmounts: the exception unwinds like any error.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupt)
    work = Path(tempfile.mkdtemp(prefix="converter-share-"))
    bench = Bench(args, work)
    # After a failure the folder stays, with the logs its message names.
    clean = False
    status = 0
    try:
        bench.prepare()
        programs = {"floor": [args.floor] + (["--console"] if args.console else []),
                    "converter": [args.converter]}
        results = {p: [] for p in programs}
        for i in range(args.warmup):
            for p, command in programs.items():
                bench.run(p, command, f"warmup{i}")
        for i in range(args.runs):
            order = list(programs) if i % 2 == 0 else list(programs)[::-1]
            for p in order:
                r = bench.run(p, programs[p], i)
                results[p].append(r)
                print(f"  {p:9} run {i + 1}: {r['whole']:.2f} s (reading {r['reading']:.2f} s, "
                      f"writing {r['writing']:.2f} s)", flush=True)
        report(args, bench, results)
        clean = not args.keep
    except (KeyboardInterrupt, Interrupted) as stop:
        clean = not args.keep
        status = 128 + (stop.args[0] if isinstance(stop, Interrupted) else signal.SIGINT)
    finally:
        # A second signal must not cut the unmount short.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        bench.stop()
        if mounted(bench.point):
            print(f"{bench.point} is still mounted; {work} left in place", file=sys.stderr)
        elif clean:
            shutil.rmtree(work)
        else:
            print(f"kept {work}", file=sys.stderr)
    if status:
        sys.exit(status)


if __name__ == "__main__":
    main()

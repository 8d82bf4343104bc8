#!/usr/bin/env python3
"""Times the converter against the I/O floor on a generated tree.

    compare.py PROFILE [--runs N] [--converter PATH] [--floor PATH] [--before PATH]

The tree is generated once per profile (and per version of gen_tree.py) into
a cache under the temp directory. Both programs run in that tree, alternating,
after one untimed warm-up run each; their outputs are removed between runs.
For the big-file profiles the floor is `cat FILE > copy`, and the converter's
peak RSS is checked against 1.05 times the file's size plus 32 MiB; the exit
status is 1 when it is above.

A second reference runs beside the floor: for trees `floor --console`, the
floor plus the console lines the converter must show; for the big-file
profiles `floor --copy FILE`, a copy through a buffer in user memory.
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))
sys.dont_write_bytecode = True
import gen_tree  # noqa: E402

TIME = "/usr/bin/time"
# Where the big-file floor copies to, in the tree's top folder.
COPY = "floor-copy.bin"
MiB = 1 << 20


def cached_tree(profile, cache_root, regenerate):
    """The tree's folder and the generator's summary, generating when needed."""
    version = hashlib.sha256((HERE / "gen_tree.py").read_bytes()).hexdigest()[:12]
    cache = cache_root / f"{profile}-{version}"
    summary_file = cache / "summary.json"
    # Trees of older generator versions only take space.
    if cache_root.is_dir():
        for old in cache_root.glob(f"{profile}-*"):
            # "bigfile-*" also matches the trees of "bigfile-quick".
            if old != cache and len(old.name) == len(cache.name):
                shutil.rmtree(old, ignore_errors=True)
    if regenerate or not summary_file.exists():
        shutil.rmtree(cache, ignore_errors=True)
        print(f"generating {profile} tree in {cache / 'tree'} ...", flush=True)
        summary = gen_tree.generate(profile, str(cache / "tree"))
        # Written last: its presence marks a complete tree.
        summary_file.write_text(json.dumps(summary, indent=1))
    return cache, json.loads(summary_file.read_text())


def find_default(candidates):
    for c in candidates:
        if (REPO / c).is_file():
            return str(REPO / c)
    return None


class Runner:
    def __init__(self, tree, log_dir):
        self.tree = tree
        self.log_dir = log_dir
        self.baseline = set(os.listdir(tree))

    def new_files(self):
        return sorted(n for n in os.listdir(self.tree) if n not in self.baseline)

    def clean(self):
        for name in self.new_files():
            path = self.tree / name
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path)
            else:
                path.unlink()
        # Write-back of the last run's outputs must not land in the next run.
        os.sync()

    def run(self, label, command, index, stdout=None, check=None):
        """Runs `command` (its standard output to `stdout` in the tree, when
        given); `check` sees the tree before its new files are removed."""
        stem = self.log_dir / f"{label}-{index}"
        cmd = [TIME, "-v", "-o", f"{stem}.time", *command]
        out_path = self.tree / stdout if stdout else f"{stem}.out"
        with open(out_path, "wb") as out, open(f"{stem}.err", "wb") as err:
            start = time.perf_counter()
            # No timeout: waiting with one polls, and the polling would be timed too.
            proc = subprocess.run(cmd, cwd=self.tree, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=err)
            wall = time.perf_counter() - start
        if proc.returncode != 0:
            raise SystemExit(f"{label} exited with {proc.returncode}; see {stem}.out, {stem}.err")
        usage = {}
        for line in Path(f"{stem}.time").read_text().splitlines():
            name, _, value = line.strip().rpartition(": ")
            usage[name] = value
        rss_kb = int(usage["Maximum resident set size (kbytes)"])
        cpu = float(usage["User time (seconds)"]) + float(usage["System time (seconds)"])
        outputs = [n for n in self.new_files() if n.startswith("Zusammenfassung") or n == COPY]
        out_bytes = sum((self.tree / n).stat().st_size for n in outputs)
        verdict = check(self.tree, outputs) if check else None
        self.clean()
        return wall, cpu, rss_kb, len(outputs), out_bytes, verdict


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(16 * MiB):
            h.update(chunk)
    return h.hexdigest()


def check_summary(summary):
    """Whether the one summary file holds exactly the expected bytes."""
    def check(tree, outputs):
        if len(outputs) != 1:
            return "not one summary file"
        ok = sha256_of(tree / outputs[0]) == summary["expected_output_sha256"]
        return "SHA-256 as expected" if ok else "SHA-256 differs"
    return check


def check_copy(summary):
    def check(tree, outputs):
        ok = outputs == [COPY] and (tree / COPY).stat().st_size == summary["candidate_bytes"]
        return "a whole copy" if ok else "copy incomplete"
    return check


def mb(n):
    return f"{n / 1e6:,.1f} MB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("profile", choices=sorted(gen_tree.PROFILES))
    parser.add_argument("--runs", type=int, default=5, help="timed runs of each (default 5)")
    parser.add_argument("--converter", help="converter binary (default: build-bench or build)")
    parser.add_argument("--floor", help="floor binary (default: build-bench/bench or build/bench)")
    parser.add_argument("--cache", type=Path,
                        default=Path(tempfile.gettempdir()) / "converter-bench",
                        help="where generated trees are kept")
    parser.add_argument("--regenerate", action="store_true", help="generate the tree anew")
    parser.add_argument("--before", help="an earlier converter binary, run in turn with the others "
                        "and compared with the same references")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    big = isinstance(gen_tree.PROFILES[args.profile], gen_tree.BigFile)
    converter = args.converter or find_default(["build-bench/datev_lohn_gehalt",
                                                "build/datev_lohn_gehalt"])
    floor = args.floor or find_default(["build-bench/bench/floor", "build/bench/floor"])
    binaries = {"converter": converter, "floor": floor}
    if args.before:
        binaries["before"] = args.before
    for label, path in binaries.items():
        if not path or not os.access(path, os.X_OK):
            raise SystemExit(f"no {label} binary ({path or 'none found'}); "
                             f"build it or pass --{label}")
    if not os.access(TIME, os.X_OK):
        raise SystemExit(f"{TIME} is missing (Debian: apt-get install time)")
    converter = os.path.abspath(converter)
    floor = os.path.abspath(floor)

    # Taken before generating, which would raise it itself.
    load = os.getloadavg()[0]
    if load > 1.0:
        print(f"warning: load average {load:.2f}; other work on the machine skews the times")

    args.cache.mkdir(parents=True, exist_ok=True)
    if big:
        # The file, if not cached yet, and one output of its size at a time.
        size = gen_tree.PROFILES[args.profile].size
        free = shutil.disk_usage(args.cache).free
        if free < 2 * size + 256 * MiB:
            raise SystemExit(f"{args.cache} has {mb(free)} free; {args.profile} needs "
                             f"{mb(2 * size + 256 * MiB)}")
    cache, summary = cached_tree(args.profile, args.cache, args.regenerate)
    log_dir = cache / "runs"
    shutil.rmtree(log_dir, ignore_errors=True)
    log_dir.mkdir()
    runner = Runner(cache / "tree", log_dir)
    runner.clean()

    converter_check = check_summary(summary) if big else None
    if big:
        programs = {
            "converter": dict(command=[converter], check=converter_check),
            "floor": dict(command=["cat", summary["big_file"]], stdout=COPY,
                          check=check_copy(summary)),
            "rw copy": dict(command=[floor, "--copy", summary["big_file"]],
                            check=check_copy(summary)),
        }
    else:
        programs = {"converter": dict(command=[converter]),
                    "floor": dict(command=[floor]),
                    "floor+console": dict(command=[floor, "--console"])}
    if args.before:
        programs["before"] = dict(command=[os.path.abspath(args.before)], check=converter_check)
    results = {label: [] for label in programs}
    # The warm-up fills the page cache and shows what each program writes.
    warm = {label: runner.run(label, how["command"], "warmup", how.get("stdout"),
                              how.get("check"))
            for label, how in programs.items()}
    for i in range(args.runs):
        # Swapping who goes first each round spreads any order effect evenly.
        order = list(programs)
        order = order[i % len(order):] + order[:i % len(order)]
        for label in order:
            how = programs[label]
            results[label].append(runner.run(label, how["command"], i + 1, how.get("stdout")))

    s = summary
    print(f"\n{args.profile}: {s['files_read']:,} files read ({s['valid_files']:,} valid), "
          f"{s['groups']:,} groups, {s['entries']:,} entries")
    print(f"stored entries: {s['entry_bytes']:,} bytes ({mb(s['entry_bytes'])}); "
          f"{args.runs} runs each, alternating, warm page cache, "
          f"load average {load:.2f} at start")
    if big:
        print(f"one export file of {s['candidate_bytes']:,} bytes; floor: cat FILE > {COPY}, "
              f"which copies within the kernel where it can (copy_file_range); "
              f"rw copy: floor --copy FILE")
    print()
    header = (f"{'':<24}{'median wall':>12}{'min':>9}{'max':>9}{'median cpu':>12}"
              f"{'peak RSS':>11}{'entries/s':>13}  outputs")
    print(header)
    print("-" * (len(header) + 24))
    median, cpu, rss = {}, {}, {}
    for label in programs:
        walls = [r[0] for r in results[label]]
        median[label] = statistics.median(walls)
        cpu[label] = statistics.median(r[1] for r in results[label])
        rss[label] = max(r[2] for r in results[label]) * 1024
        _, _, _, files, out_bytes, verdict = warm[label]
        outputs = f"{files:,} files, {out_bytes:,} bytes"
        if label in ("converter", "before"):
            ok = files == s["groups"] and out_bytes == s["expected_output_bytes"]
            outputs += " (as expected)" if ok else (
                f" (expected {s['groups']:,} files, {s['expected_output_bytes']:,} bytes)")
        if verdict:
            outputs += f", {verdict}"
        rate = mb(s["entry_bytes"] / median[label]) + "/s"
        print(f"{label:<24}{median[label]:>10.3f} s{min(walls):>7.3f} s{max(walls):>7.3f} s"
              f"{cpu[label]:>10.2f} s{mb(rss[label]):>11}{rate:>13}  {outputs}")
    def ratio(values, measured, reference, width, digits):
        c, f = values[measured], values[reference]
        return f"{c / f:>{width}.{digits}f}x" if f else f"{'-':>{width + 1}}"

    measured = ["converter", "before"] if args.before else ["converter"]
    for m in measured:
        for reference in [p for p in programs if p not in ("converter", "before")]:
            label = f"{m}/{reference}"
            print(f"{label:<24}{ratio(median, m, reference, 11, 2)}{'':>18}"
                  f"{ratio(cpu, m, reference, 11, 2)}{ratio(rss, m, reference, 10, 1)}")
    print(f"\nper-run logs (stdout, stderr, /usr/bin/time -v): {log_dir}")
    if big:
        limit = 1.05 * s["candidate_bytes"] + 32 * MiB
        within = rss["converter"] <= limit
        print(f"converter peak RSS {mb(rss['converter'])}, limit {mb(limit)} "
              f"(1.05 x file size + 32 MiB): {'within' if within else 'ABOVE'}")
        if not within:
            sys.exit(1)


if __name__ == "__main__":
    main()

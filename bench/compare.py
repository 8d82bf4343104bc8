#!/usr/bin/env python3
"""Times the converter against the I/O floor on a generated tree.

    compare.py PROFILE [--runs N] [--converter PATH] [--floor PATH]

The tree is generated once per profile (and per version of gen_tree.py) into
a cache under the temp directory. Both programs run in that tree, alternating,
after one untimed warm-up run each; their outputs are removed between runs.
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


def cached_tree(profile, cache_root, regenerate):
    """The tree's folder and the generator's summary, generating when needed."""
    version = hashlib.sha256((HERE / "gen_tree.py").read_bytes()).hexdigest()[:12]
    cache = cache_root / f"{profile}-{version}"
    summary_file = cache / "summary.json"
    # Trees of older generator versions only take space.
    if cache_root.is_dir():
        for old in cache_root.glob(f"{profile}-*"):
            if old != cache:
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

    def run(self, label, binary, index):
        stem = self.log_dir / f"{label}-{index}"
        cmd = [TIME, "-v", "-o", f"{stem}.time", binary]
        with open(f"{stem}.out", "wb") as out, open(f"{stem}.err", "wb") as err:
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
        outputs = [n for n in self.new_files() if n.startswith("Zusammenfassung")]
        out_bytes = sum((self.tree / n).stat().st_size for n in outputs)
        self.clean()
        return wall, cpu, rss_kb, len(outputs), out_bytes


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
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    converter = args.converter or find_default(["build-bench/datev_lohn_gehalt",
                                                "build/datev_lohn_gehalt"])
    floor = args.floor or find_default(["build-bench/bench/floor", "build/bench/floor"])
    for label, path in (("converter", converter), ("floor", floor)):
        if not path or not os.access(path, os.X_OK):
            raise SystemExit(f"no {label} binary ({path or 'none found'}); "
                             f"build it or pass --{label}")
    if not os.access(TIME, os.X_OK):
        raise SystemExit(f"{TIME} is missing (Debian: apt-get install time)")
    converter, floor = os.path.abspath(converter), os.path.abspath(floor)

    # Taken before generating, which would raise it itself.
    load = os.getloadavg()[0]
    if load > 1.0:
        print(f"warning: load average {load:.2f}; other work on the machine skews the times")

    args.cache.mkdir(parents=True, exist_ok=True)
    cache, summary = cached_tree(args.profile, args.cache, args.regenerate)
    log_dir = cache / "runs"
    shutil.rmtree(log_dir, ignore_errors=True)
    log_dir.mkdir()
    runner = Runner(cache / "tree", log_dir)
    runner.clean()

    programs = {"converter": converter, "floor": floor}
    results = {label: [] for label in programs}
    # The warm-up fills the page cache and shows what each program writes.
    warm = {label: runner.run(label, path, "warmup") for label, path in programs.items()}
    for i in range(args.runs):
        # Swapping who goes first each round spreads any order effect evenly.
        order = list(programs) if i % 2 == 0 else list(reversed(programs))
        for label in order:
            results[label].append(runner.run(label, programs[label], i + 1))

    s = summary
    print(f"\n{args.profile}: {s['files_read']:,} files read ({s['valid_files']:,} valid), "
          f"{s['groups']:,} groups, {s['entries']:,} entries")
    print(f"stored entries: {s['entry_bytes']:,} bytes ({mb(s['entry_bytes'])}); "
          f"{args.runs} runs each, alternating, warm page cache, "
          f"load average {load:.2f} at start\n")
    header = (f"{'':<16}{'median wall':>12}{'min':>9}{'max':>9}{'median cpu':>12}"
              f"{'peak RSS':>11}{'entries/s':>13}  outputs")
    print(header)
    print("-" * (len(header) + 24))
    median, cpu, rss = {}, {}, {}
    for label in programs:
        walls = [r[0] for r in results[label]]
        median[label] = statistics.median(walls)
        cpu[label] = statistics.median(r[1] for r in results[label])
        rss[label] = max(r[2] for r in results[label]) * 1024
        _, _, _, files, out_bytes = warm[label]
        outputs = f"{files:,} files, {out_bytes:,} bytes"
        if label == "converter":
            ok = files == s["groups"] and out_bytes == s["expected_output_bytes"]
            outputs += " (as expected)" if ok else (
                f" (expected {s['groups']:,} files, {s['expected_output_bytes']:,} bytes)")
        rate = mb(s["entry_bytes"] / median[label]) + "/s"
        print(f"{label:<16}{median[label]:>10.3f} s{min(walls):>7.3f} s{max(walls):>7.3f} s"
              f"{cpu[label]:>10.2f} s{mb(rss[label]):>11}{rate:>13}  {outputs}")
    def ratio(values, width, digits):
        c, f = values["converter"], values["floor"]
        return f"{c / f:>{width}.{digits}f}x" if f else f"{'-':>{width + 1}}"

    print(f"{'converter/floor':<16}{ratio(median, 11, 2)}{'':>18}{ratio(cpu, 11, 2)}"
          f"{ratio(rss, 10, 1)}")
    print(f"\nper-run logs (stdout, stderr, /usr/bin/time -v): {log_dir}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Times two converter binaries in turn on a generated tree, for a change
measured against an earlier commit in one session.

    alternate.py PROFILE BEFORE AFTER [--runs N] [--summaries-present]

Each round runs both, the order alternating, after one untimed warm-up run
each. Without --summaries-present the summaries and log.txt are removed
before every run; with it they stay, so that every run replaces the
summaries of the run before. `sync` is called between runs, outside the
timing. Prints the median and smallest wall time and the median CPU time
(user plus system) of each, and the change of the medians.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
import compare  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("profile")
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--summaries-present", action="store_true")
    parser.add_argument("--cache", type=Path,
                        default=Path(tempfile.gettempdir()) / "converter-bench")
    args = parser.parse_args()
    tree = compare.cached_tree(args.profile, args.cache, False)[0] / "tree"
    binaries = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}

    def clean():
        for path in tree.iterdir():
            if path.name == "log.txt" or path.name.startswith("Zusammenfassung_"):
                path.unlink()

    def run(binary):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        # Standard output to a pipe, read as a console or a script would.
        subprocess.run([binary], cwd=tree, stdout=subprocess.PIPE, check=True)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

    walls = {label: [] for label in binaries}
    cpus = {label: [] for label in binaries}
    for binary in binaries.values():
        clean()
        run(binary)
    for index in range(args.runs):
        order = list(binaries) if index % 2 == 0 else list(binaries)[::-1]
        for label in order:
            if not args.summaries_present:
                clean()
            os.sync()
            wall, cpu = run(binaries[label])
            walls[label].append(wall)
            cpus[label].append(cpu)
    clean()
    print(f"{args.profile}, {args.runs} runs each, summaries "
          f"{'present' if args.summaries_present else 'removed'}, load {os.getloadavg()[0]:.2f}")
    for label in binaries:
        print(f"  {label:6} median wall {statistics.median(walls[label]):.3f} s "
              f"(min {min(walls[label]):.3f}), median cpu {statistics.median(cpus[label]):.3f} s")
    for name, values in (("wall", walls), ("cpu", cpus)):
        change = statistics.median(values["after"]) / statistics.median(values["before"]) - 1
        print(f"  {name} change {change * 100:+.1f} %")


if __name__ == "__main__":
    main()

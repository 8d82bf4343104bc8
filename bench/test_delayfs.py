#!/usr/bin/env python3
"""Smoke check of delayfs: a tiny tree through it, by hand only (it needs
/dev/fuse and the right to mount; it is in no test run).

    test_delayfs.py [--delayfs PATH]   (default: build-bench/bench/delayfs)
"""

import argparse
import fcntl
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.dont_write_bytecode = True
import share  # noqa: E402

DELAY_MS = 20


def counts(report):
    """{(kind, class): requests} from the report's count lines."""
    out = {}
    for line in report.read_text().splitlines():
        if line.startswith("count "):
            _, kind, cls, n, _ = line.split()
            out[kind, cls] = int(n)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--delayfs", default=str(HERE.parent / "build-bench/bench/delayfs"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        back, point, report = work / "back", work / "mnt", work / "report"
        (back / "sub").mkdir(parents=True)
        (back / "sub" / "export.txt").write_bytes(b"123;4;11/2023\r\na;b\r\n")
        (back / "Zusammenfassung_1.txt").write_bytes(b"old\r\n")
        point.mkdir()
        mount = share.Mount(args.delayfs, ["--delay-ms", str(DELAY_MS)], back, point, report,
                            work / "log")
        try:
            start = time.monotonic()
            assert (point / "sub" / "export.txt").read_bytes() == b"123;4;11/2023\r\na;b\r\n"
            # lookup of sub and export.txt, open, read, flush: each waits.
            assert time.monotonic() - start >= 5 * DELAY_MS / 1000
            temporary = point / "Zusammenfassung_1.txt.tmp"
            with open(temporary, "wb") as f:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                f.write(b"new\r\n")
            os.chmod(temporary, 0o640)
            os.rename(temporary, point / "Zusammenfassung_1.txt")
            assert sorted(os.listdir(point)) == ["Zusammenfassung_1.txt", "sub"]
        finally:
            ok = mount.close()
        assert ok, (work / "log").read_text()
        assert not share.mounted(point)
        assert (back / "Zusammenfassung_1.txt").read_bytes() == b"new\r\n"
        assert (back / "Zusammenfassung_1.txt").stat().st_mode & 0o777 == 0o640
        seen = counts(report)
        for key in [("read", "input"), ("create", "output"), ("flock", "output"),
                    ("rename", "output"), ("setattr", "output"), ("readdir", "folder")]:
            assert seen.get(key, 0) >= 1, (key, seen)
        assert not any(cls == "input" for (kind, cls) in seen if kind == "rename"), seen
        for start_ns, end_ns, kind, _ in share.read_requests(report):
            if kind not in ("forget", "getxattr_capability"):
                assert end_ns - start_ns >= DELAY_MS * 1e6, (kind, end_ns - start_ns)
    print("delayfs smoke check passed")


if __name__ == "__main__":
    main()

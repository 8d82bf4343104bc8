#!/usr/bin/env python3
"""Checks the benchmark kit: the generator's summary against its own tree, and
the floor's outputs against the files it read.

    test_kit.py [--floor PATH]    (default: build-bench/bench/floor when built)
"""

import argparse
import collections
import hashlib
import itertools
import os
import re
import resource
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.dont_write_bytecode = True
import gen_tree  # noqa: E402

FLOOR = os.environ.get("FLOOR") or str(HERE.parent / "build-bench/bench/floor")
HEADER = re.compile(rb"[0-9]+;[0-9]+;[0-9]{1,2}/[0-9]{2,4}")


def candidates(folder):
    """(path, bytes) of every file the converter reads, in the order of a
    depth-first walk that follows no links."""
    for e in os.scandir(folder):
        if e.is_dir(follow_symlinks=False):
            yield from candidates(e.path)
        elif (e.is_file(follow_symlinks=False) and e.name.endswith(".txt")
              and not e.name.startswith("Zusammenfassung")):
            yield e.path, Path(e.path).read_bytes()


def lines_of(data):
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return [line[:-1] if line.endswith(b"\r") else line for line in lines]


def read_like_the_converter(root):
    """What a correct converter stores, worked out independently of gen_tree."""
    groups = collections.defaultdict(list)
    for _, data in candidates(root):
        try:
            data.decode("utf-8")
        except UnicodeDecodeError:
            continue
        lines = lines_of(data)
        if not lines or not HEADER.search(lines[0]):
            continue
        key = b";".join(lines[0].split(b";")[:3])
        groups[key] += [e for e in lines[1:] if e.strip(b" \t")]
    return groups


TMP = None
TREES = {}


def setUpModule():
    global TMP
    TMP = tempfile.TemporaryDirectory(prefix="bench-kit-")
    for profile in ("bureau", "deep"):
        root = os.path.join(TMP.name, profile)
        TREES[profile] = (root, gen_tree.generate(profile, root))


def tearDownModule():
    TMP.cleanup()


class GeneratorTest(unittest.TestCase):
    def test_summary_matches_what_a_reader_of_the_tree_finds(self):
        for profile, (root, s) in TREES.items():
            with self.subTest(profile=profile):
                groups = read_like_the_converter(root)
                entries = [e for g in groups.values() for e in g]
                self.assertEqual(len(groups), s["groups"])
                self.assertEqual(len(entries), s["entries"])
                self.assertEqual(sum(map(len, entries)), s["entry_bytes"])
                self.assertEqual(sum(len(k) + 2 for k in groups) + s["entry_bytes"]
                                 + 2 * s["entries"], s["expected_output_bytes"])
                self.assertEqual(sum(1 for _ in candidates(root)), s["files_read"])
                lengths = {len(e) for e in entries}
                self.assertGreaterEqual(min(lengths), 40)
                self.assertLessEqual(max(lengths), 80)

    def test_trees_have_what_the_converter_must_cope_with(self):
        for profile, (root, s) in TREES.items():
            with self.subTest(profile=profile):
                for key in ("bad_header_files", "empty_files", "not_utf8_files",
                            "skipped_by_name", "symlinks", "blank_lines", "crlf_files"):
                    self.assertGreater(s[key], 0, key)
                names = [n for _, dirs, files in os.walk(root) for n in dirs + files]
                self.assertTrue(any(not n.isascii() for n in names))
        self.assertGreaterEqual(TREES["deep"][1]["max_depth"], 300)

    def test_same_profile_gives_the_same_tree(self):
        def digest(root):
            h = hashlib.sha256()
            for folder, dirs, files in sorted(os.walk(root)):
                for name in sorted(dirs + files):
                    path = os.path.join(folder, name)
                    h.update(os.path.relpath(path, root).encode())
                    if os.path.islink(path):
                        h.update(os.readlink(path).encode())
                    elif os.path.isfile(path):
                        h.update(Path(path).read_bytes())
            return h.hexdigest()

        root, _ = TREES["deep"]
        again = os.path.join(TMP.name, "deep-again")
        gen_tree.generate("deep", again)
        self.assertEqual(digest(root), digest(again))


class BigFileTest(unittest.TestCase):
    """The big-file generator on a small size: a block and a part of a second,
    reordered pass."""

    SIZE = 6_000_000

    def generate(self, name):
        root = os.path.join(TMP.name, name)
        return root, gen_tree.generate("bigfile", root, size=self.SIZE)

    def test_summary_matches_the_file(self):
        root, s = self.generate("bigfile")
        (path, data), = candidates(root)
        self.assertEqual(os.path.relpath(path, root), s["big_file"])
        self.assertEqual(len(data), s["candidate_bytes"])
        self.assertGreaterEqual(len(data), self.SIZE)
        self.assertLess(len(data), self.SIZE + 100_000)
        groups = read_like_the_converter(root)
        self.assertEqual(len(groups), s["groups"])
        (header, entries), = groups.items()
        self.assertEqual(len(entries), s["entries"])
        self.assertEqual(sum(map(len, entries)), s["entry_bytes"])
        output = b"".join(line + b"\r\n" for line in [header] + entries)
        self.assertEqual(len(output), s["expected_output_bytes"])
        self.assertEqual(hashlib.sha256(output).hexdigest(), s["expected_output_sha256"])
        self.assertEqual(len(lines_of(data)) - 1 - len(entries), s["blank_lines"])
        self.assertGreater(s["blank_lines"], 0)
        self.assertTrue(data.endswith(b"\r\n") and b"\n" not in data.replace(b"\r\n", b""))
        self.assertGreaterEqual(min(map(len, entries)), 40)
        self.assertLessEqual(max(map(len, entries)), 80)
        self.assertTrue(any(not e.isascii() for e in entries))

        _, again = self.generate("bigfile-again")
        self.assertEqual(Path(root, s["big_file"]).read_bytes(),
                         Path(TMP.name, "bigfile-again", again["big_file"]).read_bytes())

    def test_one_line_is_the_header_and_one_entry(self):
        root = os.path.join(TMP.name, "bigline")
        s = gen_tree.generate("bigline", root, size=self.SIZE)
        (_, data), = candidates(root)
        self.assertEqual(len(data), s["candidate_bytes"])
        self.assertGreaterEqual(len(data), self.SIZE)
        groups = read_like_the_converter(root)
        (header, entries), = groups.items()
        self.assertEqual((len(entries), s["entries"]), (1, 1))
        self.assertEqual(len(entries[0]), s["entry_bytes"])
        self.assertEqual(data, header + b"\r\n" + entries[0] + b"\r\n")
        self.assertEqual(len(data), s["expected_output_bytes"])
        self.assertEqual(hashlib.sha256(data).hexdigest(), s["expected_output_sha256"])


class FloorTest(unittest.TestCase):
    def setUp(self):
        if not os.access(FLOOR, os.X_OK):
            self.skipTest(f"no floor binary at {FLOOR}")

    def test_each_first_line_gets_every_later_byte_of_its_files_in_walk_order(self):
        # 1100 descriptors leave the floor fewer outputs than groups, so it
        # has to close and reopen them.
        for (profile, (root, _)), fd_limit in itertools.product(TREES.items(), (None, 1100)):
            with self.subTest(profile=profile, fd_limit=fd_limit):
                expected = collections.defaultdict(list)
                for _, data in candidates(root):
                    if data:
                        first, _, rest = data.partition(b"\n")
                        expected[first.removesuffix(b"\r")].append(rest)

                def limit():
                    if fd_limit:
                        resource.setrlimit(resource.RLIMIT_NOFILE, (fd_limit, fd_limit))

                before = set(os.listdir(root))
                subprocess.run([FLOOR], cwd=root, check=True, stdout=subprocess.DEVNULL,
                               preexec_fn=limit)
                made = sorted(set(os.listdir(root)) - before)
                try:
                    self.assertEqual(len(made), len(expected))
                    for key, rests in expected.items():
                        name = re.sub(rb"[;/\\]", b"_", key).decode("utf-8", "surrogateescape")
                        out = Path(root, f"Zusammenfassung_{name}.txt").read_bytes()
                        self.assertEqual(out, key + b"\r\n" + b"".join(rests), key)
                finally:
                    for name in made:
                        os.remove(os.path.join(root, name))

    def test_console_lines_and_copy(self):
        root, _ = next(iter(TREES.values()))
        files = list(candidates(root))
        before = set(os.listdir(root))
        shown = subprocess.run([FLOOR, "--console"], cwd=root, check=True,
                               capture_output=True).stdout
        made = sorted(set(os.listdir(root)) - before)
        try:
            # Two lines per file read, three per output, one line per write.
            self.assertEqual(shown.count(b"\n") - 1, 2 * len(files) + 3 * len(made))
        finally:
            for name in made:
                os.remove(os.path.join(root, name))
        source = next(path for path, data in files if data)
        subprocess.run([FLOOR, "--copy", source], cwd=root, check=True)
        copy = Path(root, "floor-copy.bin")
        try:
            self.assertEqual(copy.read_bytes(), Path(source).read_bytes())
        finally:
            copy.unlink()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--floor")
    args, rest = parser.parse_known_args()
    FLOOR = args.floor or FLOOR
    unittest.main(argv=[sys.argv[0]] + rest)

#!/usr/bin/env python3
"""Robustness end to end: faults injected around the real converter, input
that is not text, and a round-trip property over random trees.

Runs natively only; under CONVERTER_EMULATOR every test is skipped. The
property test is seeded: CONVERTER_PROPERTY_SEED and CONVERTER_PROPERTY_TREES
change the seed and the number of trees.

The scale runs (100,000 files; one export file of 1 GB; one above 2 GiB,
more than one system read) take minutes and need 2 GiB of memory and 5 GB of
disk; they are left out unless asked for:

    CONVERTER=build/datev_lohn_gehalt python3 tests/e2e/test_robustness.py --long ScaleTests

They print wall time and peak RSS as measured by /usr/bin/time -v.
"""
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

from test_e2e import (BANNER, CONVERTER, EMPTY_WARNING, GUIDE_REFERENCE, NATIVE, TIME, opening,
                      ConverterTest, read, write)

LONG = "--long" in sys.argv or os.environ.get("CONVERTER_LONG") == "1"
if "--long" in sys.argv:
    sys.argv.remove("--long")

NOT_UTF8 = ('    Error while reading file, skipping it: Error { kind: InvalidData, '
            'message: "stream did not contain valid UTF-8" }')
DENIED = ('    Error while reading file, skipping it: Os { code: 13, kind: PermissionDenied, '
          'message: "Permission denied" }')
FULL = 'Os { code: 28, kind: StorageFull, message: "No space left on device" }'
HEADER = re.compile(rb"[0-9]+;[0-9]+;[0-9]{1,2}/[0-9]{2,4}")
# Unicode White_Space; str.isspace() also takes U+001C..U+001F.
WHITE_SPACE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000"
                  + "".join(chr(c) for c in range(0x2000, 0x200b)))


def setUpModule():
    if not NATIVE:
        raise unittest.SkipTest("fault injection and the property runs need the native "
                                "program (CONVERTER_EMULATOR is set)")


# Holds a read lease (with argv[2] "write": a write lease) on argv[1] and
# gives it up when asked to (SIGIO).
LEASE_HOLDER = """
import fcntl, os, signal, sys, time
write = sys.argv[2:] == ["write"]
fd = os.open(sys.argv[1], os.O_RDWR if write else os.O_RDONLY)
signal.signal(signal.SIGIO, lambda *_: fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK))
try:
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK if write else fcntl.F_RDLCK)
except OSError as e:
    print(e, file=sys.stderr)
    sys.exit(1)
print("leased", flush=True)
time.sleep(60)
"""


def summary_name(fields):
    fields = [re.sub(r'[/\\<>:"|?*\x00-\x1f]', "_", f) for f in fields]
    return "_".join(["Zusammenfassung", *fields]) + ".txt"


def summary(fields, entries):
    lines = [";".join(fields).encode()] + list(entries)
    return b"".join(line + b"\r\n" for line in lines)


def tree_digest(root):
    """Every input file below `root` with its hash; log and summaries left out."""
    digest = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            if folder == root and (name == "log.txt" or name.startswith("Zusammenfassung")):
                continue
            digest[os.path.relpath(path, root)] = hashlib.sha256(read(path)).hexdigest()
    return digest


class SummaryWriteFailureTest(ConverterTest):
    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_summary_on_a_full_device_stops_the_run_after_complete_files(self):
        groups = {}
        for i in range(4):
            fields = (str(i + 1), "0482", f"{i + 1}/2024")
            # Each summary is 200 kB: the writer needs several requests for it.
            entries = [f"{n:05d};group {i};{'x' * 40}".encode() for n in range(4000)]
            write(self.path(f"in{i}.txt"), summary(fields, entries).replace(b"\r\n", b"\n"))
            groups[f"in{i}.txt"] = (fields, entries)
        write(self.path("sub", "notes.txt"), b"no header here\n")
        # Groups are written in the order their first file is met, which is
        # the order the folder lists: block the last of them.
        listed = [n for n in os.listdir(self.dir) if n in groups]
        blocked = summary_name(groups[listed[-1]][0])
        os.symlink("/dev/full", self.path(blocked))
        before = tree_digest(self.dir)

        run = self.run_converter()
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stderr, b"Error: IoError occurred\n\nCaused by:\n"
                                     b"    No space left on device (os error 28)\n")
        records = run.messages()
        # The check block follows the writing phase's last record, the report ends the run.
        at = records.index("#### Check before importing:")
        self.assertEqual(records[at - 2:at], [f"Writing to file {blocked}",
                                              "    File already exists, overwriting it"])
        # Each summary written has a period of its own: on such a tie the first one's is
        # taken as the main period.
        periods = [groups[n][0][2] for n in listed[:-1]]
        self.assertEqual(records[at + 1:], [
            '    Skipped file ./sub/notes.txt: Header is invalid "no header here"',
            *[f"    Summary of period {p} while most are of {periods[0]}: "
              f"{summary_name(groups[n][0])}" for n, p in zip(listed[1:-1], periods[1:])]])
        written = [r[len("Writing to file "):] for r in records
                   if r.startswith("Writing to file ")][:-1]
        self.assertEqual(written, [summary_name(groups[n][0]) for n in listed[:-1]])
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("Zusammen")),
                         sorted(written + [blocked]))
        for name in listed[:-1]:
            fields, entries = groups[name]
            self.assertEqual(read(self.path(summary_name(fields))), summary(fields, entries))
        self.assertEqual(tree_digest(self.dir), before)
        self.assertEqual(os.readlink(self.path(blocked)), "/dev/full")


def can_mount():
    return os.geteuid() == 0 and shutil.which("unshare") and subprocess.run(
        ["unshare", "-m", "true"], capture_output=True).returncode == 0


# Runs `script` with sh in a mount namespace of its own, so that what it
# mounts vanishes with it; $1 is the test's folder, $2 the converter.
def in_mount_namespace(test, script, **kwargs):
    return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                           test.dir, CONVERTER], capture_output=True, timeout=120, **kwargs)


class ReplacedSummaryTest(ConverterTest):
    """A summary is the previous one or the new one, never a part of either."""

    HEADER = ("1", "2", "3/45")

    def export(self, tag, count):
        entries = [f"{n:08d};{tag};{'x' * 60}".encode() for n in range(count)]
        write(self.path("in", "a.txt"), summary(self.HEADER, entries))
        return summary(self.HEADER, entries)

    def test_killed_while_the_summary_is_written(self):
        name = self.path(summary_name(self.HEADER))

        def temporary_size():
            for entry in os.listdir(self.dir):
                if entry.startswith("Zusammenfassung.tmp."):
                    for inner in os.listdir(self.path(entry)):
                        return os.stat(self.path(entry, inner)).st_size
            raise FileNotFoundError
        old = self.export("old", 1000)
        self.assertEqual(self.run_converter().status, 0)
        self.assertEqual(read(name), old)
        # Large enough that the writing takes a while; the kill comes once the
        # temporary file has grown. Tried again if a run was too quick for it.
        for count in (2_000_000, 4_000_000, 6_000_000):
            new = self.export("new", count)
            proc = subprocess.Popen([CONVERTER], cwd=self.dir, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            killed = False
            while proc.poll() is None:
                try:
                    if temporary_size() > (1 << 20):
                        proc.kill()
                        killed = True
                        break
                except FileNotFoundError:
                    pass
            proc.wait()
            if killed:
                break
            self.export("old", 1000)
            self.assertEqual(self.run_converter().status, 0)
        self.assertTrue(killed, "every run ended before it could be killed")
        self.assertEqual(read(name), old)
        self.assertGreater(temporary_size(), 0, "the killed run's private folder stays")

        run = self.run_converter()
        self.assertEqual(run.status, 0)
        self.assertTrue(read(name) == new)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("Zusammen")),
                         [summary_name(self.HEADER)])

    @unittest.skipUnless(can_mount(), "needs root and mount namespaces")
    def test_disk_full_while_the_summary_is_written(self):
        # A 1 MiB file system holds the export file and the old summary, not
        # the new summary besides them.
        old = self.export("old", 1000)
        new = summary(self.HEADER, [f"{n:08d};new;{'y' * 60}".encode() for n in range(8000)])
        script = """
            set -e
            mkdir "$1/disk"
            mount -t tmpfs -o size=1m tmpfs "$1/disk"
            cp -r "$1/in" "$1/disk/in"
            cd "$1/disk"
            "$2" >/dev/null 2>&1
            cp "$1/new.txt" in/a.txt
            status=0
            "$2" >"$1/stdout" 2>"$1/stderr" || status=$?
            echo $status >"$1/status"
            mkdir "$1/after"
            cp -r . "$1/after/"
        """
        write(self.path("new.txt"), new.replace(b"\r\n", b"\n"))
        self.assertLess(len(old) + len(new), 1 << 20)
        proc = in_mount_namespace(self, script)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        after = self.path("after")
        self.assertEqual(read(self.path("status")), b"1\n")
        stderr = read(self.path("stderr"))
        self.assertEqual(stderr, b"Error: IoError occurred\n\nCaused by:\n"
                                 b"    No space left on device (os error 28)\n")
        self.assertEqual(read(os.path.join(after, "log.txt")), read(self.path("stdout")) + stderr)
        self.assertEqual(read(os.path.join(after, summary_name(self.HEADER))), old)
        self.assertEqual(sorted(os.listdir(after)), sorted(["in", "log.txt", summary_name(self.HEADER)]))


@unittest.skipUnless(can_mount(), "needs root and mount namespaces")
class NoNullDeviceTest(ConverterTest):
    """A closed standard output or error that /dev/null cannot stand in for
    would be taken by the next file opened: the run stops before it opens
    any. Standard input is never read: closed, the run goes on."""

    def test_closed_standard_streams_without_dev_null(self):
        write(self.path("a.txt"), "1;2;3/45\ne\n")
        for redirect, report_seen in ((">&-", True), ("2>&-", False)):
            with self.subTest(redirect):
                proc = in_mount_namespace(self, f'mount -t tmpfs tmpfs /dev && cd "$1" && '
                                                f'{{ "$2" {redirect}; echo $? >status; }}')
                self.assertEqual(read(self.path("status")), b"101\n")
                if report_seen:
                    self.assertRegex(proc.stderr, rb"^thread 'main' failed at [^\n]*:\n"
                                                  rb"a standard stream is closed and the null "
                                                  rb"device cannot take its place")
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.txt", "status"])
                os.remove(self.path("status"))

    def test_closed_standard_input_without_dev_null(self):
        write(self.path("a.txt"), "1;2;3/45\ne\n")
        proc = in_mount_namespace(self, 'mount -t tmpfs tmpfs /dev && cd "$1" && '
                                        '{ "$2" <&-; echo $? >status; }')
        self.assertEqual(read(self.path("status")), b"0\n")
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(read(self.path("Zusammenfassung_1_2_3_45.txt")), b"1;2;3/45\r\ne\r\n")
        self.assertEqual(TIME.sub(b"", read(self.path("log.txt")).split(b"\n")[-2]),
                         b"    Wrote 1 entries")


@unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
class LogFileOnFullDeviceTest(ConverterTest):
    def run_with_full_log(self):
        os.symlink("/dev/full", self.path("log.txt"))
        run = self.run_converter()
        self.assertEqual(run.status, 0)
        self.assert_log_lines(run, run.stdout)
        diagnostics = run.stderr.decode().split("\n")[:-1]
        self.assertTrue(diagnostics, "a log.txt that cannot take a line must be reported")
        self.assertEqual(len(diagnostics) % 2, 0, diagnostics)
        for first, second in zip(diagnostics[::2], diagnostics[1::2]):
            self.assertEqual(first, f"[korvo-log][ERRCODE::Write] writing failed, caused by {FULL}")
            self.assertEqual(second, GUIDE_REFERENCE)
        return run.messages()

    def test_small_log_that_only_fails_at_its_last_flush(self):
        write(self.path("a.txt"), "1;2;3/45\r\ne\r\n")
        self.assertEqual(self.run_with_full_log(), [
            *opening(self.dir), "Reading file a.txt", "    Found 1 entries",
            "Reading files finished; read a total of 1 files", "#### Statistics:",
            "Found a total of 1 entries", "Found a total of 1 groups",
            "    Group Beraternummer: 1; Mandantennummer: 2; Abrechnungszeitraum: 3/45: "
            "found a total of 1 entries",
            "#### Writing files:", "Writing to file Zusammenfassung_1_2_3_45.txt",
            "    Wrote 1 entries",
        ])
        self.assertEqual(read(self.path("Zusammenfassung_1_2_3_45.txt")), b"1;2;3/45\r\ne\r\n")

    def test_log_that_fails_while_files_are_read(self):
        for i in range(300):
            write(self.path(f"d{i % 7}", f"file{i}.txt"), f"1;2;3/45\nentry {i}\n")
        records = self.run_with_full_log()
        self.assertEqual(records[:3], opening(self.dir))
        reading = records[3:603]
        self.assertEqual(sorted(reading[::2]), sorted(f"Reading file file{i}.txt"
                                                      for i in range(300)))
        self.assertEqual(set(reading[1::2]), {"    Found 1 entries"})
        self.assertEqual(records[603], "Reading files finished; read a total of 300 files")
        self.assertEqual(records[-2:], ["Writing to file Zusammenfassung_1_2_3_45.txt",
                                        "    Wrote 300 entries"])
        lines = read(self.path("Zusammenfassung_1_2_3_45.txt")).split(b"\r\n")
        self.assertEqual(sorted(lines[1:-1]), sorted(f"entry {i}".encode() for i in range(300)))

    def test_standard_error_full_as_well(self):
        # A log below the 8192-byte buffer fails only when it is flushed, and a
        # report of that which cannot be written is dropped. A line of 8192
        # bytes or more is written at once; that failure must be reported, and
        # a report that cannot be made is an internal failure.
        cases = [
            ("flush only", None, 0),
            ("summary file fails too", "dir", 1),
            ("long line written at once", "long", 101),
        ]
        for name, extra, status in cases:
            with self.subTest(name):
                work = self.path(name)
                write(os.path.join(work, "a.txt"), "1;2;3/45\ne\n")
                if extra == "dir":
                    os.mkdir(os.path.join(work, "Zusammenfassung_1_2_3_45.txt"))
                elif extra == "long":
                    write(os.path.join(work, "long.txt"), "x" * 9000 + "\n")
                os.symlink("/dev/full", os.path.join(work, "log.txt"))
                with open("/dev/full", "wb") as full:
                    run = self.run_converter(stderr=full, cwd=work)
                self.assertEqual(run.status, status)
                records = run.messages()
                self.assertEqual(records[0], BANNER)
                if status == 0:
                    self.assertEqual(records[-1], "    Wrote 1 entries")
                    self.assertEqual(read(os.path.join(work, "Zusammenfassung_1_2_3_45.txt")),
                                     b"1;2;3/45\r\ne\r\n")
                elif status == 1:
                    self.assertEqual(records[-2:], ["Writing to file Zusammenfassung_1_2_3_45.txt",
                                                    "    File already exists, overwriting it"])
                else:
                    self.assertTrue(records[-1].endswith("x" * 9000 + '"'))


@unittest.skipUnless(hasattr(os, "mkfifo"), "needs FIFOs")
class FifoOutputTest(ConverterTest):
    """A FIFO at log.txt or at a summary's name is never opened for writing
    and never blocks the run: log.txt is then not written (the console copy
    and the diagnostics stay), a summary's name gets a regular file. A device
    where the user's own link leads (log.txt to /dev/null) is written. The
    run takes a fraction of a second; a hang shows as a timeout."""

    TIMEOUT = 5
    NOT_WRITTEN = ('[korvo-log][ERRCODE::Write] writing failed, caused by Os { code: 22, '
                   'kind: InvalidInput, message: "Invalid argument" }')

    def test_log_fifo_with_and_without_a_reader(self):
        for with_reader in (False, True):
            with self.subTest(reader=with_reader):
                work = self.path(f"reader {with_reader}")
                write(os.path.join(work, "a.txt"), "1;2;3/45\ne\n")
                os.mkfifo(os.path.join(work, "log.txt"))
                if with_reader:
                    reader = os.open(os.path.join(work, "log.txt"), os.O_RDONLY | os.O_NONBLOCK)
                    self.addCleanup(os.close, reader)
                run = self.run_converter(timeout=self.TIMEOUT, cwd=work)
                self.assertEqual(run.status, 0)
                records = run.messages()
                self.assertEqual(records[0], BANNER)
                self.assertEqual(records[-1], "    Wrote 1 entries")
                self.assertEqual(len(records), 13)
                self.assertEqual(run.stderr.decode().split("\n")[:-1],
                                 [self.NOT_WRITTEN, GUIDE_REFERENCE] * len(records))
                if with_reader:
                    self.assertEqual(os.read(reader, 1 << 16), b"")
                self.assertEqual(read(os.path.join(work, "Zusammenfassung_1_2_3_45.txt")),
                                 b"1;2;3/45\r\ne\r\n")

    @unittest.skipUnless(NATIVE, "the Windows side follows with the Win32 replacement")
    def test_summary_fifo_with_and_without_a_reader(self):
        fields = ("1", "2", "3/45")
        entries = [f"{n:08d};{'z' * 100}".encode() for n in range(20000)]
        name = summary_name(fields)
        for with_reader in (False, True):
            with self.subTest(reader=with_reader):
                work = self.path(f"reader {with_reader}")
                write(os.path.join(work, "a.txt"), summary(fields, entries))
                os.mkfifo(os.path.join(work, name))
                if with_reader:
                    reader = os.open(os.path.join(work, name), os.O_RDONLY | os.O_NONBLOCK)
                    self.addCleanup(os.close, reader)
                run = self.run_converter(timeout=self.TIMEOUT, cwd=work)
                self.assertEqual((run.status, run.stderr), (0, b""))
                self.assertEqual(run.messages()[-2:], [
                    "#### Check before importing:",
                    "    Replaced a file whose rights let more people read it than read the "
                    f"exports: {name}"])
                if with_reader:
                    self.assertEqual(os.read(reader, 1 << 16), b"")
                self.assertTrue(os.path.isfile(os.path.join(work, name)))
                self.assertEqual(read(os.path.join(work, name)), summary(fields, entries))

    def test_device_behind_the_users_own_link(self):
        write(self.path("a.txt"), "1;2;3/45\ne\n")
        os.symlink("/dev/null", self.path("log.txt"))
        run = self.run_converter(timeout=self.TIMEOUT)
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertEqual(run.messages()[-1], "    Wrote 1 entries")
        self.assertEqual(os.readlink(self.path("log.txt")), "/dev/null")
        self.assertEqual(read(self.path("Zusammenfassung_1_2_3_45.txt")), b"1;2;3/45\r\ne\r\n")

    def run_under_lease(self, target, *kind):
        holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, target, *kind],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            ready = holder.stdout.readline().strip()
            if ready != "leased":
                self.skipTest(f"no lease to be had here: {holder.stderr.read().strip()}")
            return self.run_converter(timeout=60)
        finally:
            holder.kill()
            holder.communicate()

    def test_summary_under_a_read_lease_is_written_once_the_lease_breaks(self):
        # A file server (Samba, the NFS server) holds read leases on files it
        # serves. A non-blocking truncating open is refused while one is held;
        # the converter must wait for the lease to break, as a blocking open does.
        write(self.path("a.txt"), "1;2;3/45\ne\n")
        target = self.path("Zusammenfassung_1_2_3_45.txt")
        write(target, "old content\r\n")
        run = self.run_under_lease(target)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertIn("    File already exists, overwriting it", run.messages())
        self.assertEqual(read(target), b"1;2;3/45\r\ne\r\n")

    def test_export_file_under_a_write_lease_is_read_once_the_lease_breaks(self):
        # Export files are opened non-blocking, so that a FIFO swapped in
        # cannot hang the run; a lease must still be waited for.
        write(self.path("a.txt"), "1;2;3/45\ne\n")
        run = self.run_under_lease(self.path("a.txt"), "write")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertIn("    Found 1 entries", run.messages())
        self.assertEqual(read(self.path("Zusammenfassung_1_2_3_45.txt")), b"1;2;3/45\r\ne\r\n")


@unittest.skipUnless(os.geteuid() == 0, "needs root to run the converter as another user")
class PermissionTest(ConverterTest):
    def test_unreadable_file_and_unlistable_folder(self):
        work = self.path("work")
        write(os.path.join(work, "a.txt"), "1;2;3/45\na\n")
        write(os.path.join(work, "sub", "b.txt"), "1;2;3/45\nb\n")
        write(os.path.join(work, "secret.txt"), "1;2;3/45\nsecret\n")
        write(os.path.join(work, "locked", "hidden.txt"), "1;2;3/45\nhidden\n")
        # A copy the other user can run, wherever the build lies.
        os.chmod(self.dir, 0o755)
        converter = shutil.copy(CONVERTER, self.path("converter"))
        os.chmod(converter, 0o755)
        for folder, dirs, files in os.walk(work):
            for name in dirs + files:
                os.chown(os.path.join(folder, name), 65534, 65534)
        os.chown(work, 65534, 65534)
        os.chmod(os.path.join(work, "secret.txt"), 0)
        os.chmod(os.path.join(work, "locked"), 0)

        proc = subprocess.run([converter], cwd=work, user=65534, group=65534, extra_groups=[],
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stderr, b"")
        records = [TIME.sub(b"", line).decode() for line in proc.stdout.split(b"\n")[:-1]]
        denied = DENIED[len("    Error while reading file, skipping it: "):]
        # The folder that cannot be listed is reported where the walk meets it.
        self.expect_sequence(
            records[3:13],
            ["Reading file log.txt", EMPTY_WARNING],
            ["Reading file a.txt", "    Found 1 entries"],
            ["Reading file b.txt", "    Found 1 entries"],
            ["Reading file secret.txt", DENIED, DENIED],
            [f"Error while reading directory ./locked, skipping it: {denied}"])
        self.assertEqual(records[13], "Reading files finished; read a total of 4 files")
        self.assertFalse([r for r in records if "hidden" in r])
        self.assertEqual(records[-3:], ["#### Check before importing:",
                                        f"    Skipped file ./secret.txt: {denied}",
                                        f"    Skipped directory ./locked: {denied}"])
        order = [r[len("Reading file "):-len(".txt")] for r in records
                 if r in ("Reading file a.txt", "Reading file b.txt")]
        self.assertEqual(read(os.path.join(work, "Zusammenfassung_1_2_3_45.txt")),
                         summary(("1", "2", "3/45"), [n.encode() for n in order]))


class NotTextTest(ConverterTest):
    def test_files_that_are_not_utf8_are_skipped(self):
        noise = random.Random(7).randbytes(4096) + b"\xff"
        write(self.path("noise.txt"), noise)
        write(self.path("utf16.txt"), "1;2;3/45\r\nM\u00e4rz;1\r\n".encode("utf-16"))
        write(self.path("ansi", "cp1252.txt"), "1;2;3/45\r\nM\u00e4rz;1\r\n".encode("cp1252"))
        write(self.path("good.txt"), "1;2;3/45\r\nM\u00e4rz;2\r\n")
        run = self.run_converter()
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, b"")
        records = run.messages()
        self.expect_sequence(
            records[3:16],
            ["Reading file log.txt", EMPTY_WARNING],
            ["Reading file noise.txt", NOT_UTF8, NOT_UTF8],
            ["Reading file utf16.txt", NOT_UTF8, NOT_UTF8],
            ["Reading file cp1252.txt", NOT_UTF8, NOT_UTF8],
            ["Reading file good.txt", "    Found 1 entries"])
        self.assertEqual(records[16], "Reading files finished; read a total of 5 files")
        self.assertEqual(read(self.path("Zusammenfassung_1_2_3_45.txt")),
                         "1;2;3/45\r\nM\u00e4rz;2\r\n".encode())


# Header lines for the random trees. Some differ from others only in a
# byte-order mark or white space, which makes them groups of their own; the
# one with extra pieces joins "1;2;3/45".
HEADER_LINES = [
    "123;048274;11/2023", "1;2;3/45", "\ufeff1;2;3/45", "1;2;3/45 ", " 1;2;3/45",
    "1;2;3/45;Lohn;M\u00e4rz", "Export 7;8;9/2024", "7\\8;9;10/11", "1;2;3/45\u00a0",
    "1;2;3/45\r",
]
ENTRY_PIECES = [
    "10001;200;1500,00", "M\u00fcller;J\u00fcrgen;\u20ac 12,50", "\u65e5\u672c", "\U0001F600",
    "a\rb", "\u200b", "  x  ", "tab\tin", "1;2;3/45", "nul\x00in", "Zusammenfassung",
    "\u00a0x", "x\u3000",
]
BLANK_LINES = ["", " ", "\t", "\u00a0", "\u3000", "\u2028", "\x0b\x0c", "\u0085", "\r",
               " \u2003 "]
FOLDERS = ["A", "B", "Lohn", "M\u00e4rz 2024", "x"]
FILE_WORDS = ["lohn", "gehalt", "M\u00e4rz"]


def is_blank(line):
    return all(c in WHITE_SPACE for c in line)


def random_export(rng):
    """Bytes of a random file, most of them valid export files."""
    kind = rng.random()
    if kind < 0.06:
        return b""
    if kind < 0.12:
        return "Name;Vorname;Betrag\n1;2;3/45\nx\n".encode()
    lines = [rng.choice(HEADER_LINES)]
    for _ in range(rng.randrange(0, 12)):
        if rng.random() < 0.3:
            lines.append(rng.choice(BLANK_LINES))
        else:
            lines.append("".join(rng.choice(ENTRY_PIECES) for _ in range(rng.randrange(1, 4))))
    data = b""
    for i, line in enumerate(lines):
        data += line.encode()
        if i + 1 < len(lines) or rng.random() < 0.7:
            data += rng.choice([b"\n", b"\r\n"])
    if kind < 0.18:
        data += b"bad \xe4 byte\n"
    elif kind < 0.22 and not data.endswith(b"\n"):
        data += b"\r"
    return data


def model(data):
    """(header fields, entries) of a usable export file, or None."""
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if b"\n" not in data:
        # Lines ended by CR alone.
        data = data.replace(b"\r", b"\n")
    *ended, rest = data.split(b"\n")
    lines = [line[:-1] if line.endswith(b"\r") else line for line in ended]
    if rest:
        lines.append(rest)
    if not lines or not HEADER.search(lines[0]):
        return None
    fields = tuple(p.decode() for p in lines[0].split(b";")[:3])
    return fields, [line for line in lines[1:] if not is_blank(line.decode())]


class RoundTripPropertyTest(ConverterTest):
    def test_every_entry_lands_once_in_its_groups_summary_in_walk_order(self):
        seed = int(os.environ.get("CONVERTER_PROPERTY_SEED", "20240611"))
        trees = int(os.environ.get("CONVERTER_PROPERTY_TREES", "200"))
        rng = random.Random(seed)
        for tree in range(trees):
            with self.subTest(tree=tree, seed=seed):
                self.check_tree(rng, self.path(f"tree{tree}"))

    def check_tree(self, rng, root):
        files = {}
        for i in range(rng.randrange(1, 8)):
            folder = os.path.join(root, *rng.sample(FOLDERS, rng.randrange(0, 4)))
            name = f"f{i}_{rng.choice(FILE_WORDS)}.txt"
            files[name] = random_export(rng)
            write(os.path.join(folder, name), files[name])
        # Files the walk passes by without reading them.
        write(os.path.join(root, rng.choice(FOLDERS), "Zusammenfassung_1_2_3_45.txt"),
              "1;2;3/45\nold\n")
        write(os.path.join(root, rng.choice(FOLDERS), "export.csv"), "1;2;3/45\ncsv\n")
        write(os.path.join(root, "upper.TXT"), "1;2;3/45\nupper\n")

        proc = subprocess.run([CONVERTER], cwd=root, capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        records = [TIME.sub(b"", line).decode() for line in proc.stdout.split(b"\n")[:-1]]
        walk = [(i, r[len("Reading file "):]) for i, r in enumerate(records)
                if r.startswith("Reading file ")]
        self.assertEqual(sorted(name for _, name in walk), sorted(["log.txt", *files]))

        expected = {}
        for index, name in walk:
            if name == "log.txt":
                continue
            result = model(files[name])
            if result is None:
                self.assertTrue(records[index + 1].startswith(
                    "    Error while reading file, skipping it: "), (name, files[name]))
                continue
            fields, entries = result
            self.assertEqual(records[index + 1], f"    Found {len(entries)} entries",
                             (name, files[name]))
            expected.setdefault(fields, []).extend(entries)
        expected_files = {summary_name(f): summary(f, e) for f, e in expected.items()}
        actual_files = {n: read(os.path.join(root, n)) for n in os.listdir(root)
                        if n.startswith("Zusammenfassung")}
        self.assertEqual(actual_files, expected_files, files)


# Runs the command given after it and prints the peak RSS of it, in KiB.
PEAK_RSS = ("import resource, subprocess, sys\n"
            "status = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode\n"
            "print(status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")


@unittest.skipUnless(sys.platform.startswith("linux"), "peak RSS as Linux reports it")
@unittest.skipIf(os.environ.get("CONVERTER_SANITIZED"), "sanitizers keep memory of their own")
class MemoryTest(ConverterTest):
    def test_large_files_keep_only_their_entries(self):
        # Three files of 48 MiB, nearly all blank lines: a file's text may be
        # in memory while it is read, but of a file read before only its
        # entries stay.
        size = 48 << 20
        blank = b"".join(line + end for line in (b"", b" ", b"\t \t", b"\xc2\xa0" * 8, b" " * 70)
                         for end in (b"\n", b"\r\n"))
        entries = []
        for f in range(3):
            with open(self.path(f"blank{f}.txt"), "wb") as out:
                out.write(b"1;2;3/45\r\n")
                n = 0
                while out.tell() < size - (1 << 16):
                    entry = b"%d;%06d;Lohn;1500,00" % (f, n)
                    out.write(entry + b"\r\n" + blank * (60000 // len(blank)))
                    entries.append(entry)
                    n += 1
                out.write(b"\n" * (size - out.tell()))
        proc = subprocess.run([sys.executable, "-c", PEAK_RSS, CONVERTER], cwd=self.dir,
                              capture_output=True, timeout=300)
        status, peak_kib = map(int, proc.stdout.split())
        self.assertEqual(status, 0)
        self.assertEqual(sorted(read(self.path("Zusammenfassung_1_2_3_45.txt")).split(b"\r\n")),
                         sorted([b"", b"1;2;3/45"] + entries))
        entry_bytes = sum(len(e) for e in entries)
        limit = size + 1.3 * entry_bytes + (32 << 20)
        self.assertLessEqual(peak_kib * 1024, limit,
                             f"peak RSS {peak_kib} KiB for {entry_bytes} bytes of entries")


def time_v(command, cwd, timeout):
    """Runs `command` under /usr/bin/time -v: exit status, wall seconds, peak RSS in MiB."""
    proc = subprocess.run(["/usr/bin/time", "-v", *command], cwd=cwd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=timeout)
    report = proc.stderr.decode()
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", report).group(1)
    seconds = 0.0
    for part in wall.split(":"):
        seconds = seconds * 60 + float(part)
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
    return proc.returncode, seconds, rss / 1024


@unittest.skipUnless(LONG, "scale runs take minutes: pass --long or set CONVERTER_LONG=1")
@unittest.skipUnless(os.path.exists("/usr/bin/time"), "needs /usr/bin/time (package time)")
class ScaleTests(ConverterTest):
    def test_hundred_thousand_small_files(self):
        headers = [f"{g};2;3/45" for g in range(10)]
        for d in range(100):
            folder = self.path(f"d{d:03d}")
            os.makedirs(folder)
            for f in range(1000):
                n = d * 1000 + f
                with open(os.path.join(folder, f"e{n}.txt"), "wb") as out:
                    out.write(f"{headers[n % 10]}\r\nentry {n}\r\n".encode())
        status, seconds, rss = time_v([CONVERTER], self.dir, 1800)
        print(f"\n100,000 files: wall {seconds:.1f} s, peak RSS {rss:.0f} MiB", file=sys.stderr)
        self.assertEqual(status, 0)
        for g in range(10):
            lines = read(self.path(f"Zusammenfassung_{g}_2_3_45.txt")).split(b"\r\n")
            self.assertEqual(sorted(lines[1:-1]),
                             sorted(f"entry {n}".encode() for n in range(g, 100000, 10)))

    def test_one_export_file_of_a_gigabyte(self):
        expected = hashlib.sha256(b"1;2;3/45\r\n")
        size = len(b"1;2;3/45\r\n")
        with open(self.path("big.txt"), "wb") as out:
            out.write(b"1;2;3/45\n")
            n = 0
            while out.tell() < 1 << 30:
                block = b"".join(b"%012d;200;1500,00;%s\n" % (i, b"x" * 32)
                                 for i in range(n, n + 16384))
                n += 16384
                out.write(block)
                converted = block.replace(b"\n", b"\r\n")
                expected.update(converted)
                size += len(converted)
        status, seconds, rss = time_v([CONVERTER], self.dir, 3600)
        print(f"\n1 GB export file ({n} entries): wall {seconds:.1f} s, peak RSS {rss:.0f} MiB",
              file=sys.stderr)
        self.assertEqual(status, 0)
        name = self.path("Zusammenfassung_1_2_3_45.txt")
        self.assertEqual(os.path.getsize(name), size)
        actual = hashlib.sha256()
        with open(name, "rb") as f:
            while chunk := f.read(1 << 24):
                actual.update(chunk)
        self.assertEqual(actual.hexdigest(), expected.hexdigest())

    def test_export_file_longer_than_one_system_read(self):
        # Linux hands out at most 0x7ffff000 bytes per read(), also from a
        # regular file, so a short read is not yet its end.
        blank = b" " * 4095 + b"\n"
        with open(self.path("big.txt"), "wb") as out:
            out.write(b"1;2;3/45\nfirst\n")
            while out.tell() < 0x7ffff000 + (1 << 20):
                out.write(blank * 16384)
            out.write(b"last\n")
        status, seconds, rss = time_v([CONVERTER], self.dir, 3600)
        print(f"\n2.1 GB export file of blank lines: wall {seconds:.1f} s, peak RSS {rss:.0f} MiB",
              file=sys.stderr)
        self.assertEqual(status, 0)
        self.assertEqual(read(self.path("Zusammenfassung_1_2_3_45.txt")),
                         b"1;2;3/45\r\nfirst\r\nlast\r\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""End-to-end tests: run the real converter in temporary directories and
compare bytes.

CONVERTER names the executable; CONVERTER_EMULATOR, when set (e.g. "wine"),
is put in front of it. Scenarios that need POSIX-only faults are skipped under
an emulator.
"""
import collections
import datetime
import os
import re
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

CONVERTER = os.path.abspath(os.environ.get("CONVERTER", "build/datev_lohn_gehalt"))
EMULATOR = shlex.split(os.environ.get("CONVERTER_EMULATOR", ""))
NATIVE = not EMULATOR
HOLD_FILE = os.environ.get("HOLD_FILE")
FILE_ATTRIBUTES = os.environ.get("FILE_ATTRIBUTES")
TIME = re.compile(rb"^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) ")
SEP = "/" if NATIVE else "\\"

BANNER = "Starting korvo DATEV Lohn&Gehalt converter (version 0.3.0)"
EMPTY_WARNING = "    Error while reading file, skipping it: File is empty"
# The second line of every diagnostic of the logging: the guide that ships with the program.
GUIDE_REFERENCE = '    See Anleitung.html, section "Fehler beim Protokollieren: ERRCODE::Write"'


def shown_folder(path):
    """A folder as the converter names it: absolute, as the system gives it (under Wine on
    drive Z:, which is the Linux root)."""
    real = os.path.realpath(path)
    return real if NATIVE else "Z:" + real.replace("/", "\\")


def opening(folder):
    """The first records of a run started in `folder`."""
    return [BANNER, f"Searching folder {shown_folder(folder)}", "#### Reading files:"]


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Run:
    def __init__(self, proc, start, end):
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.start, self.end = start, end

    def messages(self, data=None):
        """The log lines without their time stamps."""
        data = self.stdout if data is None else data
        return [TIME.sub(b"", line).decode() for line in data.split(b"\n")[:-1]]


def mark_read_only(test, folder, name):
    """Gives `name` the Windows attribute read-only. Wine keeps it as missing
    write permission, which root ignores: as root the file is made immutable
    as well, which root's writes meet as Windows' refusal does (5)."""
    subprocess.run(EMULATOR + [FILE_ATTRIBUTES, "1", name], cwd=folder, capture_output=True,
                   check=True, timeout=60)
    if os.geteuid() == 0:
        path = os.path.join(folder, name)
        if subprocess.run(["chattr", "+i", path], capture_output=True).returncode != 0:
            test.skipTest("Wine as root writes read-only files, and chattr +i fails here")
        test.addCleanup(subprocess.run, ["chattr", "-i", path])


class ConverterTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="converter-e2e-")
        # rm copes with trees deeper than Python's recursion limit.
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def run_converter(self, args=(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE, preexec=None, timeout=120, cwd=None, env=None):
        start = datetime.datetime.now().replace(microsecond=0)
        proc = subprocess.run(EMULATOR + [CONVERTER, *args], cwd=cwd or self.dir, stdin=stdin,
                              stdout=stdout, stderr=stderr, preexec_fn=preexec,
                              timeout=timeout, env=env)
        end = datetime.datetime.now()
        return Run(proc, start, end)

    def run_while_held(self, path, *share):
        """Runs the converter while the Windows helper holds `path`: started
        once the helper says it holds it, and the helper still holding it
        when the run ends. The helper's last word ("kept": `path` still
        names the file it held; "replaced") is left in self.holder_word."""
        holder = subprocess.Popen(EMULATOR + [HOLD_FILE, path, *share], cwd=self.dir,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertTrue(holder.stdout.readline().startswith(b"holding"))
            run = self.run_converter()
            self.assertIsNone(holder.poll(), "the helper let the file go during the run")
            return run
        finally:
            holder.stdin.close()
            self.holder_word = holder.stdout.read().strip()
            holder.wait(timeout=60)
            holder.stdout.close()

    def assert_log_lines(self, run, data):
        self.assertTrue(data.endswith(b"\n"))
        self.assertNotIn(b"\r", data)
        for line in data.split(b"\n")[:-1]:
            match = TIME.match(line)
            self.assertIsNotNone(match, line)
            stamp = datetime.datetime.strptime(match.group(1).decode(), "%Y-%m-%d %H:%M:%S")
            self.assertLessEqual(run.start, stamp)
            self.assertLessEqual(stamp, run.end)

    def expect_sequence(self, actual, *blocks):
        """`actual` is the blocks in some order (the directory's own order)."""
        remaining = list(blocks)
        pos = 0
        while remaining:
            for block in remaining:
                if actual[pos:pos + len(block)] == block:
                    pos += len(block)
                    remaining.remove(block)
                    break
            else:
                self.fail(f"unexpected records at {pos}: {actual[pos:]}")
        self.assertEqual(pos, len(actual))


class RunTests(ConverterTest):
    def test_road_of_one_export_file(self):
        write(self.path("Lohn", "März.txt"),
              "123;048274;11/2023\r\n10001;200;1500,00\r\n\r\n10002;200;980,50\r\n")
        run = self.run_converter()
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(read(self.path("log.txt")), run.stdout)
        self.assert_log_lines(run, run.stdout)
        messages = run.messages()
        self.assertEqual(messages[:3], opening(self.dir))
        self.expect_sequence(
            messages[3:7],
            ["Reading file log.txt", EMPTY_WARNING],
            ["Reading file März.txt", "    Found 2 entries"])
        self.assertEqual(messages[7:], [
            "Reading files finished; read a total of 2 files",
            "#### Statistics:",
            "Found a total of 2 entries",
            "Found a total of 1 groups",
            "    Group Beraternummer: 123; Mandantennummer: 048274; Abrechnungszeitraum: "
            "11/2023: found a total of 2 entries",
            "#### Writing files:",
            "Writing to file Zusammenfassung_123_048274_11_2023.txt",
            "    Wrote 2 entries",
        ])
        self.assertEqual(read(self.path("Zusammenfassung_123_048274_11_2023.txt")),
                         b"123;048274;11/2023\r\n10001;200;1500,00\r\n10002;200;980,50\r\n")

    def test_empty_working_directory(self):
        run = self.run_converter()
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.messages(), [
            *opening(self.dir), "Reading file log.txt", EMPTY_WARNING,
            "Reading files finished; read a total of 1 files", "#### Statistics:",
            "Found a total of 0 entries", "Found a total of 0 groups", "#### Writing files:",
            "    No files written, no entries found",
        ])
        self.assertEqual(sorted(os.listdir(self.dir)), ["log.txt"])

    def test_summary_file_blocked_by_a_directory(self):
        write(self.path("in", "a.txt"), "1;1;1/11\na\n")
        write(self.path("EXPORT.TXT"), "1;1;1/11\nb\n")
        os.mkdir(self.path("Zusammenfassung_1_1_1_11.txt"))
        run = self.run_converter()
        self.assertEqual(run.status, 1)
        if NATIVE:
            self.assertEqual(run.stderr, b"Error: IoError occurred\n\nCaused by:\n"
                                         b"    Is a directory (os error 21)\n")
        else:
            self.assertRegex(run.stderr, rb"^Error: IoError occurred\n\nCaused by:\n"
                                         rb"    [^\n]+ \(os error \d+\)\n$")
        # The report ends log.txt as well, where a user who double-clicked looks.
        log = read(self.path("log.txt"))
        self.assertEqual(log, run.stdout + run.stderr)
        # The check block comes after the writing phase's last record, the report after it;
        # it begins with where the run stopped.
        messages = run.messages()
        self.assertEqual(messages[-5:-2], [
            "Writing to file Zusammenfassung_1_1_1_11.txt",
            "    File already exists, overwriting it",
            "#### Check before importing:",
        ])
        self.assertRegex(messages[-2], r"^    The run stopped at Zusammenfassung_1_1_1_11\.txt: "
                                       r"[^\n]+ \(os error \d+\); 1 summaries were not written$")
        self.assertEqual(messages[-1],
                         f'    Not read, the name does not end in ".txt": .{SEP}EXPORT.TXT')

    def test_log_file_that_cannot_be_opened(self):
        write(self.path("a.txt"), "1;2;3/45\ne\n")
        os.mkdir(self.path("log.txt"))
        run = self.run_converter()
        self.assertEqual(run.status, 0)
        records = run.messages()
        self.assertEqual(records[0], BANNER)
        self.assertEqual(records[-1], "    Wrote 1 entries")
        diagnostics = run.stderr.decode().split("\n")[:-1]
        self.assertEqual(len(diagnostics), 2 * len(records))
        for first, second in zip(diagnostics[::2], diagnostics[1::2]):
            self.assertRegex(first, r"^\[korvo-log\]\[ERRCODE::Write\] writing failed, caused by "
                                    r"Os \{ code: \d+, kind: \w+, message: \".*\" \}$")
            self.assertEqual(second, GUIDE_REFERENCE)
        self.assertEqual(read(self.path("Zusammenfassung_1_2_3_45.txt")), b"1;2;3/45\r\ne\r\n")

    def test_equal_headers_merge_across_folders(self):
        write(self.path("A", "1.txt"), "\ufeff9;9;9/99\nbom\n")
        write(self.path("A", "B", "2.txt"), "123;048274;11/2023\nx\n")
        write(self.path("C", "3.txt"), "123;048274;11/2023\ny\n")
        write(self.path("C", "Zusammenfassung_old.txt"), "123;048274;11/2023\nold\n")
        run = self.run_converter()
        self.assertEqual(run.status, 0)
        merged = read(self.path("Zusammenfassung_123_048274_11_2023.txt")).split(b"\r\n")
        self.assertEqual(merged[0], b"123;048274;11/2023")
        self.assertEqual(sorted(merged[1:3]), [b"x", b"y"])
        self.assertEqual(read(self.path("Zusammenfassung_\ufeff9_9_9_99.txt")),
                         "\ufeff9;9;9/99\r\nbom\r\n".encode())
        self.assertIn("Reading file 1.txt", run.messages())


    def test_summary_names_hold_only_what_windows_allows(self):
        # ':' would send the entries into an alternate data stream on NTFS, '?', '*'
        # and control characters make the create fail there: all become "_".
        headers = {
            "1;2;3/45 12:30": "Zusammenfassung_1_2_3_45 12_30.txt",
            "1;2;3/45 ?*": "Zusammenfassung_1_2_3_45 __.txt",
            "1;2;3/45\tEnde": "Zusammenfassung_1_2_3_45_Ende.txt",
        }
        for i, header in enumerate(headers):
            write(self.path("in", f"{i}.txt"), f"{header}\nentry {i}\n")
        run = self.run_converter()
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["in", "log.txt", *headers.values()]))
        messages = run.messages()
        for i, (header, name) in enumerate(headers.items()):
            self.assertEqual(read(self.path(name)), f"{header}\r\nentry {i}\r\n".encode())
            self.assertIn(f"Writing to file {name}", messages)
            fields = header.split(";")
            self.assertIn(f"    Group Beraternummer: {fields[0]}; Mandantennummer: {fields[1]}; "
                          f"Abrechnungszeitraum: {fields[2]}: found a total of 1 entries", messages)


    def test_long_lines_keep_their_place_in_the_log(self):
        # Warnings longer than the log's write buffer bypass it.
        for i in range(30):
            write(self.path(f"d{i}", "bad.txt"), "x" * (500 * i) + "\nentry\n")
        run = self.run_converter()
        self.assertEqual(run.status, 0)
        self.assertEqual(read(self.path("log.txt")), run.stdout)
        self.assertIn('    Error while reading file, skipping it: Header is invalid "' + "x" * 14500
                      + '"', run.messages())


    def test_started_without_standard_streams(self):
        # As from a scheduler: no console, no standard output or error at all.
        write(self.path("Lohn", "März.txt"), "1;2;3/45\ne\n")

        def close_streams():
            os.close(1)
            os.close(2)

        run = self.run_converter(stdout=None, stderr=None, preexec=close_streams)
        self.assertEqual(run.status, 0)
        messages = run.messages(read(self.path("log.txt")))
        self.assertEqual(messages[0], BANNER)
        self.assertIn("Reading file März.txt", messages)
        self.assertEqual(messages[-1], "    Wrote 1 entries")
        self.assertEqual(read(self.path("Zusammenfassung_1_2_3_45.txt")), b"1;2;3/45\r\ne\r\n")

    def test_deep_working_folder(self):
        # The system's path limits count the full path, working folder included.
        work = self.path("w" * 100, "x" * 110)
        deep = ("a" * 60, "b" * 60)
        write(os.path.join(work, "März.txt"), "123;048274;11/2023\nflat\n")
        write(os.path.join(work, *deep, "tief.txt"), "123;048274;11/2023\ndeep\n")
        write(os.path.join(work, *deep, "c" * 60, "other.txt"), "9;9;9/99\nother\n")
        # As Windows sees them under Wine: Z: and the same path.
        self.assertGreaterEqual(len(work) + 2, 230)
        self.assertGreater(len(os.path.join(work, *deep, "c" * 60, "other.txt")) + 2, 300)
        run = self.run_converter(cwd=work)
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(read(os.path.join(work, "log.txt")), run.stdout)
        messages = run.messages()
        for name in ("März.txt", "tief.txt", "other.txt"):
            self.assertIn(f"Reading file {name}", messages)
        self.assertIn("Reading files finished; read a total of 4 files", messages)
        self.assertIn("Writing to file Zusammenfassung_9_9_9_99.txt", messages)
        self.assertEqual(read(os.path.join(work, "Zusammenfassung_9_9_9_99.txt")),
                         b"9;9;9/99\r\nother\r\n")
        merged = read(os.path.join(work, "Zusammenfassung_123_048274_11_2023.txt"))
        self.assertEqual(sorted(merged.split(b"\r\n")),
                         [b"", b"123;048274;11/2023", b"deep", b"flat"])

    def test_names_windows_would_change_are_read_as_listed(self):
        # Windows strips a trailing dot or space from a name and opens a device for NUL.txt,
        # COM1.txt and the like, unless the path is in the verbatim form. Wine shows these
        # names as they are on Linux; natively they are ordinary names.
        header = "123;048274;11/2023"
        files = {
            ("Lohn.", "b.txt"): "dot", ("Lohn", "b.txt"): "plain", ("Lohn ", "b.txt"): "space",
            ("NUL.txt",): "nul", ("CON.txt",): "con", ("COM1.txt",): "com1",
            ("AUX.txt",): "aux", ("LPT1.txt",): "lpt1",
        }
        for parts, entry in files.items():
            write(self.path(*parts), f"{header}\n{entry}\n")
        run = self.run_converter(timeout=60)
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, b"")
        messages = run.messages()
        self.assertEqual(sorted(m for m in messages if m.startswith("Reading file ")),
                         sorted(["Reading file log.txt"]
                                + [f"Reading file {parts[-1]}" for parts in files]))
        self.assertEqual(messages.count("    Found 1 entries"), len(files))
        self.assertIn("Reading files finished; read a total of 9 files", messages)
        summary = read(self.path("Zusammenfassung_123_048274_11_2023.txt")).split(b"\r\n")
        self.assertEqual(summary[0], header.encode())
        self.assertEqual(sorted(summary[1:]), sorted([b""] + [e.encode() for e in files.values()]))
        for parts, entry in files.items():
            self.assertEqual(read(self.path(*parts)), f"{header}\n{entry}\n".encode())

    @unittest.skipIf(NATIVE, "natively the walk sees a FIFO and passes it over")
    def test_pipe_listed_as_a_file_is_refused_when_opened(self):
        # Wine lists a FIFO as a file, as a file can be replaced by a pipe or a link between
        # listing and opening on Windows: only a file on disk is read.
        os.mkfifo(self.path("a.txt"))
        write(self.path("b.txt"), "1;2;3/45\ne\n")
        run = self.run_converter(timeout=60)
        self.assertEqual(run.status, 0)
        messages = run.messages()
        at = messages.index("Reading file a.txt")
        self.assertRegex(messages[at + 1], r'^    Error while reading file, skipping it: Os \{ '
                                           r'code: 87, kind: InvalidInput, message: ".*" \}$')
        self.assertIn("Reading files finished; read a total of 3 files", messages)
        self.assertEqual(read(self.path("Zusammenfassung_1_2_3_45.txt")), b"1;2;3/45\r\ne\r\n")

    def file_attributes(self, names, to="-"):
        """Sets (to, in hexadecimal) and gives the Windows attributes of the files."""
        proc = subprocess.run(EMULATOR + [FILE_ATTRIBUTES, to, *names], cwd=self.dir,
                              capture_output=True, check=True, timeout=60)
        return [int(line, 16) for line in proc.stdout.split()]

    @unittest.skipUnless(FILE_ATTRIBUTES, "needs the Windows helper for file attributes")
    def test_hidden_and_system_files_are_rewritten(self):
        hidden, system = 0x2, 0x4
        write(self.path("in", "a.txt"), "1;2;3/45\nnew\n")
        write(self.path("log.txt"), "an older log\n" * 1000)
        write(self.path("Zusammenfassung_1_2_3_45.txt"), "1;2;3/45\r\nold\r\n" * 1000)
        names = ["log.txt", "Zusammenfassung_1_2_3_45.txt"]
        self.file_attributes(names[:1], f"{hidden:x}")
        self.file_attributes(names[1:], f"{hidden | system:x}")
        run = self.run_converter()
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(read(self.path("log.txt")), run.stdout)
        self.assertEqual(run.messages()[-2:], ["    File already exists, overwriting it",
                                               "    Wrote 1 entries"])
        self.assertEqual(read(self.path(names[1])), b"1;2;3/45\r\nnew\r\n")
        kept = [a & (hidden | system) for a in self.file_attributes(names)]
        self.assertEqual(kept, [hidden, hidden | system])

    @unittest.skipUnless(HOLD_FILE, "needs the Windows helper that holds a file without sharing")
    def test_file_held_without_sharing_is_skipped(self):
        write(self.path("Lohn", "held.txt"), "1;2;3/45\nheld\n")
        write(self.path("free.txt"), "1;2;3/45\nfree\n")
        run = self.run_while_held(os.path.join("Lohn", "held.txt"))
        self.assertEqual(run.status, 0)
        messages = run.messages()
        at = messages.index("Reading file held.txt")
        warning = messages[at + 1]
        self.assertRegex(warning, r'^    Error while reading file, skipping it: Os \{ code: 32, '
                                  r'kind: Uncategorized, message: ".*" \}$')
        self.assertEqual(messages[at + 2], warning)
        self.assertIn("Reading files finished; read a total of 3 files", messages)
        self.assertEqual(read(self.path("Zusammenfassung_1_2_3_45.txt")), b"1;2;3/45\r\nfree\r\n")


class MeetingSummariesTests(ConverterTest):
    def test_groups_that_meet_in_one_file_keep_their_own_entries(self):
        # ':' and '?' are both written as '_'; on Windows (and under Wine)
        # names that differ only in case are one file.
        headers = {"7:1;2;11/2023": "colon", "7?1;2;11/2023": "question",
                   "x123;2;11/2023": "lower", "X123;2;11/2023": "upper"}
        for i, (header, entry) in enumerate(headers.items()):
            write(self.path(f"in{i}", "a.txt"), f"{header}\n{entry}\n")
        names = None
        for _ in range(2):
            run = self.run_converter()
            self.assertEqual(run.status, 0)
            written = [r[len("Writing to file "):] for r in run.messages()
                       if r.startswith("Writing to file ")]
            self.assertEqual(len(set(written)), 4)
            for name in written:
                header, entry = read(self.path(name)).decode().split("\r\n")[:2]
                self.assertEqual(headers[header], entry)
            numbered = [n for n in written if n.endswith(" (2).txt")]
            self.assertEqual(len(numbered), 1 if NATIVE else 2)
            # The same tree gives the same names.
            self.assertEqual(written, names or written)
            names = written


class SummaryNotWrittenTests(ConverterTest):
    """A summary that cannot be written ends the run with exit 1; its report
    ends log.txt as it ends standard error, and the old summary is unchanged."""

    OLD = b"1;1;1/11\r\nold entry\r\n"
    NAME = "Zusammenfassung_1_1_1_11.txt"

    def setUp(self):
        super().setUp()
        write(self.path("in", "a.txt"), "1;1;1/11\nnew entry\n")
        write(self.path(self.NAME), self.OLD)

    def expect_failed_run(self, run, code):
        self.assertEqual(run.status, 1)
        self.assertRegex(run.stderr, rb"^Error: IoError occurred\n\nCaused by:\n"
                                     rb"    [^\n]+ \(os error " + str(code).encode() + rb"\)\n$")
        self.assertEqual(read(self.path("log.txt")), run.stdout + run.stderr)
        # The summary it stopped at is named once, by the block's first line.
        self.assertEqual(run.messages()[-4:-1], [f"Writing to file {self.NAME}",
                                                 "    File already exists, overwriting it",
                                                 "#### Check before importing:"])
        self.assertRegex(run.messages()[-1],
                         rf"^    The run stopped at {re.escape(self.NAME)}: [^\n]+ \(os error "
                         rf"{code}\); 1 summaries were not written$")
        self.assertEqual(read(self.path(self.NAME)), self.OLD)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["in", "log.txt", self.NAME]))

    def test_read_only_summary(self):
        if NATIVE:
            if os.geteuid() != 0:
                os.chmod(self.path(self.NAME), 0o444)
                self.expect_failed_run(self.run_converter(), 13)
                return
            # Root writes anyway: the run goes to another user.
            os.chmod(self.dir, 0o777)
            for name in ("in", os.path.join("in", "a.txt")):
                os.chown(self.path(name), 65534, 65534)
            os.chmod(self.path(self.NAME), 0o444)
            converter = shutil.copy(CONVERTER, tempfile.mkdtemp(prefix="converter-copy-"))
            self.addCleanup(shutil.rmtree, os.path.dirname(converter))
            os.chmod(os.path.dirname(converter), 0o755)
            os.chmod(converter, 0o755)
            start = datetime.datetime.now().replace(microsecond=0)
            proc = subprocess.run([converter], cwd=self.dir, user=65534, group=65534,
                                  extra_groups=[], capture_output=True, timeout=60)
            self.expect_failed_run(Run(proc, start, datetime.datetime.now()), 13)
        elif FILE_ATTRIBUTES:
            mark_read_only(self, self.dir, self.NAME)
            self.expect_failed_run(self.run_converter(), 5)

    @unittest.skipUnless(HOLD_FILE, "needs the Windows helper that holds a file")
    def test_summary_open_in_excel(self):
        # Excel keeps a file it shows open and lets others read it, not write it.
        self.expect_failed_run(self.run_while_held(self.NAME, "30", "read"), 32)


NOT_UTF8 = 'Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }'
DENIED = 'Os { code: 13, kind: PermissionDenied, message: "Permission denied" }'
AS_ROOT = NATIVE and os.geteuid() == 0


class CheckBlockTests(ConverterTest):
    """What a clerk must look at before importing ends the log: files and
    folders passed over, copies read twice, summaries that may be one."""

    def run_as_owner(self, work):
        """Runs natively as the owner of `work`, another user when we are
        root, for whom permissions hold."""
        if not AS_ROOT:
            return self.run_converter(cwd=work)
        os.chmod(self.dir, 0o755)
        converter = shutil.copy(CONVERTER, self.path("converter"))
        os.chmod(converter, 0o755)
        for folder, dirs, files in os.walk(work):
            for name in dirs + files:
                if name != "Filiale2":
                    os.chown(os.path.join(folder, name), 65534, 65534)
        os.chown(work, 65534, 65534)
        start = datetime.datetime.now().replace(microsecond=0)
        proc = subprocess.run([converter], cwd=work, user=65534, group=65534, extra_groups=[],
                              capture_output=True, timeout=60)
        return Run(proc, start, datetime.datetime.now())

    def test_tree_with_everything_to_check(self):
        work = self.path("work")
        head, kept, bom = "123;048274;03/2024", "123;48274;3/2024 ", "\ufeff123;048274;03/2024"
        export = f"{head}\r\n10001;200;1500,00\r\n10002;200;980,50\r\n"
        write(os.path.join(work, "M\u00e4rz.txt"), export)
        write(os.path.join(work, "Sicherung", "M\u00e4rz - Kopie.txt"), export)
        write(os.path.join(work, "Mandant M\u00fcller", "Lohn.txt"),
              f"{head}\r\nM\u00fcller;1\r\n".encode("cp1252"))
        write(os.path.join(work, "Mandant Sch\u00e4fer", "Lohn.txt"), f"{kept}\r\n10003;1\r\n")
        write(os.path.join(work, "bom.txt"), f"{bom}\r\n10004;1\r\n")
        write(os.path.join(work, "leer.txt"), "")
        write(os.path.join(work, "EXPORT.TXT"), export)
        # A colleague's folder, natively only: Wine runs as root here.
        unlistable = NATIVE
        if unlistable:
            write(os.path.join(work, "Filiale2", "Lohn.txt"), export)
            os.chmod(os.path.join(work, "Filiale2"), 0o700 if AS_ROOT else 0)
            self.addCleanup(os.chmod, os.path.join(work, "Filiale2"), 0o700)
        run = self.run_as_owner(work)
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertEqual(read(os.path.join(work, "log.txt")), run.stdout)
        records = run.messages()

        p = lambda *parts: SEP.join((".",) + parts)  # noqa: E731
        blocks = {
            "log": ["Reading file log.txt", EMPTY_WARNING],
            "first": ["Reading file M\u00e4rz.txt", "    Found 2 entries"],
            "copy": ["Reading file M\u00e4rz - Kopie.txt", "    Found 2 entries"],
            "bad": ["Reading file Lohn.txt"] + 2 * ["    Error while reading file, skipping it: "
                                                    + NOT_UTF8],
            "kept": ["Reading file Lohn.txt", "    Found 1 entries"],
            "bom": ["Reading file bom.txt", "    Found 1 entries"],
            "empty": ["Reading file leer.txt", EMPTY_WARNING],
        }
        if unlistable:
            blocks["folder"] = [f"Error while reading directory {p('Filiale2')}, skipping it: "
                                + DENIED]
        end = 3 + sum(len(b) for b in blocks.values())
        self.assertEqual(records[:3], opening(work))
        self.expect_sequence(records[3:end], *blocks.values())
        # The walk's order, as the records show it, decides the order of the rest.
        at = {k: next(i for i in range(3, end) if records[i:i + len(b)] == b)
              for k, b in blocks.items()}
        walk = lambda *keys: sorted(keys, key=at.get)  # noqa: E731
        groups = {"first": (head, 4), "kept": (kept, 1), "bom": (bom, 1)}
        first, copy = walk("first", "copy")
        # The copy's header is the first one's: its group is met with the earlier of the two.
        order = sorted(groups, key=lambda k: at[first] if k == "first" else at[k])
        names = {k: "Zusammenfassung_" + groups[k][0].replace(";", "_").replace("/", "_") + ".txt"
                 for k in groups}
        display = {k: "Beraternummer: {}; Mandantennummer: {}; Abrechnungszeitraum: {}".format(
            *groups[k][0].split(";")) for k in groups}
        file_of = {"first": p("M\u00e4rz.txt"), "copy": p("Sicherung", "M\u00e4rz - Kopie.txt")}
        # In the block a byte-order mark is shown by its number.
        shown = {k: names[k].replace("\ufeff", "<U+FEFF>") for k in names}
        from_ = {"first": file_of[first], "kept": p("Mandant Sch\u00e4fer", "Lohn.txt"),
                 "bom": p("bom.txt")}
        self.assertEqual(records[end:], [
            "Reading files finished; read a total of 7 files",
            "#### Statistics:",
            "Found a total of 6 entries",
            "Found a total of 3 groups",
            *[f"    Group {display[k]}: found a total of {groups[k][1]} entries" for k in order],
            "#### Writing files:",
            *[line for k in order
              for line in (f"Writing to file {names[k]}", f"    Wrote {groups[k][1]} entries")],
            "#### Check before importing:",
            "    Skipped file " + p("Mandant M\u00fcller", "Lohn.txt") + ": " + NOT_UTF8,
            f"    1 other .txt files, not exports: {p('leer.txt')}",
            *([f"    Skipped directory {p('Filiale2')}: {DENIED}"] if unlistable else []),
            f'    Not read, the name does not end in ".txt": {p("EXPORT.TXT")}',
            f"    Same entries, taken twice: {file_of[first]} and {file_of[copy]}",
            *[f"    Summaries that may belong together: {shown[order[0]]} from {from_[order[0]]} "
              f"and {shown[k]} from {from_[k]}" for k in order[1:]],
            f"    Summary name holds a character that cannot be seen: {shown['bom']}",
        ])

    def test_month_tree_of_a_clerk(self):
        """March's folder with last month's archive, old summaries, a copy with
        other line ends, a corrected re-export, look-alike headers, an Excel
        export for Macintosh and names with invisible characters."""
        work = self.path("work")
        head = {k: f"4711;{k};03/2024" for k in ("10080", "10081", "10083")}
        march = [f"{1000 + i:05d};2000;Gehalt;{2100 + i},00;160,00;100;01.03.2024;31.03.2024"
                 for i in range(8)]
        corrected = march[:7] + ["01007;2000;Gehalt;2999,00;160,00;100;01.03.2024;31.03.2024"]
        later = [march[3]] + [f"02{i:03d};1230;\u00dcberstunden;50,00;2,00;100;01.03.2024;"
                              "31.03.2024" for i in range(7)]
        feb = ["01000;2000;Gehalt;2100,00;160,00;100;01.02.2024;29.02.2024", "01001;2000;x"]
        crlf = lambda h, e: "".join(line + "\r\n" for line in [h] + e)  # noqa: E731
        files = {  # path: (header, entries, content)
            ("Archiv", "2024-02", "Lohn_Februar.txt"): ("4711;10080;02/2024", feb, None),
            ("Mandant 10080", "Lohn_03_2024.txt"): (head["10080"], march, None),
            ("Kopie", "Mandant 10080", "Lohn_03_2024 (LF).txt"):
                (head["10080"], march, "\n".join([head["10080"]] + march) + "\n"),
            ("Mandant 10080", "Lohn_03_2024 korrigiert.txt"): (head["10080"], corrected, None),
            ("Mandant 10080", "Nachtrag.txt"): (head["10080"], later, None),
            ("Mandant 10081", "Lohn.txt"): (head["10081"], ["1;a", "2;b", "3;c"], None),
            ("Mandant 10082", "mit BOM.txt"): ("\ufeff4711;10082;03/2024", ["4;d"], None),
            ("Mandant 10082", "ohne BOM.txt"): ("4711;10082;03/2024", ["5;e", "6;f"], None),
            ("Mandant 10083", "Excel Mac.txt"):
                (head["10083"], ["7;g", "8;h"],
                 "\r".join([head["10083"], "7;g", "", "8;h"]) + "\r"),
        }
        rtf = "{\\rtf1\\ansi\\deff0 " + "x" * 300 + "}"
        invalid = {("Notizen", "Brief.txt"): rtf + "\n\\par\n",
                   ("Scan\u202egpj.txt",): ""}
        for parts, (h, entries, content) in files.items():
            write(os.path.join(work, *parts), content if content is not None else crlf(h, entries))
        for parts, content in invalid.items():
            write(os.path.join(work, *parts), content)
        write(os.path.join(work, "Mandant 10081", "Lohn\u00a0April.TXT"), crlf(head["10081"], []))
        old = ["Zusammenfassung_4711_10080_03_2024.txt", "Zusammenfassung_4711_10080_01_2024.txt",
               "Zusammenfassung_4711_10077_02_2024.txt",
               "Zusammenfassung_4711_10081_03_2024 (2).txt"]
        for name in old:
            write(os.path.join(work, name), "4711;1;01/2024\r\nalt\r\n")
        run = self.run_converter(cwd=work)
        self.assertEqual((run.status, run.stderr), (0, b""))
        records = run.messages()

        p = lambda *parts: SEP.join((".",) + parts)  # noqa: E731
        blocks = {parts: [f"Reading file {parts[-1]}", f"    Found {len(files[parts][1])} entries"]
                  for parts in files}
        warning = "    Error while reading file, skipping it: "
        quote = f'Header is invalid "{rtf}"'
        blocks[("Notizen", "Brief.txt")] = ["Reading file Brief.txt", warning + quote]
        blocks[("Scan\u202egpj.txt",)] = ["Reading file Scan\u202egpj.txt", EMPTY_WARNING]
        blocks[("log.txt",)] = ["Reading file log.txt", EMPTY_WARNING]
        end = 3 + sum(len(b) for b in blocks.values())
        self.assertEqual(records[:3], opening(work))
        self.expect_sequence(records[3:end], *blocks.values())
        at = {k: next(i for i in range(3, end) if records[i:i + len(b)] == b)
              for k, b in blocks.items()}
        walk = sorted(files, key=at.get)
        groups = []  # headers in first-seen order
        for parts in walk:
            if files[parts][0] not in groups:
                groups.append(files[parts][0])
        count = {h: sum(len(e) for hh, e, _ in files.values() if hh == h) for h in groups}
        name = {h: "Zusammenfassung_" + h.replace(";", "_").replace("/", "_") + ".txt"
                for h in groups}
        shown = {h: name[h].replace("\ufeff", "<U+FEFF>") for h in groups}
        first_file = {h: p(*next(f for f in walk if files[f][0] == h)) for h in groups}

        # Copies and shared entries among the files of one group, as a clerk would count them.
        copies, shared = [], []
        for j, b in enumerate(walk):
            paired = False
            for a in walk[:j]:
                if files[a][0] != files[b][0]:
                    continue
                ea, eb = files[a][1], files[b][1]
                if ea == eb:
                    if not paired:
                        copies.append(f"    Same entries, taken twice: {p(*a)} and {p(*b)}")
                    paired = True
                    continue
                n = sum((collections.Counter(ea) & collections.Counter(eb)).values())
                if n >= 1:
                    shared.append(f"    {n} of the {len(eb)} entries of {p(*b)} are also in "
                                  f"{p(*a)}, they are taken twice")
        bom, plain = "\ufeff4711;10082;03/2024", "4711;10082;03/2024"
        earlier, later_ = sorted([bom, plain], key=groups.index)
        # In the start folder's order, which Wine gives sorted.
        listing = os.listdir(work) if NATIVE else sorted(os.listdir(work))
        listed = [n for n in listing if n in old[1:]]
        period_of = lambda n: n.split("_")[3]  # noqa: E731
        not_written = []
        for n in listed:
            if period_of(n) == "03":
                not_written.append(f"    Summary not written by this run: {n}")
            else:
                not_written.append(f"    1 summaries of period {period_of(n)}/2024 not written by "
                                   f"this run, the first {n}")
        notes = [p("Notizen", "Brief.txt"), p("Scan<U+202E>gpj.txt")]
        notes.sort(key=lambda n: at[("Notizen", "Brief.txt")] if "Brief" in n
                   else at[("Scan\u202egpj.txt",)])
        self.assertEqual(records[end:], [
            f"Reading files finished; read a total of {len(blocks)} files",
            "#### Statistics:",
            f"Found a total of {sum(count.values())} entries",
            f"Found a total of {len(groups)} groups",
            *["    Group Beraternummer: {}; Mandantennummer: {}; Abrechnungszeitraum: {}: "
              "found a total of {} entries".format(*h.split(";"), count[h]) for h in groups],
            "#### Writing files:",
            *[line for h in groups for line in (
                [f"Writing to file {name[h]}"]
                + (["    File already exists, overwriting it"] if name[h] == old[0] else [])
                + [f"    Wrote {count[h]} entries"])],
            "#### Check before importing:",
            f"    2 other .txt files, not exports: {notes[0]}, {notes[1]}",
            f'    Not read, the name does not end in ".txt": '
            f'{p("Mandant 10081", "Lohn<U+00A0>April.TXT")}',
            *copies,
            *shared,
            f"    Summaries that may belong together: {shown[earlier]} from {first_file[earlier]} "
            f"and {shown[later_]} from {first_file[later_]}",
            f"    Summary name holds a character that cannot be seen: {shown[bom]}",
            "    Summary of period 02/2024 while most are of 03/2024: "
            "Zusammenfassung_4711_10080_02_2024.txt",
            *not_written,
        ])
        # The corrected re-export shares 7 entries with the first export and
        # its copy, the later export 1 with each of the three; the Excel
        # export is read whole.
        self.assertEqual(len(copies), 1)
        self.assertEqual(len(shared), 5)
        self.assertEqual(read(os.path.join(work, name[head["10083"]])),
                         crlf(head["10083"], ["7;g", "8;h"]).encode())

    @unittest.skipUnless(NATIVE, "permissions hold natively only")
    def test_start_folder_that_cannot_be_listed(self):
        work = self.path("work")
        os.mkdir(work)
        # Its owner may create log.txt in it, but not list it.
        os.chmod(work, 0o300)
        self.addCleanup(os.chmod, work, 0o700)
        run = self.run_as_owner(work)
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertEqual(run.messages(), [
            *opening(work),
            f"Error while reading directory ., skipping it: {DENIED}",
            "Reading files finished; read a total of 0 files", "#### Statistics:",
            "Found a total of 0 entries", "Found a total of 0 groups", "#### Writing files:",
            "    No files written, no entries found",
            "#### Check before importing:",
            f"    Skipped directory .: {DENIED}",
        ])


@unittest.skipUnless(NATIVE, "POSIX-only fault (runs natively only)")
class PosixFaultTests(ConverterTest):
    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the converter as another user")
    def test_working_directory_that_cannot_be_examined(self):
        locked = self.path("locked")
        write(os.path.join(locked, "a.txt"), "1;2;3/45\ne\n")
        os.chmod(locked, 0o700)
        # A copy the other user can reach, wherever the build lies.
        os.chmod(self.dir, 0o755)
        converter = shutil.copy(CONVERTER, self.path("converter"))
        os.chmod(converter, 0o755)
        # The process enters the folder as root, then runs as nobody.
        proc = subprocess.run([converter], cwd=locked, user=65534, group=65534, extra_groups=[],
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"")
        self.assertEqual(proc.stderr,
                         b"Error: Log cannot be written, e.g. because the configured output "
                         b"directory is not accessible\n\nCaused by:\n"
                         b"    Permission denied (os error 13)\n")
        self.assertEqual(sorted(os.listdir(locked)), ["a.txt"])

    @unittest.skipIf(os.environ.get("CONVERTER_SANITIZED"), "sanitizers need the address space")
    def test_memory_exhaustion_ends_the_run_at_once(self):
        write(self.path("big.txt"), b"1;2;3/45\n" + b"e\n" * (60 << 20))

        def small_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (100 << 20, 100 << 20))

        run = self.run_converter(preexec=small_address_space)
        self.assertNotIn(run.status, (0, 1, 101))
        self.assertEqual(run.stderr, b"memory allocation failed\n")
        self.assertFalse(os.path.exists(self.path("Zusammenfassung_1_2_3_45.txt")))

    def test_flush_thread_that_cannot_start(self):
        # Threads get stacks of the size of this limit, more than the address space holds.
        def huge_stacks():
            resource.setrlimit(resource.RLIMIT_STACK, (1 << 50, resource.RLIM_INFINITY))

        run = self.run_converter(preexec=huge_stacks)
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.stderr,
                         b"Error: Log cannot be written, e.g. because the configured output "
                         b"directory is not accessible\n\nCaused by:\n"
                         b"    Resource temporarily unavailable (os error 11)\n")
        self.assertEqual(os.listdir(self.dir), [])

    def test_standard_output_full(self):
        write(self.path("a.txt"), "1;2;3/45\ne\n")
        with open("/dev/full", "wb") as full:
            run = self.run_converter(stdout=full)
        self.assertEqual(run.status, 0)
        diagnostics = run.stderr.decode().split("\n")[:-1]
        self.assertEqual(len(diagnostics) % 4, 0)
        # Without a console line no record reaches log.txt, so the walk meets no log file.
        self.assertEqual(len(diagnostics) // 4, 13)
        self.assertEqual(diagnostics[:4], [
            '[korvo-log][ERRCODE::Write] writing failed, caused by Os { code: 28, kind: '
            'StorageFull, message: "No space left on device" }',
            GUIDE_REFERENCE,
            '[korvo-log][ERRCODE::Write] writing log line failed, caused by Os { code: 28, '
            'kind: StorageFull, message: "No space left on device" }',
            GUIDE_REFERENCE,
        ])
        self.assertFalse(os.path.exists(self.path("log.txt")))
        self.assertEqual(read(self.path("Zusammenfassung_1_2_3_45.txt")), b"1;2;3/45\r\ne\r\n")

    def test_standard_output_closed(self):
        write(self.path("a.txt"), "1;2;3/45\ne\n")
        run = self.run_converter(stdout=None, preexec=lambda: os.close(1))
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, b"")
        log = read(self.path("log.txt"))
        messages = run.messages(log)
        self.assertEqual(messages[0], BANNER)
        self.assertEqual(messages[-1], "    Wrote 1 entries")
        self.assertEqual(len(messages), 15)

    def test_standard_output_and_error_full(self):
        write(self.path("a.txt"), "1;2;3/45\ne\n")
        with open("/dev/full", "wb") as full:
            run = self.run_converter(stdout=full, stderr=full)
        self.assertEqual(run.status, 101)

    def test_broken_pipe_still_writes_every_summary(self):
        for i in range(50):
            write(self.path(f"d{i}", "a.txt"), f"{i};2;3/45\ne\n")
        proc = subprocess.run(f"{shlex.quote(CONVERTER)} | head -n 3", shell=True, cwd=self.dir,
                              capture_output=True, timeout=60)
        self.assertEqual(len(proc.stdout.split(b"\n")), 4)
        self.assertEqual(len([n for n in os.listdir(self.dir) if n.startswith("Zusammen")]), 50)

    def test_fifo_does_not_hang_the_run(self):
        os.mkfifo(self.path("a.txt"))
        write(self.path("b.txt"), "1;2;3/45\ne\n")
        run = self.run_converter(timeout=20)
        self.assertEqual(run.status, 0)
        self.assertNotIn("Reading file a.txt", run.messages())
        self.assertIn("Reading files finished; read a total of 2 files", run.messages())

    def test_deep_tree_under_a_low_descriptor_limit(self):
        # Built relative to each new folder: full paths would cost quadratic time.
        fd = os.open(self.dir, os.O_RDONLY)
        for depth in range(2000):
            os.mkdir("d", dir_fd=fd)
            inner = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
            if depth % 100 == 99:
                f = os.open(f"f{depth}.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                os.write(f, f"1;2;3/45\nentry {depth}\n".encode())
                os.close(f)
        os.close(fd)

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

        run = self.run_converter(preexec=low_limit)
        self.assertEqual(run.status, 0)
        self.assertIn("Reading files finished; read a total of 21 files", run.messages())
        summary = read(self.path("Zusammenfassung_1_2_3_45.txt")).split(b"\r\n")
        self.assertEqual(sorted(summary[1:-1]),
                         sorted(f"entry {d}".encode() for d in range(99, 2000, 100)))

    def test_paths_three_times_longer_than_the_system_takes(self):
        # A chain of folders with 200-byte names; export files on several levels,
        # three in each so that some are listed after the next folder. Every
        # file is a group of its own. The second tree has, beside the files, a
        # FIFO, a link to a file and a link up the chain, all to be passed over.
        limit = os.pathconf(self.dir, "PC_PATH_MAX")
        levels = 3 * limit // 201 + 2
        for extras in (False, True):
            with self.subTest(extras=extras):
                work = self.path(f"extras{int(extras)}")
                os.mkdir(work)
                files = {}
                fd = os.open(work, os.O_RDONLY)
                for depth in range(levels):
                    name = f"{depth:03d}" + "x" * 197
                    os.mkdir(name, dir_fd=fd)
                    inner = os.open(name, os.O_RDONLY, dir_fd=fd)
                    os.close(fd)
                    fd = inner
                    if depth % 9 != 8 and depth != levels - 1:
                        continue
                    for k in range(3):
                        files[f"e{depth}_{k}.txt"] = (str(depth), str(k), f"entry {depth} {k}")
                        f = os.open(f"e{depth}_{k}.txt", os.O_WRONLY | os.O_CREAT, 0o644,
                                    dir_fd=fd)
                        os.write(f, f"{depth};{k};3/45\nentry {depth} {k}\n".encode())
                        os.close(f)
                    if extras:
                        os.mkfifo(f"fifo{depth}.txt", dir_fd=fd)
                        os.symlink(f"e{depth}_0.txt", f"link{depth}.txt", dir_fd=fd)
                        os.symlink("..", f"up{depth}", dir_fd=fd)
                os.close(fd)

                def low_limit():
                    resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

                run = self.run_converter(preexec=low_limit, cwd=work, timeout=60)
                self.assertEqual((run.status, run.stderr), (0, b""))
                records = run.messages()
                read_names = [r[len("Reading file "):] for r in records
                              if r.startswith("Reading file ")]
                self.assertEqual(read_names, ["log.txt", *walk_order(work)])
                self.assertEqual(sorted(read_names[1:]), sorted(files))
                self.assertIn(f"Reading files finished; read a total of {len(files) + 1} files",
                              records)
                for depth, k, entry in files.values():
                    summary = os.path.join(work, f"Zusammenfassung_{depth}_{k}_3_45.txt")
                    self.assertEqual(read(summary), f"{depth};{k};3/45\r\n{entry}\r\n".encode())


def walk_order(root):
    """Export-file names below the folders of `root`, depth first in the system's
    listing order, through folder handles at any depth; links are not entered."""
    def walk(fd):
        with os.scandir(fd) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    inner = os.open(entry.name, os.O_RDONLY, dir_fd=fd)
                    try:
                        yield from walk(inner)
                    finally:
                        os.close(inner)
                elif (entry.is_file(follow_symlinks=False) and entry.name.endswith(".txt")
                      and not entry.name.startswith("Zusammenfassung")):
                    yield entry.name

    fd = os.open(root, os.O_RDONLY)
    try:
        return [name for name in walk(fd) if name != "log.txt"]
    finally:
        os.close(fd)


if __name__ == "__main__":
    unittest.main(verbosity=2)

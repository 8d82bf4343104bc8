#!/usr/bin/env python3
"""The user guide checked against the program: every record and report text
that docs/Anleitung.html quotes is looked for in a run of the case it names.

The guide marks a quote as <code class="record" data-case="NAME"> (found
within one line) or <pre class="record" data-case="NAME"> (its lines found one
after the other; a line that is only "…" stands for any lines). A quote is
looked for in log.txt, or with data-where="konsole" on standard error, with
data-where="ausgabe" on standard output. In a quote "…" stands for any text,
a time stamp for any time, <span class="meldung"> for the system's own
message, which Windows gives in its language, and <span class="ort"> for a
folder of the clerk's computer. Paths are quoted as Windows
shows them (.\Filiale2); natively each backslash is looked for as a slash. A quote inside an element with data-exit="N" must come from a
run that ended with status N. Each case is run once, natively or under Wine as
its entry in CASES says; the guide is for Windows, so quotes of Windows error
codes are checked under Wine only.
"""
import html.parser
import os
import re
import resource
import shutil
import subprocess
import tempfile
import unittest

from test_e2e import (CONVERTER, EMULATOR, FILE_ATTRIBUTES, HOLD_FILE, NATIVE, ConverterTest, Run,
                      mark_read_only, read, shown_folder, write)
from test_start_folder import PrefixCopy

GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                     "Anleitung.html")
STAMP = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"
SYSTEM_MESSAGE = "\x00"
HEADER = "123;048274;11/2023"
SUMMARY = "Zusammenfassung_123_048274_11_2023.txt"


class Quote:
    def __init__(self, tag, case, where, exit_status):
        self.tag, self.case, self.where, self.exit = tag, case, where, exit_status
        self.text = ""

    def line_pattern(self, line):
        parts = []
        for piece in re.split(f"(…|{SYSTEM_MESSAGE}|{STAMP})", line):
            if piece in ("…", SYSTEM_MESSAGE):
                parts.append("[^\n]*?")
            elif re.fullmatch(STAMP, piece):
                parts.append(STAMP)
            else:
                parts.append(re.escape(piece))
        return "".join(parts)

    def pattern(self):
        text = self.text.replace("\\", "/") if NATIVE else self.text
        if self.tag == "code":
            return self.line_pattern(re.sub(r"\s*\n\s*", " ", text))
        lines = text.strip("\n").split("\n")
        return "^" + "".join("(?:[^\n]*\n)*?" if line.strip() == "…"
                             else self.line_pattern(line) + "\n" for line in lines)


class GuideQuotes(html.parser.HTMLParser):
    """The marked quotes of the guide, in order."""

    VOID = {"meta", "br", "hr", "img", "link", "input", "wbr"}

    def __init__(self):
        super().__init__()
        self.quotes = []
        self.open = []  # (tag, attributes) of the elements around the current point
        self.quote = None
        self.in_message = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in ("code", "pre") and "record" in attrs.get("class", "").split():
            exits = [a["data-exit"] for _, a in self.open if "data-exit" in a]
            self.quote = Quote(tag, attrs.get("data-case"), attrs.get("data-where", "log"),
                               int(exits[-1]) if exits else None)
            self.quotes.append(self.quote)
        elif tag == "span" and attrs.get("class") in ("meldung", "ort") and self.quote:
            self.in_message = True
            self.quote.text += SYSTEM_MESSAGE
        if tag not in self.VOID:
            self.open.append((tag, attrs))

    def handle_endtag(self, tag):
        while self.open:
            if self.open.pop()[0] == tag:
                break
        if tag == "span":
            self.in_message = False
        elif self.quote and tag == self.quote.tag:
            self.quote = None

    def handle_data(self, data):
        if self.quote and not self.in_message:
            self.quote.text += data


def guide_quotes():
    parser = GuideQuotes()
    with open(GUIDE, encoding="utf-8") as f:
        parser.feed(f.read())
    parser.close()
    return parser.quotes


class GuideTest(ConverterTest):
    # Where each case can be shown: "both", "wine" (Windows-only behaviour,
    # under Wine with its helpers), "native" (POSIX limits and devices), or
    # None when neither can show it; and the exit status of its run.
    CASES = {
        "beispiel": ("both", 0),
        "leerer_ordner": ("both", 0),
        "protokoll_spaet": ("both", 0),
        "ansi": ("both", 0),
        "bom": ("both", 0),
        "gleicher_name": ("both", 0),
        "ordner": ("both", 1),
        "excel": ("wine", 1),
        "schreibgeschuetzt": ("wine", 1),
        "gesperrt": ("wine", 0),
        "pipe": ("wine", 0),
        # Wine 8 shows a Linux link as the file it points to.
        "verknuepfung": (None, 0),
        "intern": ("both", 101),
        "speicher": ("native", 134),
        "kein_protokoll": ("native", 1),
        # No user may write in the folder: as another user natively.
        "ohne_schreibrecht": ("native", 1),
        # log.txt that this user may read, not write: natively as another
        # user (Wine as root writes a file marked read-only).
        "protokoll_schreibgeschuetzt": ("native", 0),
        # The closing check block; Wine lists sorted, as NTFS does, which
        # fixes the order the block names copies and related summaries in.
        "pruefblock": ("wine", 0),
        # A folder no user may list: as another user natively.
        "ordner_unlesbar": ("native", 0),
        # A killed run's temporary file this user may not open: natively.
        "uebrig": ("native", 0),
        # Another user's file at a summary's name, wider than the exports.
        "fremde_datei": ("native", 0),
        # A folder that takes no new file, with this user's own summary.
        "direkt": ("native", 0),
        "argument": ("both", 1),
        # Windows' temporary folder; natively its folders are the root and home.
        "falscher_ordner": ("wine", 1),
        # The root of a drive D: of its own, in a copy of the Wine prefix.
        "ganzer_ordner": ("wine", 0),
        # Under Wine the program never has a console of its own; the unit
        # test of the platform layer shows when it waits.
        "warten": (None, 1),
    }
    # The folder a case runs in, below its own.
    FOLDERS = {"beispiel": ("Lohn", "2024-03")}

    def test_every_quote_is_found_in_a_run_of_its_case(self):
        quotes = guide_quotes()
        self.assertTrue(quotes)
        by_case = {}
        for quote in quotes:
            by_case.setdefault(quote.case, []).append(quote)
        self.assertEqual(sorted(by_case, key=str), sorted(self.CASES))
        for case, (where, status) in self.CASES.items():
            with self.subTest(case):
                if where is None or where == ("wine" if NATIVE else "native"):
                    self.skipTest(f"{case}: not shown here")
                folder = self.path(case, *self.FOLDERS.get(case, ()))
                os.makedirs(folder)
                run = getattr(self, f"case_{case}")(folder)
                self.assertEqual(run.status, status, run.stderr)
                log = read(os.path.join(folder, "log.txt")).decode(errors="replace") \
                    if os.path.isfile(os.path.join(folder, "log.txt")) else ""
                stderr = run.stderr.decode(errors="replace")
                streams = {"konsole": stderr, "ausgabe": run.stdout.decode(errors="replace")}
                for quote in by_case[case]:
                    text = streams.get(quote.where, log)
                    found = re.search(quote.pattern(), text, re.M)
                    shown = "\n".join(line[:200] for line in text.splitlines()[-30:])
                    self.assertIsNotNone(found, f"the guide quotes {quote.text!r}; the run "
                                                f"gave (lines cut at 200):\n{shown}")
                    if quote.exit is not None:
                        self.assertEqual(status, quote.exit, quote.text)

    def listed_in_order(self, folder, fixed, stem, make, fixed_first=True):
        """Makes (with `make`) a name from `stem` that the walk meets after the
        file `fixed` (or before it). Natively the walk takes the folder's own
        order, which the test reads: names are tried in turn, and `fixed` is
        made anew once for each, for file systems that list in the order of
        creation. Wine lists sorted, so there the first name is taken."""
        for i in range(1, 400):
            path = os.path.join(folder, stem % i)
            make(path)
            for attempt in range(2):
                listed = os.listdir(folder)
                if not NATIVE or (listed.index(fixed) < listed.index(stem % i)) == fixed_first:
                    return path
                if attempt == 0:
                    kept = read(os.path.join(folder, fixed))
                    os.remove(os.path.join(folder, fixed))
                    write(os.path.join(folder, fixed), kept)
            os.rmdir(path) if os.path.isdir(path) else os.remove(path)
        self.fail(f"no name from {stem!r} is listed as needed beside {fixed}")

    def case_beispiel(self, folder):
        write(os.path.join(folder, "log.txt"), "")
        lohn = self.listed_in_order(folder, "log.txt", "Lohn%d", os.mkdir)
        write(os.path.join(lohn, "März.txt"),
              f"{HEADER}\r\n10001;200;1500,00\r\n\r\n10002;200;980,50\r\n")
        return self.run_converter(cwd=folder)

    def case_leerer_ordner(self, folder):
        return self.run_converter(cwd=folder)

    def case_protokoll_spaet(self, folder):
        # A record longer than the log's buffer sends it to the file before
        # the walk reaches log.txt, which keeps its place when it is cut.
        write(os.path.join(folder, "log.txt"), "an older log\n")
        first = self.listed_in_order(folder, "log.txt", "a%d.txt", lambda path: write(path, ""),
                                     fixed_first=False)
        write(first, "x" * 10000 + "\n")
        return self.run_converter(cwd=folder)

    def case_ansi(self, folder):
        write(os.path.join(folder, "März.txt"), f"{HEADER}\nM\xe4rz;1\n".encode("cp1252"))
        return self.run_converter(cwd=folder)

    def case_bom(self, folder):
        write(os.path.join(folder, "a.txt"), f"\ufeff{HEADER}\n10001;200;1500,00\n")
        self.listed_in_order(folder, "a.txt", "b%d.txt",
                             lambda path: write(path, f"{HEADER}\n10002;200;980,50\n"))
        return self.run_converter(cwd=folder)

    def case_gleicher_name(self, folder):
        write(os.path.join(folder, "a.txt"), "12/3;048274;11/2023\ne\n")
        write(os.path.join(folder, "b.txt"), "12:3;048274;11/2023\ne\n")
        return self.run_converter(cwd=folder)

    def case_ordner(self, folder):
        write(os.path.join(folder, "Lohn", "a.txt"), f"{HEADER}\ne\n")
        os.mkdir(os.path.join(folder, SUMMARY))
        return self.run_converter(cwd=folder)

    def held(self, folder, name, *mode):
        """Runs the converter while the Windows helper holds `name` open."""
        holder = subprocess.Popen(EMULATOR + [HOLD_FILE, name, "30", *mode], cwd=folder,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertTrue(holder.stdout.readline().startswith(b"holding"))
            return self.run_converter(cwd=folder)
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
            holder.stdout.close()

    @unittest.skipUnless(HOLD_FILE, "needs the Windows helper that holds a file")
    def case_excel(self, folder):
        write(os.path.join(folder, "Lohn", "a.txt"), f"{HEADER}\nnew\n")
        write(os.path.join(folder, SUMMARY), f"{HEADER}\r\nold\r\n")
        run = self.held(folder, SUMMARY, "read")
        self.assertEqual(read(os.path.join(folder, SUMMARY)), f"{HEADER}\r\nold\r\n".encode())
        return run

    @unittest.skipUnless(FILE_ATTRIBUTES, "needs the Windows helper for file attributes")
    def case_schreibgeschuetzt(self, folder):
        write(os.path.join(folder, "Lohn", "a.txt"), f"{HEADER}\nnew\n")
        write(os.path.join(folder, SUMMARY), f"{HEADER}\r\nold\r\n")
        mark_read_only(self, folder, SUMMARY)
        return self.run_converter(cwd=folder)

    @unittest.skipUnless(HOLD_FILE, "needs the Windows helper that holds a file")
    def case_gesperrt(self, folder):
        write(os.path.join(folder, "März.txt"), f"{HEADER}\ne\n")
        return self.held(folder, "März.txt")

    def case_pipe(self, folder):
        # Wine lists a FIFO as a file, as Windows may find a pipe where the
        # listing showed a file.
        os.mkfifo(os.path.join(folder, "März.txt"))
        return self.run_converter(cwd=folder, timeout=60)

    def case_intern(self, folder):
        # Standard output goes away (the reader stops) and standard error is
        # full: the logging cannot report its failure.
        for i in range(100):
            write(os.path.join(folder, f"{i}.txt"), "x" * 1000 + "\n")
        with open("/dev/full", "wb") as full:
            proc = subprocess.Popen([*EMULATOR, CONVERTER], cwd=folder,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=full)
            proc.stdout.readline()
            proc.stdout.close()
            proc.wait(timeout=60)
        return Run(subprocess.CompletedProcess([], proc.returncode, b"", b""), None, None)

    @unittest.skipIf(os.environ.get("CONVERTER_SANITIZED"), "sanitizers need the address space")
    def case_speicher(self, folder):
        write(os.path.join(folder, "big.txt"), b"1;2;3/45\n" + b"e\n" * (60 << 20))

        def small_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (100 << 20, 100 << 20))

        return self.run_converter(cwd=folder, preexec=small_address_space)

    def as_another_user(self, folder):
        """Runs a copy of the converter in `folder` as nobody, who owns nothing here."""
        os.chmod(self.dir, 0o755)
        converter = shutil.copy(CONVERTER, self.path("converter"))
        os.chmod(converter, 0o755)
        proc = subprocess.run([converter], cwd=folder, user=65534, group=65534, extra_groups=[],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return Run(proc, None, None)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the converter as another user")
    def case_ohne_schreibrecht(self, folder):
        write(os.path.join(folder, "Lohn", "a.txt"), f"{HEADER}\ne\n")
        run = self.as_another_user(folder)
        self.assertFalse(os.path.exists(os.path.join(folder, "log.txt")))
        return run

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the converter as another user")
    def case_protokoll_schreibgeschuetzt(self, folder):
        old = ("2024-03-01 09:12:44 Starting korvo DATEV Lohn&Gehalt converter (version 0.3.0)\n"
               "2024-03-01 09:12:44 #### Reading files:\n")
        write(os.path.join(folder, "log.txt"), old)
        write(os.path.join(folder, "März.txt"), f"{HEADER}\ne\n")
        os.chown(folder, 65534, 65534)
        run = self.as_another_user(folder)
        self.assertEqual(read(os.path.join(folder, "log.txt")), old.encode())
        # One diagnostic for every line of the log.
        self.assertEqual(run.stderr.count(b"[ERRCODE::Write] writing failed"),
                         run.stdout.count(b"\n"))
        return run

    def case_pruefblock(self, folder):
        # Wine lists sorted, so the walk meets Kopie before Mandant Schäfer.
        write(os.path.join(folder, "Mandant Müller", "Lohn.txt"),
              "123;048274;03/2024\nM\xe4rz;1\n".encode("cp1252"))
        write(os.path.join(folder, "EXPORT.TXT"), "123;048274;03/2024\ne2\n")
        client, weiss = os.path.join(folder, "Mandant Schäfer"), os.path.join(folder, "Mandant Weiß")
        # A copy with other line ends and a blank line, and a re-export sharing 2 of 3 entries.
        write(os.path.join(client, "März.txt"), "123;048274;03/2024\r\ne1\r\ne3\r\n")
        write(os.path.join(folder, "Kopie", "März.txt"), "123;048274;03/2024\ne1\n\ne3\n")
        write(os.path.join(client, "Nachtrag.txt"), "123;48274;3/2024\ne4\n")
        write(os.path.join(weiss, "Lohn neu.txt"), "123;051190;03/2024\na\nb\nc\n")
        write(os.path.join(weiss, "Lohn.txt"), "123;051190;03/2024\na\nb\nx\n")
        write(os.path.join(folder, "Archiv", "2024-02", "Lohn.txt"), "123;051190;02/2024\nf\n")
        write(os.path.join(folder, "Zusammenfassung_123_048274_02_2024.txt"), "1;2;02/2024\r\n")
        return self.run_converter(cwd=folder)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the converter as another user")
    def case_ordner_unlesbar(self, folder):
        write(os.path.join(folder, "Filiale2", "a.txt"), f"{HEADER}\ne\n")
        os.chmod(os.path.join(folder, "Filiale2"), 0o700)
        write(os.path.join(folder, "März.txt"), f"{HEADER}\ne\n")
        os.chown(folder, 65534, 65534)
        return self.as_another_user(folder)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the converter as another user")
    def case_uebrig(self, folder):
        write(os.path.join(folder, "März.txt"), f"{HEADER}\ne\n")
        # Someone else's summary, which nobody writes in place, and that
        # one's temporary file, which nobody may open nor, in a shared
        # folder where each may remove only their own files, remove.
        write(os.path.join(folder, SUMMARY), f"{HEADER}\r\nold\r\n")
        os.chmod(os.path.join(folder, SUMMARY), 0o666)
        write(os.path.join(folder, SUMMARY + ".tmp"), "")
        os.chmod(os.path.join(folder, SUMMARY + ".tmp"), 0o600)
        os.chmod(folder, 0o1777)
        return self.as_another_user(folder)

    def case_fremde_datei(self, folder):
        write(os.path.join(folder, "März.txt"), f"{HEADER}\ne\n")
        os.chmod(os.path.join(folder, "März.txt"), 0o640)
        write(os.path.join(folder, SUMMARY), "")
        os.chown(os.path.join(folder, SUMMARY), 65534, 65534)
        os.chmod(os.path.join(folder, SUMMARY), 0o666)
        return self.run_converter(cwd=folder)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the converter as another user")
    def case_direkt(self, folder):
        write(os.path.join(folder, "März.txt"), f"{HEADER}\ne\n")
        for name in (SUMMARY, "log.txt"):
            write(os.path.join(folder, name), "")
            os.chown(os.path.join(folder, name), 65534, 65534)
        os.chown(folder, 65534, 65534)
        os.chmod(folder, 0o555)
        return self.as_another_user(folder)

    def case_argument(self, folder):
        month = os.path.join(folder, "2024-03")
        write(os.path.join(month, "a.txt"), f"{HEADER}\ne\n")
        return self.run_converter([shown_folder(month)], cwd=folder)

    def case_falscher_ordner(self, folder):
        # Where Explorer runs a program opened inside a zip.
        temp = subprocess.run(EMULATOR + ["cmd", "/c", "echo", "%TEMP%"], capture_output=True,
                              timeout=300).stdout.decode().strip()
        prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
        drive, rest = temp.split(":", 1)
        self.assertEqual(drive.upper(), "C")
        temp = os.path.join(prefix, "drive_c", *[p for p in rest.split("\\") if p])
        zip_folder = tempfile.mkdtemp(prefix="Temp1_datev_lohn_gehalt.zip-", dir=temp)
        self.addCleanup(shutil.rmtree, zip_folder)
        return self.run_converter(cwd=zip_folder)

    def case_ganzer_ordner(self, folder):
        copy = PrefixCopy()
        self.addCleanup(copy.close)
        copy.add_drive("D", folder)
        write(os.path.join(folder, "Lohn", "a.txt"), f"{HEADER}\ne\n")
        return self.run_converter(cwd=folder, env=copy.env)

    def case_kein_protokoll(self, folder):
        # The logging's thread cannot start: its stack would not fit.
        def huge_stacks():
            resource.setrlimit(resource.RLIMIT_STACK, (1 << 50, resource.RLIM_INFINITY))

        return self.run_converter(cwd=folder, preexec=huge_stacks)


if __name__ == "__main__":
    unittest.main(verbosity=2)

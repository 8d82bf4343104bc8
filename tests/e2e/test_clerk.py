#!/usr/bin/env python3
"""End-to-end: a clerk's March folder with every wrong import the check
block must name one by one, and what it sums up; a failed run's block; a
clean month without a block. Whole logs compared without times."""
import os
import unittest

from test_e2e import (EMPTY_WARNING, NATIVE, SEP, ConverterTest, opening, read, write)

NOT_UTF8 = 'Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }'
WARNING = "    Error while reading file, skipping it: "


def crlf(header, entries):
    return "".join(line + "\r\n" for line in [header] + entries)


def p(*parts):
    return SEP.join((".",) + parts)


def name_of(header):
    return "Zusammenfassung_" + header.replace(";", "_").replace("/", "_") + ".txt"


def entries(first, count, wage="2000", value="2100,00"):
    return [f"{first + i:05d};{wage};{value};01.03.2024;31.03.2024" for i in range(count)]


class ClerkTests(ConverterTest):
    def reading_order(self, records, blocks):
        """Where each file's records stand; the walk's order, which the system decides."""
        end = 3 + sum(len(b) for b in blocks.values())
        self.expect_sequence(records[3:end], *blocks.values())
        return end, {k: next(i for i in range(3, end) if records[i:i + len(b)] == b)
                     for k, b in blocks.items()}

    def test_march_with_every_wrong_import(self):
        work = self.path("work")
        head = {k: f"29143;{k};03/2024" for k in ("10100", "10101", "10104")}
        bom = "\ufeff29143;10102;03/2024"
        first = entries(100, 5)
        reexport = entries(100, 5, value="2250,00")  # same employees and wage types
        lohn = entries(200, 5)
        nachtrag = lohn[1:3] + entries(300, 3, wage="1230")
        exports = {  # read: path -> (header, entries)
            ("Mandant 10100", "Lohn_03_2024.txt"): (head["10100"], first),
            ("Mandant 10100", "Lohn_03_2024 neu.txt"): (head["10100"], reexport),
            ("Mandant 10101", "Lohn.txt"): (head["10101"], lohn),
            ("Mandant 10101", "Nachtrag.txt"): (head["10101"], nachtrag),
            ("Mandant 10102", "Lohn.txt"): (bom, ["00400;2000;1,00"]),
        }
        for parts, (h, e) in exports.items():
            write(os.path.join(work, *parts), crlf(h, e))
        # Exports not read: a .csv, and a cash register's "Zusammenfassung ...".
        write(os.path.join(work, "Mandant 10103", "Lohn.csv"), crlf("29143;10103;03/2024", ["1"]))
        write(os.path.join(work, "Kasse", "Zusammenfassung Trinkgeld 03-2024.txt"),
              crlf(head["10104"], ["00500;3000;20,00"]))
        # Wrongly saved exports, each named: ANSI, UTF-16, tab-separated, a field short.
        wrong = {
            ("Mandant 10105", "Lohn ANSI.txt"):
                ("29143;10105;03/2024\r\nM\u00fcller;1\r\n".encode("cp1252"), NOT_UTF8),
            ("Mandant 10106", "Lohn Unicode.txt"):
                ("29143\t10106\t03/2024\r\n".encode("utf-16"), NOT_UTF8),
            ("Mandant 10107", "Lohn Tab.txt"):
                (b"29143\t10107\t03/2024\r\n1\t2\r\n", 'Header is invalid "29143<U+0009>10107'
                                                     '<U+0009>03/2024"'),
            ("Mandant 10108", "Lohn.txt"):
                (b"29143;207;Mrz 24\r\n1;2\r\n", 'Header is invalid "29143;207;Mrz 24"'),
        }
        for parts, (content, _) in wrong.items():
            write(os.path.join(work, *parts), content)
        # Notes, a template, an empty new document, last month's log: no exports.
        notes = {
            ("Neues Textdokument.txt",): "",
            ("Notizen.txt",): "Frau Meier anrufen wegen der Stunden im M\u00e4rz\r\n",
            ("Vorlagen", "Vorlage_Stundenzettel.txt"): "Name;Datum;Stunden;Unterschrift\r\n",
            ("Archiv", "log.txt"): "2024-02-29 09:00:00 Starting korvo DATEV Lohn&Gehalt "
                                   "converter (version 0.3.0)\n",
        }
        for parts, content in notes.items():
            write(os.path.join(work, *parts), content)
        old = [f"Zusammenfassung_29143_{11000 + i}_02_2024.txt" for i in range(40)]
        for name in old:
            write(os.path.join(work, name), "29143;1;02/2024\r\nalt\r\n")

        run = self.run_converter(cwd=work)
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertEqual(read(os.path.join(work, "log.txt")), run.stdout)
        records = run.messages()
        self.assertEqual(records[:3], opening(work))
        blocks = {k: [f"Reading file {k[-1]}", f"    Found {len(e)} entries"]
                  for k, (_, e) in exports.items()}
        for k, (_, why) in wrong.items():
            # Not UTF-8 is also the reader's own warning.
            blocks[k] = [f"Reading file {k[-1]}"] + (2 if why == NOT_UTF8 else 1) * [
                WARNING + why.replace("<U+0009>", "\t")]
        for k, content in notes.items():
            why = EMPTY_WARNING if not content else (
                WARNING + f'Header is invalid "{content.splitlines()[0]}"')
            blocks[k] = [f"Reading file {k[-1]}", why]
        blocks[("log.txt",)] = ["Reading file log.txt", EMPTY_WARNING]
        end, at = self.reading_order(records, blocks)
        walk = lambda *keys: sorted(keys, key=at.get)  # noqa: E731
        groups = sorted([head["10100"], head["10101"], bom],
                        key=lambda h: min(at[k] for k in exports if exports[k][0] == h))
        count = {h: sum(len(e) for hh, e in exports.values() if hh == h) for h in groups}
        shown_bom = name_of(bom).replace("\ufeff", "<U+FEFF>")
        a, b = walk(("Mandant 10100", "Lohn_03_2024.txt"), ("Mandant 10100", "Lohn_03_2024 neu.txt"))
        c, d = walk(("Mandant 10101", "Lohn.txt"), ("Mandant 10101", "Nachtrag.txt"))
        listing = os.listdir(work) if NATIVE else sorted(os.listdir(work))
        first_old = next(n for n in listing if n in old)
        summed = walk(*notes)
        self.assertEqual(records[end:], [
            f"Reading files finished; read a total of {len(blocks)} files",
            "#### Statistics:",
            f"Found a total of {sum(count.values())} entries",
            f"Found a total of {len(groups)} groups",
            *["    Group Beraternummer: {}; Mandantennummer: {}; Abrechnungszeitraum: {}: "
              "found a total of {} entries".format(*h.split(";"), count[h]) for h in groups],
            "#### Writing files:",
            *[line for h in groups
              for line in (f"Writing to file {name_of(h)}", f"    Wrote {count[h]} entries")],
            "#### Check before importing:",
            *[f"    Skipped file {p(*k)}: {wrong[k][1]}" for k in walk(*wrong)],
            f"    4 other .txt files, not exports: {p(*summed[0])}, {p(*summed[1])}, "
            f"{p(*summed[2])}, \u2026",
            f'    Not read, the name does not end in ".txt": {p("Mandant 10103", "Lohn.csv")}',
            '    Not read, the name begins with "Zusammenfassung": '
            f'{p("Kasse", "Zusammenfassung Trinkgeld 03-2024.txt")}',
            f"    2 of the 5 entries of {p(*d)} are also in {p(*c)}, they are taken twice",
            f"    5 of the 5 entries of {p(*b)} repeat the first two fields of entries of "
            f"{p(*a)} with other values: a re-export?",
            f"    Summary name holds a character that cannot be seen: {shown_bom}",
            f"    40 summaries of period 02/2024 not written by this run, the first {first_old}",
        ])

    def test_failed_run_names_what_it_did_not_reach(self):
        work = self.path("work")
        head = {k: f"29143;{k};03/2024" for k in ("10200", "10201", "10202")}
        head["feb"] = "29143;10203;02/2024"
        for k in ("10200", "10201", "10202", "feb"):
            write(os.path.join(work, f"Mandant {k}", f"Lohn {k}.txt"), crlf(head[k], entries(1, 3)))
        write(os.path.join(work, "Mandant 10201", "Kopie", "Lohn - Kopie.txt"),
              crlf(head["10201"], entries(1, 3)))
        old = ["Zusammenfassung_29143_10299_03_2024.txt", name_of(head["10202"])]
        for name in old:
            write(os.path.join(work, name), "alt\r\n")
        # A first run tells the order of the groups; the second finds the
        # first group's summary name taken by a folder.
        self.assertEqual(self.run_converter(cwd=work).status, 0)
        written = [r[len("Writing to file "):] for r in self.run_converter(cwd=work).messages()
                   if r.startswith("Writing to file ")]
        for name in written:
            os.remove(os.path.join(work, name))
        os.mkdir(os.path.join(work, written[0]))
        for name in old:
            if name != written[0]:
                write(os.path.join(work, name), "alt\r\n")

        run = self.run_converter(cwd=work)
        self.assertEqual(run.status, 1)
        records = run.messages()
        at = records.index("#### Check before importing:")
        self.assertEqual(records[at - 2:at], [f"Writing to file {written[0]}",
                                              "    File already exists, overwriting it"])
        stopped = records[at + 1]
        prefix = f"    The run stopped at {written[0]}: "
        self.assertTrue(stopped.startswith(prefix), stopped)
        self.assertTrue(stopped.endswith("; 4 summaries were not written"), stopped)
        why = stopped[len(prefix):-len("; 4 summaries were not written")]
        self.assertIn(why, run.stderr.decode())
        # The groups after it: their copy and their period, as a whole run would
        # have named them; of the summaries in the folder only the one no group has.
        copies = [p("Mandant 10201", "Lohn 10201.txt"),
                  p("Mandant 10201", "Kopie", "Lohn - Kopie.txt")]
        copies.sort(key=lambda path: records.index(
            "Reading file " + path.split(SEP)[-1]))
        feb = name_of(head["feb"])
        want = []
        if written[0] != name_of(head["10201"]):
            want.append(f"    Same entries, taken twice: {copies[0]} and {copies[1]}")
        if written[0] != feb:
            want.append(f"    Summary of period 02/2024 while most are of 03/2024: {feb}")
        want.append(f"    Summary not written by this run: {old[0]}")
        self.assertEqual(records[at + 2:], want)
        if written[0] != old[1]:
            self.assertEqual(read(os.path.join(work, old[1])), b"alt\r\n")

    def test_clean_month_has_no_block(self):
        work = self.path("work")
        head = "29143;10300;03/2024"
        write(os.path.join(work, "Mandant 10300", "Lohn.txt"), crlf(head, entries(1, 5)))
        # A Nachtrag of other employees repeats nothing.
        write(os.path.join(work, "Mandant 10300", "Nachtrag.txt"), crlf(head, entries(50, 2)))
        write(os.path.join(work, "Mandant 10301", "Lohn.txt"),
              crlf("29143;10301;03/2024", entries(1, 5)))
        run = self.run_converter(cwd=work)
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertTrue(run.messages()[-1].startswith("    Wrote "), run.messages()[-1])
        self.assertNotIn("#### Check before importing:", run.messages())


if __name__ == "__main__":
    unittest.main(verbosity=2)

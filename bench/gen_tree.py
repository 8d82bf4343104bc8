#!/usr/bin/env python3
"""Writes a seeded tree of payroll export files to benchmark the converter on.

    gen_tree.py PROFILE DIR [--size BYTES]

The same profile always gives the same tree, byte for byte. The summary it
prints (and `generate` returns) says what a correct run has to store.
--size sets the size of the one export file of the big-file profiles
(bigfile, bigfile-quick and bigline).
"""

import argparse
import hashlib
import json
import os
import random
import sys
from dataclasses import dataclass

SEED = 20231130


@dataclass(frozen=True)
class Profile:
    files: int  # valid export files
    clients: int
    periods: int  # groups = clients * periods
    entries: int
    depth: int = 0  # 0: the bureau layout; otherwise one chain this deep


@dataclass(frozen=True)
class BigFile:
    size: int  # bytes of the one export file, reached to within one block
    one_line: bool = False  # all entries joined into one line after the header


PROFILES = {
    "bureau": Profile(files=2_000, clients=50, periods=10, entries=200_000),
    "large": Profile(files=20_000, clients=125, periods=16, entries=2_000_000),
    "deep": Profile(files=1_200, clients=12, periods=10, entries=60_000, depth=400),
    "bigfile": BigFile(size=1 << 30),
    "bigfile-quick": BigFile(size=256 << 20),
    "bigline": BigFile(size=256 << 20, one_line=True),
}

ADVISERS = ["1234", "29871", "512"]

# (wage type, text, weight); the texts with umlauts keep the UTF-8 check honest.
WAGE_TYPES = [
    ("2000", "Gehalt", 30),
    ("1000", "Stundenlohn", 20),
    ("1230", "Überstunden 25%", 8),
    ("1510", "Feiertagszuschlag", 4),
    ("5120", "Nachtzuschlag", 5),
    ("3010", "Urlaubsgeld", 3),
    ("3020", "Weihnachtsgeld", 3),
    ("4100", "Fahrtkostenzuschuss", 6),
    ("6000", "Sachbezug", 5),
    ("7010", "VWL AG-Anteil", 5),
    ("9100", "Prämie", 3),
    ("2250", "Zulage Schmutz", 2),
    ("3500", "Jubiläumszuwendung", 1),
    ("8500", "Krankengeld-Zuschuss", 2),
]

CLIENT_NAMES = [
    "Bäckerei Müller GmbH", "Schäfer & Söhne KG", "Autohaus Weiß", "Praxis Dr. Özdemir",
    "Gärtnerei Grün", "Hotel Zur Post", "Elektro Krause", "Kanzlei Böhm", "Metallbau Jäger",
    "Pflegedienst Sonnenschein", "Café Fröhlich", "Druckerei Lange", "Brauerei Hößl",
    "Tischlerei Kühn", "Apotheke am Markt", "Spedition Groß", "Friseur Schön",
    "Dachdecker Wölfel", "Reisebüro Fernweh", "IT-Service Nord",
]

MONTHS = ["Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August",
          "September", "Oktober", "November", "Dezember"]

FILE_STEMS = ["Lohnjournal", "Export", "Buchungsdaten Lohn", "LuG_Export", "Abrechnung_Übertrag"]


def amount_pool(rng, size, low, high):
    out = []
    for _ in range(size):
        cents = rng.randrange(low, high)
        euros, cents = divmod(cents, 100)
        out.append(f"{euros:,}".replace(",", ".") + f",{cents:02d}")
    return out


class Tree:
    def __init__(self, root):
        self.root = root
        self.made = set()
        self.stats = {
            "files_read": 0, "valid_files": 0, "bad_header_files": 0, "empty_files": 0,
            "not_utf8_files": 0, "skipped_by_name": 0, "other_files": 0, "symlinks": 0,
            "groups": 0, "entries": 0, "entry_bytes": 0, "blank_lines": 0,
            "crlf_files": 0, "candidate_bytes": 0, "expected_output_bytes": 0,
            "max_depth": 0,
        }

    def write(self, rel_dir, name, data):
        path = os.path.join(self.root, rel_dir, name)
        folder = os.path.dirname(path)
        if folder not in self.made:
            os.makedirs(folder, exist_ok=True)
            self.made.add(folder)
        with open(path, "wb") as f:
            f.write(data)
        depth = rel_dir.count("/") + 1 if rel_dir else 0
        self.stats["max_depth"] = max(self.stats["max_depth"], depth)

    def candidate(self, rel_dir, name, data):
        self.write(rel_dir, name, data)
        self.stats["files_read"] += 1
        self.stats["candidate_bytes"] += len(data)


def split_total(rng, total, parts, sigma=0.6):
    """`parts` counts summing to `total`, log-normally spread."""
    weights = [rng.lognormvariate(0, sigma) for _ in range(parts)]
    scale = total / sum(weights)
    counts = [int(w * scale) for w in weights]
    for i in rng.choices(range(parts), k=total - sum(counts)):
        counts[i] += 1
    return counts


class Client:
    def __init__(self, rng, index, taken):
        self.adviser = ADVISERS[index % len(ADVISERS)]
        number = rng.randrange(10_000, 999_999)
        while number in taken:
            number = rng.randrange(10_000, 999_999)
        taken.add(number)
        # Some numbers keep a leading zero: 048274 and 48274 would be different clients.
        self.number = f"{number:06d}" if rng.random() < 0.3 else str(number)
        base = CLIENT_NAMES[index % len(CLIENT_NAMES)]
        self.folder = f"{self.number} {base}" + (f" {index // len(CLIENT_NAMES) + 1}"
                                                 if index >= len(CLIENT_NAMES) else "")
        # A few exports write the month without its leading zero.
        self.short_month = rng.random() < 0.1
        self.staff = [f"{rng.randrange(1, 99_999):05d}" for _ in range(rng.randrange(15, 400))]
        self.cost_centres = [str(rng.randrange(100, 9_999)) for _ in range(rng.randrange(2, 12))]


def period_of(p):
    year, month = 2023 + p // 12, p % 12 + 1
    return year, month


def header_of(client, p):
    year, month = period_of(p)
    m = str(month) if client.short_month else f"{month:02d}"
    return f"{client.adviser};{client.number};{m}/{year}"


class EntryMaker:
    def __init__(self, rng):
        self.rng = rng
        self.wage = [(f"{code};{text}", w) for code, text, w in WAGE_TYPES]
        self.wage_text = [t for t, _ in self.wage]
        self.wage_weight = [w for _, w in self.wage]
        self.amounts = amount_pool(rng, 4096, 500, 850_000) + amount_pool(rng, 256, -50_000, -100)
        self.hours = [f"{h},{c:02d}" for h in range(0, 200, 7) for c in (0, 25, 50, 75)] + [""] * 40

    def entries(self, client, p, n):
        rng = self.rng
        year, month = period_of(p)
        last = [31, 29 if year % 4 == 0 else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1]
        dates = f"01.{month:02d}.{year};{last:02d}.{month:02d}.{year}"
        return [
            f"{s};{w};{a};{h};{c};{dates}"
            for s, w, a, h, c in zip(
                rng.choices(client.staff, k=n),
                rng.choices(self.wage_text, self.wage_weight, k=n),
                rng.choices(self.amounts, k=n),
                rng.choices(self.hours, k=n),
                rng.choices(client.cost_centres, k=n),
            )
        ]


BLANKS = ["", "", "   ", "\t", " \t "]


def export_file(rng, header, entries, stats):
    """The bytes of one valid export file; counts what a correct reader stores."""
    stats["valid_files"] += 1
    stats["entries"] += len(entries)
    stats["entry_bytes"] += sum(map(len, map(str.encode, entries)))
    lines = [header] + entries
    if rng.random() < 0.2:
        for _ in range(rng.randrange(1, 4)):
            lines.insert(rng.randrange(1, len(lines) + 1), rng.choice(BLANKS))
            stats["blank_lines"] += 1
    eol = "\n"
    if rng.random() < 0.3:
        eol = "\r\n"
        stats["crlf_files"] += 1
    text = eol.join(lines)
    if rng.random() < 0.9:
        text += eol
    return text.encode()


def file_name(rng, client, p, k):
    year, month = period_of(p)
    stem = rng.choice(FILE_STEMS)
    if rng.random() < 0.5:
        return f"{stem} {client.number} {MONTHS[month - 1]} {year} ({k}).txt"
    return f"{stem}_{client.number}_{month:02d}_{year}_{k}.txt"


def bureau_dir(rng, client, p):
    year, month = period_of(p)
    month_dir = f"Mandanten/{client.folder}/{year}/{month:02d}_{MONTHS[month - 1]}"
    roll = rng.random()
    if roll < 0.08:
        return "Eingang"
    if roll < 0.15:
        return f"{month_dir}/Korrekturen"
    return month_dir


def deep_dirs(depth):
    chain, path = [], ""
    for level in range(depth):
        path = f"{path}/d{level:03d}" if path else f"d{level:03d}"
        chain.append(path)
    return chain


def add_noise(rng, tree, valid_paths, header_sample, entry_sample):
    """Invalid exports, files the converter must pass over, and symlinks."""
    s = tree.stats
    dirs = sorted({d for d, _ in valid_paths})
    invalid = max(3, s["valid_files"] // 300)
    for i in range(invalid):
        d = rng.choice(dirs)
        kind = i % 3
        if kind == 0:
            heads = ["Lohnjournal November", "123;048274;November 2023", "Berater;Mandant;Zeitraum"]
            tree.candidate(d, f"Export_ungültig_{i}.txt",
                           ("\n".join([heads[i // 3 % 3]] + entry_sample) + "\n").encode())
            s["bad_header_files"] += 1
        elif kind == 1:
            tree.candidate(d, f"Export_leer_{i}.txt", b"")
            s["empty_files"] += 1
        else:
            text = "\r\n".join([header_sample] + entry_sample) + "\r\n"
            tree.candidate(d, f"Export_latin1_{i}.txt", text.encode("latin-1", "replace"))
            s["not_utf8_files"] += 1
    body = ("\r\n".join([header_sample] + entry_sample) + "\r\n").encode()
    for i in range(max(2, invalid // 3)):
        d = rng.choice(dirs)
        tree.write(d, f"Zusammenfassung_{i}_alt.txt", body)
        s["skipped_by_name"] += 1
        tree.write(d, f"Lohnjournal_{i}.csv", body)
        tree.write(d, f"Notizen_{i}.txt.bak", body)
        s["other_files"] += 2
    # Followed, these would read a file twice or walk in circles.
    for i in range(3):
        d, name = rng.choice(valid_paths)
        up = "../" * (d.count("/") + 1)
        os.symlink(up.rstrip("/"), os.path.join(tree.root, d, f"Verknüpfung_{i}"))
        os.symlink(name, os.path.join(tree.root, d, f"Export_Link_{i}.txt"))
        s["symlinks"] += 2
    os.symlink("nirgendwo.txt", os.path.join(tree.root, valid_paths[0][0], "Export_fehlt.txt"))
    s["symlinks"] += 1


# A big file is made of a block of this many pieces, each this many entries,
# written over and over with the pieces in a new order each time: Python
# cannot make a gigabyte of entries one by one in reasonable time.
BIG_PIECES = 64
BIG_PIECE_ENTRIES = 1024


def generate_big_file(rng, tree, size, one_line=False):
    """One export file of about `size` bytes (CR LF, one group) in Export/;
    with `one_line` its entries are joined by `;` into one line."""
    s = tree.stats
    client = Client(rng, rng.randrange(len(CLIENT_NAMES)), set())
    p = rng.randrange(24)
    header = header_of(client, p)
    maker = EntryMaker(rng)
    pieces = []
    for _ in range(BIG_PIECES):
        entries = maker.entries(client, p, BIG_PIECE_ENTRIES)
        lines = list(entries)
        blanks = rng.randrange(0, 3)
        for _ in range(blanks):
            lines.insert(rng.randrange(len(lines) + 1), rng.choice(BLANKS))
        data = "".join(line + "\r\n" for line in lines).encode()
        # What the summary holds of this piece: the entries without the blanks.
        output = "".join(e + "\r\n" for e in entries).encode()
        entry_bytes = len(output) - 2 * len(entries)
        if one_line:
            # Blanks inside the line stay in it.
            data = output = "".join(line + ";" for line in lines).encode()
            pieces.append((data, output, 0, len(data), 0))
        else:
            pieces.append((data, output, len(entries), entry_bytes, blanks))

    head = (header + "\r\n").encode()
    expected = hashlib.sha256(head)
    s["expected_output_bytes"] = len(head)
    year, month = period_of(p)
    name = f"Abrechnung_Übertrag {client.number} {MONTHS[month - 1]} {year}.txt"
    path = os.path.join(tree.root, "Export", name)
    os.makedirs(os.path.dirname(path))
    written = 0
    with open(path, "wb") as f:
        f.write(head)
        written = len(head)
        while written < size:
            order = rng.sample(range(BIG_PIECES), BIG_PIECES)
            for i in order:
                data, output, entries, entry_bytes, blanks = pieces[i]
                f.write(data)
                expected.update(output)
                written += len(data)
                s["entries"] += entries
                s["entry_bytes"] += entry_bytes
                s["blank_lines"] += blanks
                s["expected_output_bytes"] += len(output)
                if written >= size:
                    break
        if one_line:
            f.write(b"\r\n")
            expected.update(b"\r\n")
            written += 2
            s["entries"] = 1
            s["expected_output_bytes"] += 2
    s.update(files_read=1, valid_files=1, groups=1, crlf_files=1, candidate_bytes=written,
             max_depth=1, big_file=os.path.join("Export", name),
             expected_output_sha256=expected.hexdigest())
    return s


def generate(profile_name, root, size=None):
    profile = PROFILES[profile_name]
    rng = random.Random(f"{SEED}:{profile_name}")
    if os.path.exists(root) and os.listdir(root):
        raise SystemExit(f"{root} exists and is not empty")
    os.makedirs(root, exist_ok=True)
    tree = Tree(root)
    if isinstance(profile, BigFile):
        generate_big_file(rng, tree, size or profile.size, profile.one_line)
        tree.stats["profile"] = profile_name
        return tree.stats
    s = tree.stats

    taken = set()
    clients = [Client(rng, i, taken) for i in range(profile.clients)]
    groups = [(c, p) for c in clients for p in range(profile.periods)]
    s["groups"] = len(groups)
    for c, p in groups:
        s["expected_output_bytes"] += len(header_of(c, p).encode()) + 2

    # Every group gets at least one file; bigger clients get more.
    size = [rng.lognormvariate(0, 0.5) for _ in clients]
    files_per_group = [1] * len(groups)
    weights = [size[i // profile.periods] for i in range(len(groups))]
    for g in rng.choices(range(len(groups)), weights, k=profile.files - len(groups)):
        files_per_group[g] += 1
    entries_per_file = split_total(rng, profile.entries, profile.files)

    chain = deep_dirs(profile.depth) if profile.depth else []
    maker = EntryMaker(rng)
    valid_paths = []
    f = 0
    for (client, p), count in zip(groups, files_per_group):
        header = header_of(client, p)
        for k in range(count):
            entries = maker.entries(client, p, entries_per_file[f])
            f += 1
            data = export_file(rng, header, entries, s)
            d = rng.choice(chain) if chain else bureau_dir(rng, client, p)
            name = file_name(rng, client, p, k)
            tree.candidate(d, name, data)
            valid_paths.append((d, name))
    s["expected_output_bytes"] += s["entry_bytes"] + 2 * s["entries"]

    sample_client, sample_p = groups[0]
    # The sample has an umlaut for certain, so its Latin-1 copy is not UTF-8.
    sample = maker.entries(sample_client, sample_p, 20)
    sample.append("00042;1230;Überstunden 25%;120,00;8,00;4711;01.01.2023;31.01.2023")
    add_noise(rng, tree, valid_paths, header_of(sample_client, sample_p), sample)
    s["profile"] = profile_name
    return s


def describe(s):
    mb = s["entry_bytes"] / 1e6
    return "\n".join([
        f"profile           {s['profile']}",
        f"files read        {s['files_read']:,} ({s['valid_files']:,} valid, "
        f"{s['bad_header_files']} bad header, {s['empty_files']} empty, "
        f"{s['not_utf8_files']} not UTF-8)",
        f"passed over       {s['skipped_by_name']} Zusammenfassung*.txt, "
        f"{s['other_files']} other names, {s['symlinks']} symlinks",
        f"groups            {s['groups']:,}",
        f"entries           {s['entries']:,} ({s['blank_lines']} blank lines, "
        f"{s['crlf_files']:,} CR LF files)",
        f"entry bytes       {s['entry_bytes']:,} ({mb:.1f} MB)",
        f"bytes read        {s['candidate_bytes']:,}",
        f"expected output   {s['expected_output_bytes']:,} bytes",
        f"deepest folder    {s['max_depth']} levels",
    ] + ([f"big file          {s['big_file']}",
          f"output SHA-256    {s['expected_output_sha256']}"] if "big_file" in s else []))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("profile", choices=sorted(PROFILES))
    parser.add_argument("dir")
    parser.add_argument("--json", action="store_true", help="print the summary as JSON")
    parser.add_argument("--size", type=int,
                        help="bytes of the export file of bigfile, bigfile-quick and bigline")
    args = parser.parse_args()
    stats = generate(args.profile, args.dir, args.size)
    print(json.dumps(stats, indent=1) if args.json else describe(stats))


if __name__ == "__main__":
    sys.exit(main())

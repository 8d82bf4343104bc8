#!/usr/bin/env python3
"""Checks the Windows release zip as a user gets it.

    python3 tests/package/check_package.py build-win-release/datev_lohn_gehalt-<version>-windows-x64.zip

The zip must hold exactly the program and its guide, with SHA256SUMS beside it;
the program must carry its version resource and manifest and no debug
information; unpacked into a folder of export files and run there under Wine,
it must not take any file of the package for an export file; the guide
section that the logging's diagnostics point to must be in the zip; and the
program's version resource and the guide's footer must name the commit the
checkout is at (with "-dirty" when tracked files differ from it), the commit
built.

The zip must also rebuild to the same bytes: the check copies the sources
into a temporary folder, builds the package there as test-all.sh does (a
Release build of the program alone, given the commit, a minute or two) and
compares the two zips; neither program may hold the path of its source or build folder.
"""

import hashlib
import html.parser
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run.sh")
EXAMPLES = os.path.join(ROOT, "examples")
PROGRAM = "datev_lohn_gehalt.exe"
GUIDE = "Anleitung.html"
PRODUCT_NAME = "korvo DATEV Lohn&Gehalt converter"
TIME = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} ")
REFERENCE = re.compile(r'^    See (\S+), section "([^"]+)"$')
US_ENGLISH, UNICODE = 0x0409, 1200
TERMINAL_SERVER_AWARE = 0x8000

RT_VERSION = 16
RT_MANIFEST = 24
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
MANIFEST_NS = {
    "asm1": "urn:schemas-microsoft-com:asm.v1",
    "asm3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
}

ZIP_PATH = None  # set from the command line


def load_package_writer():
    sys.path.insert(0, os.path.join(ROOT, "cmake"))
    import write_package
    return write_package


def source_time():
    """The time the package build gives the zip's entries and the program's header."""
    writer = load_package_writer()
    return max(writer.source_date_epoch(ROOT)[0], writer.EARLIEST)


def checked_out_commit():
    """The commit of the checkout, as the build names it (cmake/source_commit.cmake)."""
    git = ["git", "-C", ROOT]
    commit = subprocess.run(git + ["rev-parse", "HEAD"], capture_output=True, text=True,
                            check=True).stdout.strip()
    changes = subprocess.run(git + ["status", "--porcelain", "--untracked-files=no"],
                             capture_output=True, text=True, check=True).stdout.strip()
    return commit + ("-dirty" if changes else "")


def short_commit(commit):
    return commit[:7] + ("-dirty" if commit.endswith("-dirty") else "")


def paths_held(data, folders):
    """The folders whose absolute path occurs in data, as UTF-8 or as UTF-16."""
    found = []
    for folder in folders:
        for path in {folder, os.path.realpath(folder)}:
            if any(path.encode(encoding) in data for encoding in ("utf-8", "utf-16-le")):
                found.append(path)
    return found


class PeImage:
    """The parts of a PE32+ image that the checks read: sections and resources."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, section_count, self.time_stamp, symbol_table, symbol_count,
         optional_size, _) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not a PE32+ image")
        self.dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
        directory_count = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i)
                            for i in range(directory_count)]
        strings = symbol_table + 18 * symbol_count
        self.sections = []
        for i in range(section_count):
            at = optional + optional_size + 40 * i
            raw_name = data[at:at + 8].rstrip(b"\0").decode("ascii")
            virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, at + 8)
            if raw_name.startswith("/") and symbol_table:
                # Long names live in the string table after the symbols.
                start = strings + int(raw_name[1:])
                raw_name = data[start:data.index(b"\0", start)].decode("ascii")
            self.sections.append((raw_name, rva, max(virtual_size, raw_size), raw_offset))

    def offset(self, rva):
        for _, start, size, raw_offset in self.sections:
            if start <= rva < start + size:
                return raw_offset + rva - start
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def resources(self):
        """{(type, name, language): bytes} from the three-level resource tree."""
        rva, size = self.directories[2]
        if not size:
            return {}
        base = self.offset(rva)
        found = {}

        def walk(at, path):
            named, numbered = struct.unpack_from("<HH", self.data, base + at + 12)
            for i in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, base + at + 16 + 8 * i)
                key = self.resource_name(base, name & 0x7FFFFFFF) if name & 0x80000000 else name
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, path + (key,))
                else:
                    data_rva, data_size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(data_rva)
                    found[path + (key,)] = self.data[start:start + data_size]

        walk(0, ())
        return found

    def resource_name(self, base, at):
        length = struct.unpack_from("<H", self.data, base + at)[0]
        return self.data[base + at + 2:base + at + 2 + 2 * length].decode("utf-16-le")


def version_info(block):
    """Reads a VS_VERSIONINFO block: (fixed file versions, {string name: value},
    [string table names], [(language, code page) of each translation])."""

    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", block, at)
        end = block.index(b"\0\0", at + 6)
        while (end - at - 6) % 2:
            end = block.index(b"\0\0", end + 1)
        key = block[at + 6:end].decode("utf-16-le")
        value_at = (end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = block[value_at:value_at + value_size]
        children = []
        child = (value_at + value_size + 3) & ~3
        while child < at + length:
            children.append(node(child))
            child = (child + children[-1][3] + 3) & ~3
        return key, value, children, length

    key, fixed, children, _ = node(0)
    if key != "VS_VERSION_INFO":
        raise ValueError(f"version resource has the key {key!r}")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        raise ValueError("VS_FIXEDFILEINFO signature missing")

    def dotted(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    strings, tables, translations = {}, [], []
    for child_key, _, grandchildren, _ in children:
        if child_key == "StringFileInfo":
            for table, _, entries, _ in grandchildren:
                tables.append(table)
                for name, value, _, _ in entries:
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
        elif child_key == "VarFileInfo":
            for name, value, _, _ in grandchildren:
                if name == "Translation":
                    translations += [struct.unpack_from("<HH", value, at)
                                     for at in range(0, len(value), 4)]
    versions = dotted(file_ms, file_ls), dotted(product_ms, product_ls)
    return versions, strings, tables, translations


class Headings(html.parser.HTMLParser):
    """Collects the text and id of every heading, every id and every local link."""

    def __init__(self):
        super().__init__()
        self.headings, self.ids, self.links, self.charset = [], set(), [], None
        self.open = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        if tag == "meta" and "charset" in attrs:
            self.charset = attrs["charset"]
        if tag == "a" and attrs.get("href", "").startswith("#"):
            self.links.append(attrs["href"][1:])
        if re.fullmatch(r"h[1-6]", tag):
            self.open = [attrs.get("id"), ""]

    def handle_endtag(self, tag):
        if self.open and re.fullmatch(r"h[1-6]", tag):
            self.headings.append((self.open[0], " ".join(self.open[1].split())))
            self.open = None

    def handle_data(self, data):
        if self.open:
            self.open[1] += data


def read_guide(package, name):
    parser = Headings()
    parser.feed(package.read(name).decode("utf-8"))
    parser.close()
    return parser


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.package = zipfile.ZipFile(ZIP_PATH)
        cls.version = re.fullmatch(r"datev_lohn_gehalt-(\d+\.\d+\.\d+)-windows-x64\.zip",
                                   os.path.basename(ZIP_PATH)).group(1)
        cls.image = PeImage(cls.package.read(PROGRAM))
        cls.build_folder = os.path.dirname(os.path.abspath(ZIP_PATH))

    @classmethod
    def tearDownClass(cls):
        cls.package.close()

    def unpack_into_examples(self):
        folder = tempfile.mkdtemp(prefix="korvo-package.")
        self.addCleanup(shutil.rmtree, folder)
        shutil.copytree(EXAMPLES, folder, dirs_exist_ok=True)
        self.package.extractall(folder)
        return folder

    def run_program(self, folder):
        run = subprocess.run([WINE_RUN, os.path.join(folder, PROGRAM)], cwd=folder,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        return run.returncode, run.stdout.decode("utf-8"), run.stderr.decode("utf-8")


class Contents(PackageTest):
    def test_zip_holds_the_program_and_the_guide_only(self):
        self.assertEqual(sorted(self.package.namelist()), sorted([GUIDE, PROGRAM]))

    def test_sha256sums_beside_the_zip_match_it(self):
        sums = os.path.join(os.path.dirname(os.path.abspath(ZIP_PATH)), "SHA256SUMS")
        with open(sums, encoding="ascii") as f:
            lines = f.read().splitlines()
        with open(ZIP_PATH, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(lines, [f"{digest}  {os.path.basename(ZIP_PATH)}"])

    def test_entries_sorted_with_the_source_time_and_fixed_permissions(self):
        entries = self.package.infolist()
        self.assertEqual([e.filename for e in entries], sorted(e.filename for e in entries))
        modes = {GUIDE: 0o100644, PROGRAM: 0o100755}
        # A zip holds times to the two seconds.
        year, month, day, hour, minute, second = time.gmtime(source_time())[:6]
        for e in entries:
            with self.subTest(e.filename):
                self.assertEqual(e.date_time, (year, month, day, hour, minute, second // 2 * 2))
                self.assertEqual((e.create_system, e.external_attr >> 16, e.extra),
                                 (3, modes[e.filename], b""))

    def test_guide_is_utf8_html_whose_local_links_resolve(self):
        guide = read_guide(self.package, GUIDE)
        self.assertEqual(guide.charset.lower(), "utf-8")
        self.assertTrue(guide.headings)
        self.assertEqual([link for link in guide.links if link not in guide.ids], [])


class Program(PackageTest):
    def test_release_image_without_debug_information(self):
        self.assertEqual(self.image.machine, 0x8664)
        names = [name for name, *_ in self.image.sections]
        self.assertEqual([n for n in names if n.startswith(".debug") or n.startswith("/")], [])

    def test_header_carries_the_source_time_and_terminal_server_awareness(self):
        self.assertEqual(self.image.time_stamp, source_time())
        self.assertTrue(self.image.dll_characteristics & TERMINAL_SERVER_AWARE)

    def test_no_path_of_the_build_machine(self):
        self.assertEqual(paths_held(self.image.data, [ROOT, self.build_folder]), [])

    def test_version_resource(self):
        blocks = [data for (kind, *_), data in self.image.resources().items()
                  if kind == RT_VERSION]
        self.assertEqual(len(blocks), 1)
        (file_version, product_version), strings, _, _ = version_info(blocks[0])
        four_parts = self.version + ".0"
        self.assertEqual((file_version, product_version), (four_parts, four_parts))
        self.assertEqual(strings["FileVersion"], four_parts)
        self.assertEqual(strings["ProductName"], PRODUCT_NAME)
        self.assertEqual(strings["OriginalFilename"], PROGRAM)
        self.assertEqual(strings["CompanyName"], "korvo")
        self.assertTrue(strings["FileDescription"])

    def test_program_and_guide_name_the_commit_built(self):
        # Explorer shows ProductVersion under Properties, Details; Comments
        # holds the whole hash, which stays unambiguous however the history grows.
        [block] = [data for (kind, *_), data in self.image.resources().items()
                   if kind == RT_VERSION]
        _, strings, _, _ = version_info(block)
        commit = checked_out_commit()
        release = f"{self.version} ({short_commit(commit)})"
        self.assertEqual((strings["ProductVersion"], strings["Comments"]),
                         (release, f"Built from commit {commit}"))
        guide = self.package.read(GUIDE).decode("utf-8")
        self.assertIn(f"Version {release}</p></footer>", guide)

    def test_version_resource_in_one_language(self):
        # Stored under, named after and translated into the same language.
        [(language, block)] = [(key[2], data) for key, data in self.image.resources().items()
                               if key[0] == RT_VERSION]
        _, _, tables, translations = version_info(block)
        self.assertEqual(language, US_ENGLISH)
        self.assertEqual(tables, [f"{US_ENGLISH:04X}{UNICODE:04X}"])
        self.assertEqual(translations, [(US_ENGLISH, UNICODE)])

    def test_application_manifest(self):
        manifests = {key: data for key, data in self.image.resources().items()
                     if key[0] == RT_MANIFEST}
        # Id 1 is the manifest Windows reads when it starts an .exe.
        self.assertEqual([key[1] for key in manifests], [1])
        root = ET.fromstring(next(iter(manifests.values())))
        level = root.find("asm3:trustInfo/asm3:security/asm3:requestedPrivileges/"
                          "asm3:requestedExecutionLevel", MANIFEST_NS)
        self.assertEqual(level.get("level"), "asInvoker")
        self.assertEqual(level.get("uiAccess"), "false")
        supported = {entry.get("Id").lower() for entry in root.iterfind(
            "compat:compatibility/compat:application/compat:supportedOS", MANIFEST_NS)}
        self.assertIn(WINDOWS_10_AND_11, supported)
        long_paths = root.find("asm3:application/asm3:windowsSettings/ws2016:longPathAware",
                               MANIFEST_NS)
        self.assertEqual(long_paths.text.strip().lower(), "true")


class RunFromPackage(PackageTest):
    def test_files_of_the_package_are_not_read_as_export_files(self):
        folder = self.unpack_into_examples()
        status, stdout, stderr = self.run_program(folder)
        self.assertEqual((status, stderr), (0, ""))
        messages = [TIME.sub("", line) for line in stdout.splitlines()]
        self.assertEqual(messages[0],
                         f"Starting korvo DATEV Lohn&Gehalt converter (version {self.version})")
        read = sorted(m[len("Reading file "):] for m in messages
                      if m.startswith("Reading file "))
        exports = [name for _, _, names in os.walk(EXAMPLES) for name in names
                   if name.endswith(".txt")]
        self.assertEqual(read, sorted(exports + ["log.txt"]))
        for name in self.package.namelist():
            self.assertEqual([m for m in messages if name in m], [])

    def test_diagnostics_name_a_section_of_the_guide_in_the_zip(self):
        folder = self.unpack_into_examples()
        os.mkdir(os.path.join(folder, "log.txt"))
        status, _, stderr = self.run_program(folder)
        self.assertEqual(status, 0)
        lines = stderr.splitlines()
        self.assertTrue(lines, "a log.txt that is a folder must give diagnostics")
        references = {line for line in lines[1::2]}
        self.assertEqual(len(references), 1, references)
        match = REFERENCE.match(references.pop())
        self.assertIsNotNone(match)
        document, section = match.groups()
        self.assertIn(document, self.package.namelist())
        headings = read_guide(self.package, document).headings
        self.assertIn(section, [text for _, text in headings])
        self.assertTrue(all(anchor for anchor, text in headings if text == section))


class Rebuild(PackageTest):
    def test_sources_built_elsewhere_and_later_give_the_same_zip(self):
        work = tempfile.mkdtemp(prefix="korvo-rebuild.")
        self.addCleanup(shutil.rmtree, work)
        source, build = os.path.join(work, "sources"), os.path.join(work, "out")
        copy_sources(source)
        # Other file times than the checkout's, and no Git: the time the
        # package build takes from the commit is handed over.
        for folder, _, names in os.walk(source):
            for name in names:
                os.utime(os.path.join(folder, name), (1_000_000_000, 1_000_000_000),
                         follow_symlinks=False)
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(source_time()))
        build_package(source, build, env, checked_out_commit())
        rebuilt = os.path.join(build, os.path.basename(ZIP_PATH))
        with zipfile.ZipFile(rebuilt) as package:
            self.assertEqual(paths_held(package.read(PROGRAM), [source, build]), [])
            differing = [name for name in self.package.namelist()
                         if name not in package.namelist()
                         or package.read(name) != self.package.read(name)]
        with open(ZIP_PATH, "rb") as first, open(rebuilt, "rb") as second:
            same = first.read() == second.read()
        self.assertTrue(same, f"the two zips differ; entries that differ: {differing}")


def copy_sources(target):
    """Copies the checkout without its build folders and Git."""

    def left_out(folder, names):
        top = os.path.samefile(folder, ROOT)
        return [name for name in names if name == "__pycache__" or top and (
            name.startswith("build") or name in (".git", "out"))]

    shutil.copytree(ROOT, target, symlinks=True, ignore=left_out)


def build_package(source, build, env, commit):
    """Builds the package as test-all.sh does; the copy has no Git, so it is told its commit."""
    for command in (["cmake", "-S", source, "-B", build, "-G", "Ninja",
                     f"-DCMAKE_TOOLCHAIN_FILE={source}/cmake/mingw-w64.cmake",
                     "-DCMAKE_BUILD_TYPE=Release", "-DCONVERTER_TESTS=OFF",
                     f"-DCONVERTER_COMMIT={commit}"],
                    ["cmake", "--build", build, "-j", str(os.cpu_count()), "--target", "package"]):
        run = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1800)
        if run.returncode:
            raise AssertionError(f"{' '.join(command)} failed:\n{run.stdout.decode()}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    ZIP_PATH = sys.argv.pop(1)
    unittest.main(verbosity=2)

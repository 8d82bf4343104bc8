#!/usr/bin/env python3
"""Where a run may start. Arguments, and start folders that hold far more than
export files, are refused before anything is read or written: exit 1, the
report on standard error only, no log.txt. A whole personal folder or drive is
searched, with a warning in the check block.

Natively: arguments; "/" (a tmpfs root of a mount namespace of its own, as
root); the home folder of a user of the password database (a copy of it bound
over /etc/passwd) and a folder below it. Under Wine, in a copy of the Wine
prefix: arguments; the Windows folder, System32, the temporary folder, the
profile and the system drive's root; the Desktop, made a real folder as on
Windows; and the root of a drive D: of its own.
"""
import getpass
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from test_e2e import (CONVERTER, EMULATOR, NATIVE, ConverterTest, Run, opening, read,
                      shown_folder, write)
from test_robustness import can_mount

NOT_READ = "Error: Arguments are not read: "
REFUSED = "Error: Not started in a folder of export files: "
NOTHING_DONE = "Das Programm hat nichts gelesen und nichts geschrieben."
WHOLE_FOLDER = ("    Searched a whole personal folder or drive, not a folder of export files "
                "only: ")
EXPORT = "1;2;3/45\nentry\n"
SUMMARY = "Zusammenfassung_1_2_3_45.txt"


def snapshot(folder):
    """Every path below `folder` with its bytes (None for a folder)."""
    found = {}
    for at, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(at, name), folder)] = None
        for name in files:
            path = os.path.join(at, name)
            found[os.path.relpath(path, folder)] = read(path)
    return found


class PrefixCopy:
    """A copy of the Wine prefix (hard links where the file system allows), so
    that folders and drives made in it stay with the test: `env` runs in it."""

    def __init__(self):
        # The shared prefix is made on the first run of a program.
        subprocess.run(EMULATOR + [CONVERTER, "x"], capture_output=True, timeout=300)
        source = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
        self.top = tempfile.mkdtemp(prefix="converter-prefix-")
        self.prefix = os.path.join(self.top, "prefix")
        if subprocess.run(["cp", "-al", source, self.prefix], capture_output=True).returncode:
            shutil.rmtree(self.prefix, ignore_errors=True)
            subprocess.run(["cp", "-a", source, self.prefix], check=True)
        # Wine rewrites its registry: files of their own.
        for name in ("system.reg", "user.reg", "userdef.reg"):
            if os.path.exists(os.path.join(self.prefix, name)):
                os.remove(os.path.join(self.prefix, name))
                shutil.copy2(os.path.join(source, name), os.path.join(self.prefix, name))
        self.drive_c = os.path.join(self.prefix, "drive_c")
        self.env = dict(os.environ, WINEPREFIX=self.prefix)

    def add_drive(self, letter, folder):
        os.symlink(folder, os.path.join(self.prefix, "dosdevices", f"{letter.lower()}:"))

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        subprocess.run(["rm", "-rf", self.top])


class StartFolderTest(ConverterTest):
    def expect_refused(self, run, first_line):
        self.assertEqual(run.status, 1, run.stderr)
        self.assertEqual(run.stdout, b"")
        lines = run.stderr.decode().split("\n")
        self.assertEqual(lines[0], first_line)
        self.assertIn(NOTHING_DONE, lines)


class ArgumentTest(StartFolderTest):
    def test_arguments_are_refused(self):
        # A month folder dropped onto the program starts it in the folder's
        # parent, with the folder as its argument.
        lohn = self.path("Lohn")
        month = os.path.join(lohn, "M\u00e4rz 2024")
        write(os.path.join(month, "a.txt"), "1;2;3/45\nnew\n")
        write(os.path.join(lohn, "log.txt"), "an old log\n")
        write(os.path.join(lohn, SUMMARY), "1;2;3/45\r\nold\r\n")
        before = snapshot(self.dir)
        for args in ([shown_folder(month)], ["--help", "-v"], [""]):
            with self.subTest(args=args):
                run = self.run_converter(args, cwd=lohn)
                self.expect_refused(run, NOT_READ + args[0])
                self.assertEqual(snapshot(self.dir), before)


@unittest.skipUnless(NATIVE, "POSIX folders: natively")
class PosixFolderTest(StartFolderTest):
    @unittest.skipUnless(can_mount(), "needs root and mount namespaces")
    def test_root_folder(self):
        # A tmpfs as the root of a chroot in a mount namespace of its own: a
        # run that searched it would find the export file and write there.
        script = r'''
set -e
root="$1/root"
mkdir "$root"
mount -t tmpfs tmpfs "$root"
mkdir "$root/usr" "$root/proc" "$root/program" "$root/Lohn"
mount --bind /usr "$root/usr"
mount --bind /proc "$root/proc"
for d in bin lib lib32 lib64 sbin; do
  if [ -L "/$d" ]; then cp -P "/$d" "$root/$d"
  elif [ -d "/$d" ]; then mkdir "$root/$d" && mount --bind "/$d" "$root/$d"; fi
done
mount --bind "$(dirname "$2")" "$root/program"
printf '1;2;3/45\nentry\n' > "$root/Lohn/a.txt"
find "$root" -xdev | sort > "$1/before"
status=0
chroot "$root" "/program/$(basename "$2")" || status=$?
find "$root" -xdev | sort > "$1/after"
exit $status
'''
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                               "sh", self.dir, CONVERTER], capture_output=True, timeout=120)
        self.expect_refused(Run(proc, None, None), REFUSED + "/")
        self.assertEqual(read(self.path("after")), read(self.path("before")))

    @unittest.skipUnless(can_mount() and shutil.which("setpriv"),
                         "needs root, mount namespaces and setpriv")
    def test_home_folder_of_the_user(self):
        # A user whose home in the password database is the test's folder; its
        # $HOME says otherwise and changes nothing.
        uid = next(u for u in range(4711, 5000) if not any(e.pw_uid == u for e in pwd.getpwall()))
        home = self.path("home")
        write(os.path.join(home, "Lohn", "a.txt"), EXPORT)
        write(os.path.join(home, "log.txt"), "an old log\n")
        with open("/etc/passwd") as f:
            entries = f.read()
        write(self.path("passwd"), entries + f"kanzlei:x:{uid}:{uid}:Kanzlei:{home}:/bin/sh\n")
        os.chmod(self.path("passwd"), 0o644)
        os.chmod(self.dir, 0o755)
        converter = shutil.copy(CONVERTER, self.path("converter"))
        os.chmod(converter, 0o755)
        for at, dirs, files in os.walk(home):
            for name in [at] + [os.path.join(at, n) for n in dirs + files]:
                os.chown(name, uid, uid)
        before = snapshot(home)

        def run_in(folder):
            script = (f'mount --bind "{self.path("passwd")}" /etc/passwd && cd "{folder}" && '
                      f'HOME=/tmp exec setpriv --reuid={uid} --regid={uid} --clear-groups '
                      f'"{converter}"')
            proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                   script], capture_output=True, timeout=120)
            return Run(proc, None, None)

        self.expect_refused(run_in(home), REFUSED + home)
        self.assertEqual(snapshot(home), before)
        # Exactly the home folder: a folder below it is searched as ever.
        lohn = os.path.join(home, "Lohn")
        run = run_in(lohn)
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertEqual(run.messages()[:3], opening(lohn))
        self.assertEqual(read(os.path.join(lohn, SUMMARY)), b"1;2;3/45\r\nentry\r\n")


@unittest.skipIf(NATIVE, "Windows folders: under Wine")
class WindowsFolderTest(StartFolderTest):
    """In a copy of the Wine prefix, where the Desktop is made a real folder and
    a drive D: is added."""

    @classmethod
    def setUpClass(cls):
        cls.copy = PrefixCopy()
        cls.drive_c = cls.copy.drive_c
        cls.env = cls.copy.env
        cls.profile = os.path.join(cls.drive_c, "users", getpass.getuser())
        # Wine links the profile's folders to the Linux home; on Windows they are folders.
        desktop = os.path.join(cls.profile, "Desktop")
        if os.path.islink(desktop):
            os.remove(desktop)
        os.makedirs(desktop, exist_ok=True)
        cls.desktop = desktop
        temp = subprocess.run(EMULATOR + ["cmd", "/c", "echo", "%TEMP%"], env=cls.env,
                              capture_output=True, timeout=300).stdout.decode().strip()
        cls.temp = cls.unix(temp)

    @classmethod
    def tearDownClass(cls):
        cls.copy.close()

    @classmethod
    def unix(cls, windows_path):
        drive, rest = windows_path.split(":", 1)
        assert drive.upper() == "C", windows_path
        return os.path.join(cls.drive_c, *[p for p in rest.split("\\") if p])

    def windows(self, path):
        rest = os.path.relpath(path, self.drive_c)
        return "C:\\" + ("" if rest == "." else rest.replace("/", "\\"))

    def run_in(self, folder):
        return self.run_converter(cwd=folder, env=self.env)

    def test_system_and_account_folders_are_refused(self):
        below_temp = os.path.join(self.temp, "Temp1_lohn.zip")
        write(os.path.join(below_temp, "a.txt"), EXPORT)
        self.addCleanup(shutil.rmtree, below_temp)
        for folder in (os.path.join(self.drive_c, "windows"),
                       os.path.join(self.drive_c, "windows", "system32"),
                       below_temp, self.profile, self.drive_c):
            with self.subTest(folder=self.windows(folder)):
                before = sorted(os.listdir(folder))
                self.expect_refused(self.run_in(folder), REFUSED + self.windows(folder))
                self.assertEqual(sorted(os.listdir(folder)), before)

    def expect_whole_folder(self, folder, shown):
        write(os.path.join(folder, "Lohn", "a.txt"), EXPORT)
        run = self.run_in(folder)
        self.assertEqual((run.status, run.stderr), (0, b""))
        records = run.messages()
        self.assertEqual(records[1], f"Searching folder {shown}")
        self.assertEqual(records[-2:], ["#### Check before importing:", WHOLE_FOLDER + shown])
        self.assertEqual(read(os.path.join(folder, "log.txt")), run.stdout)
        self.assertEqual(read(os.path.join(folder, SUMMARY)), b"1;2;3/45\r\nentry\r\n")

    def test_desktop_is_searched_with_a_warning(self):
        for name in ("Lohn", "log.txt", SUMMARY):
            self.addCleanup(subprocess.run, ["rm", "-rf", os.path.join(self.desktop, name)])
        self.expect_whole_folder(self.desktop, self.windows(self.desktop))

    def test_root_of_another_drive_is_searched_with_a_warning(self):
        stick = self.path("stick")
        os.mkdir(stick)
        self.copy.add_drive("D", stick)
        self.expect_whole_folder(stick, "D:\\")


if __name__ == "__main__":
    unittest.main(verbosity=2)

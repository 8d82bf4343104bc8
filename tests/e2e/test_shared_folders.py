#!/usr/bin/env python3
"""Summaries replaced in folders as offices share them: what the old summary
had (owner, group, permission bits, ACL, attributes, its other names) stays,
a folder where writing in place works never makes the run fail, and two runs
at once leave every summary whole.

Natively the table runs the converter as other users (it needs root to become
them). Under Wine: a summary another program holds with each sharing mode,
and a folder where nothing can be removed.
"""
import fcntl
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest

from test_e2e import CONVERTER, EMULATOR, HOLD_FILE, NATIVE, ConverterTest, read, write
from test_robustness import can_mount, in_mount_namespace, summary, summary_name

OWNER, RUNNER, READER = 1001, 1002, 1003
LOHN, USERS, STRANGERS, OFFICE = 2000, 100, 3000, 4000
HEADER = ("1", "2", "3/45")
OLD = summary(HEADER, [b"old entry", b"an older and longer entry than the new ones"])
NEW = summary(HEADER, [b"new entry"])


def posix_acl(*entries):
    """The bytes of system.posix_acl_access: (tag, permissions, id) each."""
    undefined = 0xFFFFFFFF
    return struct.pack("<I", 2) + b"".join(
        struct.pack("<HHI", tag, perm, undefined if uid is None else uid)
        for tag, perm, uid in entries)


# rw- for the owner, READER and the group, nothing for others.
ACL = posix_acl((0x01, 6, None), (0x02, 6, READER), (0x04, 6, None), (0x10, 6, None),
                (0x20, 0, None))


def inode_flags(path):
    """chattr's flags (FS_IOC_GETFLAGS), 0 where the file system has none."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return 0
    try:
        return struct.unpack("i", fcntl.ioctl(fd, 0x80086601, b"\0" * 4))[0]
    except OSError:
        return 0
    finally:
        os.close(fd)


def metadata(path):
    st = os.lstat(path)
    attributes = {}
    try:
        for name in os.listxattr(path, follow_symlinks=False):
            attributes[name] = os.getxattr(path, name, follow_symlinks=False)
    except OSError:
        pass
    return (st.st_uid, st.st_gid, oct(st.st_mode), attributes, hex(inode_flags(path)))


def strace_available():
    return shutil.which("strace") is not None and subprocess.run(
        ["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


@unittest.skipUnless(NATIVE and os.geteuid() == 0,
                     "runs the native program as other users, which needs root")
class SharedFolderTest(ConverterTest):
    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        # A copy every user can run, wherever the build lies.
        self.converter = shutil.copy(CONVERTER, self.path("converter"))
        os.chmod(self.converter, 0o755)

    def folder(self, name, long_header=None):
        """A folder with an export file, the old summary owned by RUNNER and a
        log.txt RUNNER may write (a folder may not let it create one)."""
        work = self.path(name)
        header = long_header or HEADER
        write(os.path.join(work, "in", "a.txt"), summary(header, [b"new entry"]))
        target = os.path.join(work, summary_name(header))
        write(target, OLD)
        write(os.path.join(work, "log.txt"), "")
        for path in (target, os.path.join(work, "log.txt")):
            os.chown(path, RUNNER, USERS)
            os.chmod(path, 0o644)
        os.chown(work, RUNNER, USERS)
        return work, target

    def run_as(self, work, uid=RUNNER, gid=USERS, groups=()):
        return subprocess.run([self.converter], cwd=work, user=uid, group=gid,
                              extra_groups=list(groups), capture_output=True, timeout=60,
                              umask=0o022)

    def test_replaced_summary_keeps_what_writing_in_place_kept(self):
        def foreign_owner(work, target):
            os.chown(work, OWNER, LOHN)
            os.chmod(work, 0o2775)
            os.chown(target, OWNER, LOHN)
            os.chmod(target, 0o660)

        def foreign_group(work, target):
            os.chown(target, RUNNER, LOHN)
            os.chmod(target, 0o640)

        def group_of_strangers(work, target):
            os.chown(target, RUNNER, STRANGERS)
            os.chmod(target, 0o664)

        def acl_entry(work, target):
            os.setxattr(target, "system.posix_acl_access", ACL)

        def user_attribute(work, target):
            os.setxattr(target, "user.mandant", b"Filiale 2")

        def folder_555(work, target):
            os.chmod(work, 0o555)

        def sticky_folder(work, target):
            os.chown(work, 0, 0)
            os.chmod(work, 0o1777)
            os.chown(target, OWNER, LOHN)
            os.chmod(target, 0o664)

        def directory_at_the_temporary_name(work, target):
            os.mkdir(target + ".tmp")

        def link_at_the_temporary_name(work, target):
            write(self.path("victim.dat"), "not to be touched")
            os.symlink(self.path("victim.dat"), target + ".tmp")

        def group_writable(work, target):
            os.chmod(target, 0o664)

        def trusted_attribute(work, target):
            os.setxattr(target, "trusted.mandant", b"Filiale 2")

        def security_attribute(work, target):
            # Root may set one; every user sees it, but no run may put it on a new file.
            os.setxattr(target, "security.mandant", b"Filiale 2")

        def flags(work, target):
            subprocess.run(["chattr", "+dA", target], check=True, capture_output=True)

        rows = {
            "foreign owner": (foreign_owner, [LOHN]),
            "foreign group": (foreign_group, [LOHN]),
            "group the runner is not in": (group_of_strangers, []),
            "ACL entry": (acl_entry, []),
            "user attribute": (user_attribute, []),
            "hard link": (None, []),
            "folder 555": (folder_555, []),
            "sticky folder": (sticky_folder, [LOHN]),
            "directory at the temporary name": (directory_at_the_temporary_name, []),
            "link planted at the temporary name": (link_at_the_temporary_name, []),
            "252-byte name": (None, []),
            # The runner's umask (022) takes nothing from the old bits.
            "group-writable summary": (group_writable, []),
            "root's run over a clerk's summary": (None, [], 0),
            "trusted attribute, root's run": (trusted_attribute, [], 0),
            "security attribute": (security_attribute, []),
            "security attribute, root's run": (security_attribute, [], 0),
            "chattr +dA": (flags, []),
        }
        for row, (setup, groups, *uid) in rows.items():
            with self.subTest(row):
                long_header = ("1" * 200, "2" * 26, "3/45") if row == "252-byte name" else None
                work, target = self.folder(row, long_header)
                if long_header:
                    self.assertEqual(len(os.path.basename(target)), 252)
                other = os.path.join(work, "import", "import.dat")
                if row == "hard link":
                    os.makedirs(os.path.dirname(other))
                    os.link(target, other)
                if setup:
                    try:
                        setup(work, target)
                    except OSError as e:
                        self.skipTest(f"{row}: not on this file system ({e})")
                before = metadata(target)
                runner = {"uid": uid[0], "gid": 0} if uid else {}
                proc = self.run_as(work, groups=groups, **runner)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                expected = summary(long_header, [b"new entry"]) if long_header else NEW
                self.assertEqual(read(target), expected)
                self.assertEqual(metadata(target), before)
                if row == "hard link":
                    self.assertTrue(os.path.samefile(target, other))
                if row == "link planted at the temporary name":
                    self.assertEqual(read(self.path("victim.dat")), b"not to be touched")
                leftovers = [n for n in os.listdir(work) if n.endswith(".tmp")]
                if row != "directory at the temporary name":
                    self.assertEqual(leftovers, [])

    def test_summary_that_links_to_a_longer_file_is_cut(self):
        work, target = self.folder("link")
        os.remove(target)
        longer = os.path.join(work, "import.dat")
        write(longer, OLD * 10)
        os.chown(longer, RUNNER, USERS)
        os.symlink("import.dat", target)
        # The runner's own link: followed.
        os.lchown(target, RUNNER, USERS)
        proc = self.run_as(work)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertTrue(os.path.islink(target))
        self.assertEqual(read(longer), NEW)

    @unittest.skipUnless(can_mount(), "needs mount namespaces")
    def test_summary_that_is_a_mount_point(self):
        work, target = self.folder("mounted")
        # The summary is bound onto itself: a rename over it is refused (EBUSY).
        script = f"""
            set -e
            mount --bind "{target}" "{target}"
            cd "{work}"
            setpriv --reuid={RUNNER} --regid={USERS} --clear-groups "{self.converter}" \\
                >/dev/null
            cat "{target}" >"$1/seen"
        """
        proc = in_mount_namespace(self, script)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(read(self.path("seen")), NEW)


class RunsAtOnceTest(ConverterTest):
    """Two clerks, or one double-clicking twice, start the converter in one
    folder: every summary ends as one run's whole file, and both succeed."""

    def runs_at_once(self, count):
        """Starts `count` runs together: each one's exit status and standard error."""
        runs = [subprocess.Popen(EMULATOR + [CONVERTER], cwd=self.dir,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                for _ in range(count)]
        results = [(run.wait(timeout=300), run.stderr.read()) for run in runs]
        for run in runs:
            run.stderr.close()
        return results

    def test_two_runs_at_once(self):
        groups = 300 if NATIVE else 40
        expected = {}
        for g in range(groups):
            fields = (str(g + 1), "2", "3/45")
            entries = [f"{n:06d};{'x' * 40}".encode() for n in range(50)]
            write(self.path("in", f"{g}.txt"), summary(fields, entries))
            expected[summary_name(fields)] = summary(fields, entries)
        write(self.path(summary_name(("1", "2", "3/45"))), OLD)
        for attempt in range(5 if NATIVE else 2):
            self.assertEqual(self.runs_at_once(2), [(0, b"")] * 2, f"attempt {attempt}")
            for name, content in expected.items():
                self.assertEqual(read(self.path(name)), content, name)
            self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])


    @unittest.skipIf(NATIVE, "the Windows program under Wine")
    def test_three_runs_at_once_under_wine(self):
        expected = {}
        for g in range(300):
            fields = (str(g + 1), "2", "3/45")
            entries = [f"{n:06d};{'x' * 40}".encode() for n in range(20)]
            write(self.path("in", f"{g}.txt"), summary(fields, entries))
            expected[summary_name(fields)] = summary(fields, entries)
        for round in range(10):
            self.assertEqual(self.runs_at_once(3), [(0, b"")] * 3, f"round {round}")
            for name, content in expected.items():
                self.assertEqual(read(self.path(name)), content, f"round {round}: {name}")
            self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])


class SecondNameTest(ConverterTest):
    """A summary with a second hard link is written in place: both names
    show the new summary."""

    def test_summary_with_a_second_name(self):
        write(self.path("in", "a.txt"), summary(HEADER, [b"new entry"]))
        target = self.path(summary_name(HEADER))
        write(target, OLD)
        os.link(target, self.path("Kopie.dat"))
        run = self.run_converter()
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertEqual(read(target), NEW)
        self.assertEqual(read(self.path("Kopie.dat")), NEW)
        self.assertEqual(os.stat(target).st_ino, os.stat(self.path("Kopie.dat")).st_ino)


class NoRemovalTest(ConverterTest):
    """A folder where files can be created and written but not removed (on
    NTFS "Schreiben" without "Ändern"; here the append-only attribute, which
    forbids every removal and rename)."""

    def test_folder_without_removal(self):
        write(self.path("in", "a.txt"), summary(HEADER, [b"first"]))
        target = self.path(summary_name(HEADER))
        write(target, OLD)
        if subprocess.run(["chattr", "+a", self.dir], capture_output=True).returncode != 0:
            self.skipTest("no append-only folders here (needs root and ext4)")
        self.addCleanup(subprocess.run, ["chattr", "-a", self.dir])
        for entry in (b"first", b"second"):
            write(self.path("in", "a.txt"), summary(HEADER, [entry]))
            run = self.run_converter()
            self.assertEqual((run.status, run.stderr), (0, b""), entry)
            self.assertEqual(read(target), summary(HEADER, [entry]))
            # Natively no temporary file is made there. Windows learns only
            # at the removal: one it cannot remove is cut to nothing and
            # named, so no copy of the payroll stays.
            leftovers = [n for n in os.listdir(self.dir) if n.endswith(".tmp")]
            if NATIVE:
                self.assertEqual(leftovers, [])
            for name in leftovers:
                self.assertEqual(read(self.path(name)), b"")
                self.assertIn(f"    Leftover file that could not be removed: {name}\n".encode(),
                              run.stdout)


# rwx for the owner and the owning group, r-x for OFFICE, nothing for others.
DEFAULT_ACL = posix_acl((0x01, 7, None), (0x04, 7, None), (0x08, 5, OFFICE), (0x10, 7, None),
                        (0x20, 0, None))

# Polls the temporary files in the runs' private folders of the folder
# `work` until the file `stop` appears; prints how often it was refused, how
# often it opened one, and the bytes read through it.
POLLER = """
import errno, os, sys
work, stop = sys.argv[1], sys.argv[2]
refused = opened = seen = 0
while not os.path.exists(stop):
    for folder in [n for n in os.listdir(work) if n.startswith("Zusammenfassung.tmp.")]:
        for name in ("t1", "t2"):
            try:
                fd = os.open(os.path.join(work, folder, name), os.O_RDONLY | os.O_NONBLOCK)
            except OSError as e:
                refused += e.errno == errno.EACCES
                continue
            opened += 1
            seen += len(os.read(fd, 1 << 20))
            os.close(fd)
print(refused, opened, seen)
"""


# LeakSanitizer cannot work under ptrace.
TRACED = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")

# A Python other users can run, wherever the tests' own lies.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def in_place_export(tag, count):
    return [f"{n:08d};{tag};{'x' * 100}".encode() for n in range(count)]


@unittest.skipUnless(NATIVE and os.geteuid() == 0,
                     "runs the native program as other users, which needs root")
class ConfidentialReplacementTest(ConverterTest):
    """Payroll is never readable, even for a moment, by a colleague the old
    summary shut out, and clerks writing in place take turns."""

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.converter = shutil.copy(CONVERTER, self.path("converter"))
        os.chmod(self.converter, 0o755)

    def shared_folder(self, old_owner, old_mode, name="shared"):
        work = self.path(name)
        os.mkdir(work)
        os.chown(work, 0, OFFICE)
        os.chmod(work, 0o2775)
        write(os.path.join(work, "log.txt"), "")
        os.chmod(os.path.join(work, "log.txt"), 0o666)
        target = os.path.join(work, summary_name(HEADER))
        write(target, OLD)
        os.chown(target, old_owner, LOHN)
        os.chmod(target, old_mode)
        return work, target

    @unittest.skipUnless(strace_available(), "needs strace")
    def test_a_colleague_shut_out_never_opens_the_new_summary(self):
        for row, umask in (("setgid folder", 0o022), ("setgid folder with a default ACL", 0o077)):
            with self.subTest(row):
                work, target = self.shared_folder(OWNER, 0o640, row)
                if row.endswith("ACL"):
                    os.setxattr(work, "system.posix_acl_default", DEFAULT_ACL)
                export = os.path.join(work, "in", "a.txt")
                write(export, summary(HEADER, [b"new entry"]))
                # The payroll's own rights, which the old summary has too.
                if os.path.exists(export) and "system.posix_acl_access" in os.listxattr(export):
                    os.removexattr(export, "system.posix_acl_access")
                os.chown(export, OWNER, LOHN)
                os.chmod(export, 0o640)
                inode = os.stat(target).st_ino
                stop = self.path("stop")
                poller = subprocess.Popen([PYTHON, "-c", POLLER, work, stop],
                                          user=READER, group=OFFICE, extra_groups=[],
                                          stdout=subprocess.PIPE)
                # Every call that changes or reads the temporary file's
                # metadata is slowed, so the poller has time to try.
                delayed = "fchown,fchmod,fsetxattr,fremovexattr,flistxattr,fgetxattr,ioctl"
                proc = subprocess.run(
                    ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={delayed}",
                     "-e", f"inject={delayed}:delay_enter=100000", "setpriv",
                     f"--reuid={OWNER}", f"--regid={LOHN}", f"--groups={OFFICE}", self.converter],
                    cwd=work, capture_output=True, timeout=120, umask=umask, env=TRACED)
                write(stop, "")
                refused, opened, seen = map(int, poller.communicate(timeout=60)[0].split())
                os.remove(stop)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(read(target), NEW)
                self.assertNotEqual(os.stat(target).st_ino, inode, "renamed into place")
                self.assertEqual((os.stat(target).st_uid, os.stat(target).st_gid,
                                  oct(os.stat(target).st_mode & 0o7777)), (OWNER, LOHN, "0o640"))
                self.assertGreater(refused, 0, "the poller met the temporary file")
                self.assertEqual((opened, seen), (0, 0))

    @unittest.skipUnless(strace_available(), "needs strace")
    def test_runs_writing_in_place_take_turns(self):
        # The owner's summary, which the clerks of LOHN write in place.
        work, target = self.shared_folder(OWNER, 0o664)
        first, second = in_place_export("first", 4000), in_place_export("second", 4000)
        export = os.path.join(work, "in", "a.txt")
        write(export, summary(HEADER, first))
        os.chmod(export, 0o666)
        clerk = ["setpriv", f"--reuid={RUNNER}", f"--regid={USERS}", f"--groups={LOHN},{OFFICE}"]
        # The first run stops for 3 s after its first 64 KiB request.
        held = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=writev",
             "-e", "inject=writev:delay_enter=3000000:when=2", *clerk, self.converter],
            cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=TRACED)
        deadline = time.monotonic() + 60
        while b";first;" not in read(target)[:100]:
            self.assertLess(time.monotonic(), deadline, "the first run began writing")
            time.sleep(0.01)
        write(export, summary(HEADER, second))
        later = subprocess.run(clerk + [self.converter], cwd=work, capture_output=True,
                               timeout=120)
        self.assertEqual(held.wait(timeout=120), 0, held.stderr.read())
        held.stderr.close()
        self.assertEqual((later.returncode, later.stderr), (0, b""))
        self.assertIn(b"    Waiting for another run writing this file\n", later.stdout)
        self.assertEqual(read(target), summary(HEADER, second))
        self.assertEqual(os.stat(target).st_uid, OWNER, "written in place")

    def test_leftovers_are_named_where_they_cannot_be_removed(self):
        """A killed run of the owner left its temporary file in a sticky
        folder: a clerk's run may not remove it and names it; the owner's
        next run removes it."""
        work, target = self.shared_folder(OWNER, 0o664)
        os.chmod(work, 0o3775)
        write(os.path.join(work, "in", "a.txt"), summary(HEADER, [b"new entry"]))
        leftover = target + ".tmp"
        write(leftover, OLD)
        os.chown(leftover, OWNER, OFFICE)
        os.chmod(leftover, 0o600)
        line = f"    Leftover file that could not be removed: {summary_name(HEADER)}.tmp\n"
        for uid, groups, named in ((RUNNER, [LOHN, OFFICE], True), (OWNER, [OFFICE], False)):
            with self.subTest(uid=uid):
                proc = subprocess.run([self.converter], cwd=work, user=uid, group=LOHN,
                                      extra_groups=groups, capture_output=True, timeout=60)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(read(target), NEW)
                self.assertEqual(line.encode() in proc.stdout, named, proc.stdout)
                self.assertEqual(os.path.exists(leftover), named)

    @unittest.skipUnless(can_mount(), "needs mount namespaces")
    def test_a_full_disk_keeps_the_old_summary_written_in_place(self):
        exports = self.path("exports")
        write(os.path.join(exports, "a.txt"), summary(HEADER, in_place_export("new", 6000)))
        old = summary(HEADER, in_place_export("old", 800))
        write(self.path("old.txt"), old)
        name = summary_name(HEADER)
        script = f"""
            set -e
            mkdir "$1/work"
            mount -t tmpfs -o size=512k,mode=0777 tmpfs "$1/work"
            cp "$1/old.txt" "$1/work/{name}"
            chown {OWNER}:{LOHN} "$1/work/{name}"
            chmod 664 "$1/work/{name}"
            mkdir "$1/work/in"
            mount --bind "$1/exports" "$1/work/in"
            cd "$1/work"
            status=0
            setpriv --reuid={RUNNER} --regid={USERS} --groups={LOHN} "$1/converter" \
                >/dev/null 2>"$1/stderr" || status=$?
            echo $status >"$1/status"
            cp "$1/work/{name}" "$1/after"
            ls -a "$1/work" >"$1/listing"
        """
        proc = in_mount_namespace(self, script)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(read(self.path("status")), b"1\n")
        self.assertTrue(read(self.path("stderr")).endswith(b"(os error 28)\n"),
                        read(self.path("stderr")))
        self.assertEqual(read(self.path("after")), old)
        self.assertNotIn(b".tmp", read(self.path("listing")))


@unittest.skipUnless(HOLD_FILE, "needs the Windows helper that holds a file")
class HeldSummaryTest(ConverterTest):
    """A summary another program keeps open: what it shares decides. Where it
    shares writing, the summary is written (in place where it does not share
    deletion, which ReplaceFileW needs); otherwise the run fails with 32.
    The file the program holds stays under the name but where it shares
    deletion."""

    def test_each_sharing_mode(self):
        for share, status in (("none", 1), ("r", 1), ("rw", 0), ("rwd", 0)):
            with self.subTest(share):
                write(self.path("in", "a.txt"), summary(HEADER, [b"new entry"]))
                write(self.path(summary_name(HEADER)), OLD)
                run = self.run_while_held(summary_name(HEADER), "30", share)
                self.assertEqual(run.status, status, run.stderr)
                if share != "rwd":
                    self.assertEqual(self.holder_word, b"kept")
                if status == 0:
                    self.assertEqual(read(self.path(summary_name(HEADER))), NEW)
                else:
                    self.assertTrue(run.stderr.endswith(b"(os error 32)\n"), run.stderr)
                    self.assertEqual(read(self.path(summary_name(HEADER))), OLD)
                self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])


@unittest.skipUnless(HOLD_FILE, "needs the Windows helper that holds a file")
class WineLeftoversTest(ConverterTest):
    """Under Wine: what killed runs, older versions or a colleague left in
    the folder goes where nobody holds it, whatever its group; what stays
    is named in the block."""

    def test_leftovers_of_any_group(self):
        alone = "Zusammenfassung_9_9_9_99.txt.old.tmp"  # a backup without its summary
        other = "Zusammenfassung_8_8_8_88.txt.tmp"  # a group not in this run
        dead = "Zusammenfassung.tmp.abc"  # an earlier run's private folder
        for held in (None, alone, other):
            with self.subTest(held=held):
                write(self.path("in", "a.txt"), summary(HEADER, [b"new entry"]))
                for name in (alone, other):
                    write(self.path(name), OLD)
                write(self.path(dead, summary_name(HEADER) + ".tmp"), OLD)
                if held:
                    run = self.run_while_held(held, "30", "rw")
                else:
                    run = self.run_converter()
                self.assertEqual((run.status, run.stderr), (0, b""))
                self.assertEqual(read(self.path(summary_name(HEADER))), NEW)
                named = [line.split(b": ", 1)[1].decode()
                         for line in run.stdout.split(b"\n")
                         if b"    Leftover file that could not be removed: " in line]
                self.assertEqual(named, [held] if held else [])
                left = sorted(n for n in os.listdir(self.dir) if ".tmp" in n)
                self.assertEqual(left, [held] if held else [])
                if held:
                    os.remove(self.path(held))


if __name__ == "__main__":
    unittest.main(verbosity=2)

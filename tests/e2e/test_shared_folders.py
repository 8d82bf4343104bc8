#!/usr/bin/env python3
"""Summaries replaced in folders as offices share them: what the old summary
had (owner, group, permission bits, ACL, attributes, its other names) stays,
a folder where writing in place works never makes the run fail, and two runs
at once leave every summary whole.

Natively the table runs the converter as other users (it needs root to become
them). Under Wine: a summary another program holds with each sharing mode,
and a folder where nothing can be removed.
"""
import os
import shutil
import struct
import subprocess
import unittest

from test_e2e import CONVERTER, EMULATOR, HOLD_FILE, NATIVE, ConverterTest, read, write
from test_robustness import can_mount, in_mount_namespace, summary, summary_name

OWNER, RUNNER, READER = 1001, 1002, 1003
LOHN, USERS, STRANGERS = 2000, 100, 3000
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


def metadata(path):
    st = os.lstat(path)
    attributes = {}
    try:
        for name in os.listxattr(path, follow_symlinks=False):
            attributes[name] = os.getxattr(path, name, follow_symlinks=False)
    except OSError:
        pass
    return (st.st_uid, st.st_gid, oct(st.st_mode), attributes)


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
                              extra_groups=list(groups), capture_output=True, timeout=60)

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
        }
        for row, (setup, groups) in rows.items():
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
                proc = self.run_as(work, groups=groups)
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


if __name__ == "__main__":
    unittest.main(verbosity=2)

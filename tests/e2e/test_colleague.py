#!/usr/bin/env python3
"""A colleague who may create, delete and rename files in the shared folder
but may not read the payroll: she can neither read, forge, redirect nor stall
a summary. Natively, as unprivileged users of a setgid folder of the group
office: the clerk (office, payroll) runs the converter on exports of
`0640 clerk:payroll`; the colleague is in office only; a payroll colleague
is in both.
"""
import ctypes
import errno
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

from test_e2e import CONVERTER, NATIVE, ConverterTest, read, write
from test_robustness import summary, summary_name

HEADER = ("1", "2", "12/2023")
OLD = summary(HEADER, [b"old entry", b"an older and longer entry than the new ones"])
NEW = summary(HEADER, [b"new entry"])
NAME = summary_name(HEADER)
REPLACED = ("    Replaced a file whose rights let more people read it than read the exports: "
            + NAME)
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

USERS = {"korvo-clerk": ["korvo-office", "korvo-payroll"],
         "korvo-colleague": ["korvo-office"],
         "korvo-payroll2": ["korvo-office", "korvo-payroll"]}


def ensure_accounts():
    """The users and groups, made once on this machine; their ids."""
    for group in ("korvo-office", "korvo-payroll"):
        if subprocess.run(["getent", "group", group], capture_output=True).returncode != 0:
            subprocess.run(["groupadd", group], check=True, capture_output=True)
    for user, groups in USERS.items():
        if subprocess.run(["getent", "passwd", user], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "-M", "-N", "-g", groups[0], "-G", ",".join(groups),
                            "-s", "/usr/sbin/nologin", user], check=True, capture_output=True)
    ids = {}
    for name in list(USERS) + ["korvo-office", "korvo-payroll"]:
        kind = "passwd" if name in USERS else "group"
        entry = subprocess.run(["getent", kind, name], capture_output=True, text=True).stdout
        ids[name] = int(entry.split(":")[2])
    return ids


def can_make_accounts():
    return (NATIVE and os.geteuid() == 0 and shutil.which("useradd") and shutil.which("setpriv")
            and shutil.which("groupadd"))


# Swaps whatever appears in the folder (the temporary file, a private
# folder) with her forged summary, at once on its creation (inotify and
# renameat2's RENAME_EXCHANGE). Prints how many swaps worked.
RACER = r"""
import ctypes, os, struct, sys
work, forged, stop = sys.argv[1], sys.argv[2], sys.argv[3]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
libc.inotify_add_watch(fd, work.encode(), 0x100 | 0x80)  # IN_CREATE | IN_MOVED_TO
swaps = 0
print("ready", flush=True)
while not os.path.exists(stop):
    data = os.read(fd, 65536)
    at = 0
    while at < len(data):
        wd, mask, cookie, length = struct.unpack_from("iIII", data, at)
        name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
        at += 16 + length
        # Not the summary itself once it is in place: in a folder she may
        # write she can always rename that, as after any run.
        if name in ("", os.path.basename(forged), os.path.basename(stop), "log.txt") or (
                name.startswith("Zusammenfassung_") and name.endswith(".txt")):
            continue
        if libc.renameat2(-100, os.path.join(work, name).encode(), -100,
                          forged.encode(), 2) == 0:  # RENAME_EXCHANGE
            swaps += 1
print(swaps, flush=True)
"""


@unittest.skipUnless(can_make_accounts(), "needs root to make and become other users")
class ColleagueTest(ConverterTest):
    def setUp(self):
        super().setUp()
        self.ids = ensure_accounts()
        os.chmod(self.dir, 0o755)
        self.converter = shutil.copy(CONVERTER, self.path("converter"))
        os.chmod(self.converter, 0o755)

    def as_user(self, user):
        groups = ",".join(str(self.ids[g]) for g in USERS[user])
        return ["setpriv", f"--reuid={self.ids[user]}", f"--regid={self.ids[USERS[user][0]]}",
                f"--groups={groups}"]

    def shared(self, name, sticky=False, old=True):
        """The office's folder with the clerk's export and last month's summary."""
        work = self.path(name)
        os.mkdir(work)
        os.chown(work, 0, self.ids["korvo-office"])
        os.chmod(work, 0o3775 if sticky else 0o2775)
        export = os.path.join(work, "in", "a.txt")
        write(export, summary(HEADER, [b"new entry"]))
        for path in (os.path.dirname(export), export):
            os.chown(path, self.ids["korvo-clerk"], self.ids["korvo-payroll"])
        os.chmod(os.path.dirname(export), 0o2750)
        os.chmod(export, 0o640)
        if old:
            self.own(os.path.join(work, NAME), OLD, "korvo-clerk", "korvo-payroll", 0o640)
        return work

    def own(self, path, content, user, group, mode):
        write(path, content)
        os.chown(path, self.ids[user], self.ids[group])
        os.chmod(path, mode)

    def as_colleague(self, code, *args):
        subprocess.run(self.as_user("korvo-colleague") + [PYTHON, "-c", code, *args],
                       check=True, capture_output=True, timeout=60)

    def run_clerk(self, work, timeout=120):
        start = time.monotonic()
        proc = subprocess.run(self.as_user("korvo-clerk") + [self.converter], cwd=work,
                              capture_output=True, timeout=timeout, umask=0o022)
        proc.seconds = time.monotonic() - start
        proc.block = block(proc.stdout)
        return proc

    def colleague_reads(self, path):
        return subprocess.run(self.as_user("korvo-colleague") + ["cat", path],
                              capture_output=True).returncode == 0

    def assert_clerks_summary(self, path):
        """The new summary, the clerk's, which no one outside payroll reads."""
        st = os.lstat(path)
        self.assertEqual(read(path), NEW)
        self.assertEqual(st.st_uid, self.ids["korvo-clerk"])
        self.assertFalse(self.colleague_reads(path), oct(st.st_mode))
        self.assertEqual(st.st_mode & 0o004, 0)
        if st.st_gid != self.ids["korvo-payroll"]:
            self.assertEqual(st.st_mode & 0o040, 0)

    def test_each_attack_of_a_colleague(self):
        planted = self.path("planted.txt")
        home = self.path("clerks-own.dat")

        def own_file(work):  # 1: her own file at the summary's name
            os.remove(os.path.join(work, NAME))
            self.as_colleague("import os, sys; open(sys.argv[1], 'w').close(); "
                              "os.chmod(sys.argv[1], 0o666)", os.path.join(work, NAME))

        def links(work):  # 2: links at the summary's name and at log.txt
            self.own(planted, "hers", "korvo-colleague", "korvo-office", 0o666)
            self.own(home, "the clerk's own file", "korvo-clerk", "korvo-payroll", 0o600)
            os.remove(os.path.join(work, NAME))
            self.as_colleague("import os, sys; os.symlink(sys.argv[1], sys.argv[2]); "
                              "os.symlink(sys.argv[3], sys.argv[4])",
                              planted, os.path.join(work, NAME), home,
                              os.path.join(work, "log.txt"))

        def fifo(work):  # 3: a FIFO nobody reads
            os.remove(os.path.join(work, NAME))
            self.as_colleague("import os, sys; os.mkfifo(sys.argv[1], 0o666)",
                              os.path.join(work, NAME))

        def deleted(work):  # 5: she deletes the old summary
            self.as_colleague("import os, sys; os.remove(sys.argv[1])", os.path.join(work, NAME))

        def planted_lock(work):  # 6: a planted, locked temporary file
            code = ("import fcntl, os, sys, time; f = open(sys.argv[1], 'w'); "
                    "fcntl.flock(f, fcntl.LOCK_EX); print('held', flush=True); time.sleep(60)")
            holder = subprocess.Popen(self.as_user("korvo-colleague") + [
                PYTHON, "-c", code, os.path.join(work, NAME + ".tmp")], stdout=subprocess.PIPE)
            self.assertEqual(holder.stdout.readline(), b"held\n")
            self.addCleanup(holder.wait)
            self.addCleanup(holder.kill)
            self.addCleanup(holder.stdout.close)

        def other_group(work):  # 7: another group's temporary file, which stays
            self.as_colleague("import os, sys; open(sys.argv[1], 'w').write('copy'); "
                              "os.chmod(sys.argv[1], 0o600)",
                              os.path.join(work, "Zusammenfassung_9_9_9_2099.txt.tmp"))

        def payroll_colleague(work):  # a payroll colleague's summary, within the bound
            self.own(os.path.join(work, NAME), OLD, "korvo-payroll2", "korvo-payroll", 0o660)

        # row: setup, sticky folder, the summary's name afterwards, block lines
        rows = {
            "1 her own file": (own_file, False, NAME, [REPLACED]),
            "1 her own file, sticky folder": (own_file, True, "(2)", [
                f"    Summary not written by this run: {NAME}"]),
            "2 links at the summary and at log.txt": (links, False, NAME, [REPLACED]),
            "3 a FIFO": (fifo, False, NAME, [REPLACED]),
            "5 old summary deleted": (deleted, False, NAME, []),
            "6 a planted, locked temporary file": (planted_lock, False, NAME, [
                f"    Leftover file that could not be removed: {NAME}.tmp"]),
            "7 another group's temporary file, sticky folder": (other_group, True, NAME, [
                "    Leftover file that could not be removed: "
                "Zusammenfassung_9_9_9_2099.txt.tmp"]),
            "a payroll colleague's summary": (payroll_colleague, False, NAME, []),
        }
        for row, (setup, sticky, written, lines) in rows.items():
            with self.subTest(row):
                work = self.shared(row, sticky)
                setup(work)
                proc = self.run_clerk(work, timeout=30)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertLess(proc.seconds, 10, "nothing is waited for")
                self.assertEqual(proc.block, lines)
                target = os.path.join(work, NAME)
                if written == "(2)":
                    self.assertEqual(os.stat(target).st_uid, self.ids["korvo-colleague"])
                    self.assertEqual(read(target), b"")
                    self.assert_clerks_summary(os.path.join(work, NAME[:-4] + " (2).txt"))
                elif setup is payroll_colleague:
                    st = os.stat(target)
                    self.assertEqual((st.st_uid, oct(st.st_mode & 0o777)),
                                     (self.ids["korvo-payroll2"], "0o660"))
                    self.assertEqual(read(target), NEW)
                else:
                    self.assertTrue(os.path.isfile(target) and not os.path.islink(target))
                    self.assert_clerks_summary(target)
                if setup is links:
                    self.assertEqual(read(planted), b"hers")
                    self.assertEqual(read(home), b"the clerk's own file")
                    self.assertTrue(proc.stderr.startswith(b"[korvo-log][ERRCODE::Write]"))
                else:
                    self.assertEqual(proc.stderr, b"")
                # No copy of the payroll stays behind.
                self.assertEqual([n for n in os.listdir(work)
                                  if n.startswith("Zusammenfassung.tmp.")], [])

    def test_a_swap_at_the_temporary_files_creation_never_puts_her_file_in_place(self):
        """4: an inotify racer swaps whatever the run creates in the folder
        with her forged summary, 20 times."""
        swaps = 0
        for attempt in range(20):
            with self.subTest(attempt=attempt):
                work = self.shared(f"race {attempt}", old=attempt % 2 == 0)
                forged = os.path.join(work, "forged")
                stop = os.path.join(work, "stop")
                self.as_colleague("import os, sys; open(sys.argv[1], 'w').write('forged'); "
                                  "os.chmod(sys.argv[1], 0o666)", forged)
                racer = subprocess.Popen(self.as_user("korvo-colleague") + [
                    PYTHON, "-c", RACER, work, forged, stop], stdout=subprocess.PIPE)
                self.assertEqual(racer.stdout.readline(), b"ready\n")
                proc = self.run_clerk(work)
                self.as_colleague("open(__import__('sys').argv[1], 'w').close()", stop)
                swaps += int(racer.stdout.readline())
                racer.wait(timeout=30)
                racer.stdout.close()
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assert_clerks_summary(os.path.join(work, NAME))
                # Whatever she swapped away, no payroll is hers to read.
                for name in os.listdir(work):
                    path = os.path.join(work, name)
                    if os.path.isfile(path) and name not in ("log.txt",):
                        self.assertFalse(self.colleague_reads(path) and b"new entry" in read(path),
                                         name)
        self.assertGreater(swaps, 0, "the racer met what the runs created")

    def test_a_lock_of_another_program_is_waited_for_30_s_in_the_whole_run(self):
        """6: a payroll colleague's program holds two summaries: the run waits
        30 s in all, says who holds them, and records both written in place."""
        work = self.shared("held")
        second = ("1", "3", "12/2023")
        write(os.path.join(work, "in", "b.txt"), summary(second, [b"new entry"]))
        os.chown(os.path.join(work, "in", "b.txt"), self.ids["korvo-clerk"],
                 self.ids["korvo-payroll"])
        os.chmod(os.path.join(work, "in", "b.txt"), 0o640)
        names = [NAME, summary_name(second)]
        for name in names:
            self.own(os.path.join(work, name), OLD, "korvo-clerk", "korvo-payroll", 0o660)
        code = ("import fcntl, sys, time; fs = [open(p, 'rb') for p in sys.argv[1:]]; "
                "[fcntl.flock(f, fcntl.LOCK_EX) for f in fs]; print('held', flush=True); "
                "time.sleep(120)")
        holder = subprocess.Popen(self.as_user("korvo-payroll2") + [
            PYTHON, "-c", code, *[os.path.join(work, n) for n in names]], stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            proc = self.run_clerk(work)
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertGreaterEqual(proc.seconds, 30)
        self.assertLess(proc.seconds, 40)
        records = [r[20:] for r in proc.stdout.decode().split("\n")]
        self.assertEqual(records.count("    Waiting for another program holding this file"), 1)
        self.assertEqual(sorted(proc.block), [
            f"    Written in place, where a kill in the middle leaves it part old: {n}"
            for n in sorted(names)])

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_kill_at_every_step_leaves_each_summary_whole(self):
        """Killed at each step of the writing phase, with a colleague's lock
        on a planted temporary file and a directory at another temporary
        name: every summary is the whole old or the whole new one."""
        steps = "openat,mkdirat,fchmod,fsetxattr,fchown,writev,write,renameat,renameat2," \
                "linkat,unlinkat,ftruncate,fallocate,flock,close"
        work = self.shared("killed")
        second = ("1", "3", "12/2023")
        names = [NAME, summary_name(second)]
        write(os.path.join(work, "in", "b.txt"), summary(second, [b"new entry"]))
        os.mkdir(os.path.join(work, names[1] + ".tmp"))
        self.own(os.path.join(work, names[1]), OLD, "korvo-clerk", "korvo-payroll", 0o640)
        code = ("import fcntl, sys, time; f = open(sys.argv[1], 'w'); "
                "fcntl.flock(f, fcntl.LOCK_EX); print('held', flush=True); time.sleep(300)")
        holder = subprocess.Popen(self.as_user("korvo-colleague") + [
            PYTHON, "-c", code, os.path.join(work, NAME + ".tmp")], stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        new = {NAME: NEW, names[1]: summary(second, [b"new entry"])}
        killed_runs = 0
        for step in range(1, 400):
            proc = subprocess.run(
                ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={steps}",
                 "-e", f"inject={steps}:signal=KILL:when={step}"] + self.as_user("korvo-clerk")
                + [self.converter], cwd=work, capture_output=True, timeout=60,
                env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
            for name in names:
                content = read(os.path.join(work, name)) if os.path.exists(
                    os.path.join(work, name)) else None
                self.assertIn(content, (OLD, new[name], None) if name == NAME
                              else (OLD, new[name]), f"step {step}: {name}")
            if proc.returncode == 0:
                break
            killed_runs += 1
        self.assertGreater(killed_runs, 10)
        proc = self.run_clerk(work)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        for name in names:
            self.assertEqual(read(os.path.join(work, name)), new[name])
        self.assertEqual([n for n in os.listdir(work) if n.startswith("Zusammenfassung.tmp.")], [])


def block(stdout):
    """The check block's lines, without their time stamps."""
    records = [line[20:] for line in stdout.decode().split("\n") if line]
    if "#### Check before importing:" not in records:
        return []
    return records[records.index("#### Check before importing:") + 1:]


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""Makes the release zip of a build folder, and SHA256SUMS beside it.

    write_package.py <cmake> <build folder> <zip> <source folder>

Installs the build, stripped, into <build folder>/package-stage and packs that
folder. It refuses a build that could not name its commit (see
source_commit.cmake): whoever holds the zip must be able to rebuild it.
The zip is the same bytes wherever and whenever it is made from the same
sources: entries in sorted order, no extra fields (no user, group or file
times of the build), every entry dated with the source's time and given fixed
permissions (0755 for what the install made executable, 0644 otherwise); strip
writes the same time into the program's PE header instead of its own.
The source's time is SOURCE_DATE_EPOCH when set, else the time of the commit
the source folder is checked out at, else 1980-01-01, the earliest time a zip
can hold.
"""

import hashlib
import os
import shutil
import stat
import subprocess
import sys
import time
import zipfile

EARLIEST = 315532800  # 1980-01-01 00:00:00 UTC


def source_date_epoch(source):
    """The time every entry carries, in seconds since 1970, and where it came from."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"]), "SOURCE_DATE_EPOCH"
    try:
        git = ["git", "-C", source]
        top = subprocess.run(git + ["rev-parse", "--show-toplevel"], capture_output=True,
                             text=True, check=True).stdout.strip()
        # A copy of the sources inside some other checkout is not that checkout's commit.
        if os.path.realpath(top) == os.path.realpath(source):
            commit = subprocess.run(git + ["log", "-1", "--format=%ct"], capture_output=True,
                                    text=True, check=True).stdout.strip()
            return int(commit), "the commit"
    except (OSError, subprocess.CalledProcessError, ValueError):
        pass
    return EARLIEST, "no commit: fixed"


def entry(name, path, epoch):
    info = zipfile.ZipInfo(name, time.gmtime(epoch)[:6])
    info.create_system = 3  # Unix, so that the permissions below count
    mode = 0o755 if os.stat(path).st_mode & stat.S_IXUSR else 0o644
    info.external_attr = (stat.S_IFREG | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def built_commit(build):
    """The commit the build named in its version resource and guide."""
    try:
        with open(os.path.join(build, "generated", "commit"), encoding="ascii") as f:
            return f.read().strip()
    except OSError:
        return ""


def main(cmake, build, package, source):
    commit = built_commit(build)
    if not commit:
        sys.exit("write_package.py: the sources are no Git checkout, so the package could not "
                 "name its commit; configure with -DCONVERTER_COMMIT=<hash>")
    epoch, origin = source_date_epoch(source)
    epoch = max(epoch, EARLIEST)
    stage = os.path.join(build, "package-stage")
    shutil.rmtree(stage, ignore_errors=True)
    subprocess.run([cmake, "--install", build, "--prefix", stage, "--strip"], check=True,
                   env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))
    names = sorted(os.path.relpath(os.path.join(folder, name), stage).replace(os.sep, "/")
                   for folder, _, files in os.walk(stage) for name in files)
    with zipfile.ZipFile(package, "w", compresslevel=9) as archive:
        for name in names:
            path = os.path.join(stage, name)
            with open(path, "rb") as f:
                archive.writestr(entry(name, path, epoch), f.read())
    with open(package, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(os.path.dirname(package), "SHA256SUMS"), "w", encoding="ascii",
              newline="\n") as f:
        f.write(f"{digest}  {os.path.basename(package)}\n")
    stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(epoch))
    print(f"{package}: commit {commit}, {len(names)} files dated {stamp} ({origin})\n{digest}")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])

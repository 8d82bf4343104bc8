#!/usr/bin/env python3
"""Runs one test binary or suite and passes only when it reached its end.

A test program that crashes, exits early or throws can still exit 0 (Wine
does so for an unhandled page fault), so the exit status alone proves
nothing: this runner also demands the closing summary of the test framework,
and that its counts agree with the tests it saw start.

    run_checked.py gtest|unittest COUNT_FILE -- COMMAND...

The output passes through unchanged. On success COUNT_FILE gets one line,
"N passed, S skipped", for the test script's per-suite summary.
"""
import re
import subprocess
import sys


def check_gtest(lines):
    """The verdict on a GoogleTest binary's output: (passed, skipped) or an error."""
    ran = passed = None
    skipped = 0
    started = finished = 0
    for line in lines:
        if line.startswith("[ RUN      ] "):
            started += 1
        elif re.fullmatch(r"\[ {7}OK \] .* \(\d+ ms\)|\[  SKIPPED \] .* \(\d+ ms\)", line):
            finished += 1
        elif line.startswith("[  FAILED  ] "):
            return "a test failed: " + line
        if m := re.fullmatch(r"\[==========\] (\d+) tests? from \d+ test suites? ran\..*", line):
            ran = int(m[1])
        elif m := re.fullmatch(r"\[  PASSED  \] (\d+) tests?\.", line):
            passed = int(m[1])
        elif m := re.fullmatch(r"\[  SKIPPED \] (\d+) tests?, listed below:", line):
            skipped = int(m[1])
    if passed is None or ran is None:
        return "no closing [  PASSED  ] line: the program did not reach its end"
    if started != ran or finished != ran or passed + skipped != ran:
        return (f"counts disagree: {started} started, {finished} finished, {ran} ran, "
                f"{passed} passed, {skipped} skipped")
    if ran == 0:
        return "no test ran"
    return passed, skipped


def check_unittest(lines):
    """The verdict on a Python unittest run's output."""
    ran = None
    for i, line in enumerate(lines):
        if m := re.fullmatch(r"Ran (\d+) tests? in [0-9.]+s", line):
            ran, rest = int(m[1]), [l for l in lines[i + 1:] if l.strip()]
    if ran is None:
        return "no closing 'Ran N tests' line: the suite did not reach its end"
    if not rest or not re.fullmatch(r"OK( \(.*\))?", rest[0]):
        return "the suite did not end with OK: " + (rest[0] if rest else "nothing")
    # Skipped subtests count in "skipped=" but not in "Ran": a test counts
    # as skipped only where its own line (verbose output) says so.
    skipped = re.search(r"skipped=(\d+)", rest[0])
    skipped = int(skipped[1]) if skipped else 0
    whole = sum(1 for line in lines if re.match(r"\S+ \(.*\) \.\.\. skipped", line))
    if ran - whole <= 0:
        return "no test ran"
    return ran - whole, skipped


CHECKS = {"gtest": check_gtest, "unittest": check_unittest}


def main(argv):
    if len(argv) < 4 or argv[0] not in CHECKS or argv[2] != "--":
        sys.exit(__doc__)
    kind, count_file, command = argv[0], argv[1], argv[3:]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = []
    for raw in proc.stdout:
        sys.stdout.buffer.write(raw)
        sys.stdout.flush()
        lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
    status = proc.wait()
    verdict = f"exit status {status}" if status != 0 else CHECKS[kind](lines)
    if isinstance(verdict, str):
        print(f"run_checked: FAILED: {verdict}", flush=True)
        return 1
    passed, skipped = verdict
    with open(count_file, "w", encoding="utf-8") as f:
        f.write(f"{passed} passed, {skipped} skipped\n")
    print(f"run_checked: {passed} passed, {skipped} skipped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""The test runner passes a test program only when it reached its end."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_checked  # noqa: E402

HEAD = ["[==========] Running 2 tests from 1 test suite.",
        "[ RUN      ] A.One", "[       OK ] A.One (0 ms)"]
TWO = HEAD + ["[ RUN      ] A.Two", "[       OK ] A.Two (1 ms)",
              "[==========] 2 tests from 1 test suite ran. (1 ms total)"]


class Verdicts(unittest.TestCase):
    def test_gtest_outputs(self):
        skipped = HEAD + ["[ RUN      ] A.Two", "[  SKIPPED ] A.Two (0 ms)",
                          "[==========] 2 tests from 1 test suite ran. (1 ms total)",
                          "[  PASSED  ] 1 test.", "[  SKIPPED ] 1 test, listed below:",
                          "[  SKIPPED ] A.Two"]
        cases = [
            ("whole", TWO + ["[  PASSED  ] 2 tests."], (2, 0)),
            ("a skipped test", skipped, (1, 1)),
            ("crashed in the second test", HEAD + ["[ RUN      ] A.Two"], "no closing"),
            ("a failure before the end", HEAD + ["[ RUN      ] A.Two", "x.cpp:3: Failure",
                                                 "[  FAILED  ] A.Two (0 ms)"], "failed"),
            ("a failure in the summary", TWO + ["[  PASSED  ] 1 test.",
                                                "[  FAILED  ] 1 test, listed below:"], "failed"),
            ("a passed count short of the run", TWO + ["[  PASSED  ] 1 test."], "disagree"),
            ("nothing ran", ["[==========] 0 tests from 0 test suites ran. (0 ms total)",
                             "[  PASSED  ] 0 tests."], "no test ran"),
        ]
        for name, lines, want in cases:
            with self.subTest(name):
                got = run_checked.check_gtest(lines)
                if isinstance(want, tuple):
                    self.assertEqual(got, want)
                else:
                    self.assertIn(want, got)

    def test_unittest_outputs(self):
        cases = [
            ("whole", ["test_a ... ok", "", "-" * 70, "Ran 3 tests in 0.5s", "", "OK"], (3, 0)),
            ("a skipped test", ["test_a (m.T.test_a) ... skipped 'no root'",
                                "Ran 3 tests in 0.5s", "", "OK (skipped=1)"], (2, 1)),
            ("skipped subtests", ["test_a (m.T.test_a) ... ",
                                  "  test_a (m.T.test_a) [x] ... skipped 'no'",
                                  "  test_a (m.T.test_a) [y] ... skipped 'no'",
                                  "Ran 1 test in 0.5s", "", "OK (skipped=2)"], (1, 2)),
            ("failed", ["Ran 3 tests in 0.5s", "", "FAILED (failures=1)"], "did not end"),
            ("broken off", ["test_a ... ok"], "no closing"),
            ("all skipped", ["test_a (m.T.test_a) ... skipped 'no root'",
                             "Ran 1 test in 0.0s", "", "OK (skipped=1)"], "no test ran"),
        ]
        for name, lines, want in cases:
            with self.subTest(name):
                got = run_checked.check_unittest(lines)
                if isinstance(want, tuple):
                    self.assertEqual(got, want)
                else:
                    self.assertIn(want, got)


class Runs(unittest.TestCase):
    def run_fake(self, lines, status):
        script = f"import sys\nprint({chr(10).join(lines)!r})\nsys.exit({status})\n"
        with tempfile.TemporaryDirectory() as tmp:
            counts = os.path.join(tmp, "counts")
            proc = subprocess.run([sys.executable, run_checked.__file__, "gtest", counts, "--",
                                   sys.executable, "-c", script], capture_output=True, text=True)
            return proc.returncode, proc.stdout, (open(counts).read() if os.path.exists(counts)
                                                  else None)

    def test_status_zero_without_the_closing_line_fails(self):
        status, out, counts = self.run_fake(HEAD + ["[ RUN      ] A.Two"], 0)
        self.assertEqual(status, 1)
        self.assertIn("[ RUN      ] A.Two", out)
        self.assertIn("run_checked: FAILED: no closing", out)
        self.assertIsNone(counts)

    def test_a_whole_run_with_another_status_fails(self):
        self.assertEqual(self.run_fake(TWO + ["[  PASSED  ] 2 tests."], 3)[0], 1)

    def test_a_whole_run_passes_and_leaves_its_counts(self):
        status, _, counts = self.run_fake(TWO + ["[  PASSED  ] 2 tests."], 0)
        self.assertEqual((status, counts), (0, "2 passed, 0 skipped\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)

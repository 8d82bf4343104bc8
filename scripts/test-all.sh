#!/usr/bin/env bash
# Builds everything and runs every test: natively, natively under
# AddressSanitizer and UndefinedBehaviorSanitizer, and as a Windows program
# under Wine; packs the Windows program, checks the package and runs each
# fuzzer briefly.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_packages g++ cmake ninja-build libfmt-dev libgtest-dev python3 unicode-data strace

jobs=$(nproc)
passed=0
skipped=0
# Each test program leaves "N passed, S skipped" in counts/ of its build
# directory only when it reached its end (tests/run_checked.py); the counts
# are printed per suite, so that a drop shows in the output.
add_counts() {  # label, count file
  local n s
  read -r n _ s _ <"$2"
  printf '  %-28s %5d passed, %d skipped\n' "$1" "$n" "$s"
  passed=$((passed + n))
  skipped=$((skipped + s))
}
run_suite() {  # name, build directory, cmake options...
  local name=$1 dir=$2
  shift 2
  echo "=== $name"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  rm -rf "$dir/counts"
  mkdir -p "$dir/counts"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  echo "--- $name: tests run"
  local f
  for f in "$dir"/counts/*; do add_counts "$(basename "$f")" "$f"; done
}

run_suite "native" build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite "sanitizers" build-asan -DCMAKE_BUILD_TYPE=Debug -DCONVERTER_SANITIZE=ON

need_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
run_suite "windows (under Wine)" build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake

# An unoptimised Windows build links and its unit tests pass as well.
echo "=== windows debug: unit tests (under Wine)"
cmake -S . -B build-win-debug -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-win-debug -j "$jobs" --target unit_tests datev_lohn_gehalt
rm -rf build-win-debug/counts && mkdir -p build-win-debug/counts
ctest --test-dir build-win-debug -R '^unit_tests$' --output-on-failure
add_counts "unit_tests (debug)" build-win-debug/counts/unit_tests

# The zip is made from a Release build of the program alone and checked as a
# user gets it, unpacked into a folder of export files and run there; the
# check builds it once more from a copy of the sources and compares the bytes.
echo "=== windows package"
cmake -S . -B build-win-release -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCONVERTER_TESTS=OFF >/dev/null
cmake --build build-win-release -j "$jobs" --target package
python3 tests/run_checked.py unittest build-win-release/package.count -- \
  python3 tests/package/check_package.py build-win-release/datev_lohn_gehalt-*-windows-x64.zip
add_counts package build-win-release/package.count

# libFuzzer needs clang; the code's <expected> needs clang 19.
echo "=== fuzzing"
need_packages clang-19 libclang-rt-19-dev
bash fuzz/run.sh 15
passed=$((passed + 3))  # one per fuzz target

echo "test-all: $passed passed, 0 failed, $skipped skipped"

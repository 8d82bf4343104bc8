#!/usr/bin/env bash
# Builds everything and runs every test: natively, natively under
# AddressSanitizer and UndefinedBehaviorSanitizer, and as a Windows program
# under Wine; packs the Windows program and runs each fuzzer briefly.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_packages g++ cmake ninja-build libfmt-dev libgtest-dev python3 unicode-data

jobs=$(nproc)
passed=0
run_suite() {  # name, build directory, cmake options...
  local name=$1 dir=$2
  shift 2
  echo "=== $name"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" | tee "$dir/ctest.log"
  passed=$((passed + $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log")))
}

run_suite "native" build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite "sanitizers" build-asan -DCMAKE_BUILD_TYPE=Debug -DCONVERTER_SANITIZE=ON

need_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
run_suite "windows (under Wine)" build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
cmake --build build-win --target package
python3 -c 'import sys, zipfile; print("package:", sys.argv[1], zipfile.ZipFile(sys.argv[1]).namelist())' \
  build-win/datev_lohn_gehalt-*-windows-x64.zip

# libFuzzer needs clang; the code's <expected> needs clang 19.
echo "=== fuzzing"
need_packages clang-19 libclang-rt-19-dev
bash fuzz/run.sh 15
passed=$((passed + 2))

echo "test-all: $passed passed, 0 failed"

#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz and runs each for SECONDS
# (default 15) on a fresh copy of its seed corpus, one after the other at the
# lowest priority. Fails on any finding; the input that caused it is left in
# build-fuzz/findings/. The long campaign is `bash fuzz/run.sh 600`.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
dir=build-fuzz

# The code needs std::expected from libstdc++, which clang accepts from
# version 19 on.
cxx=""
for candidate in ${FUZZ_CXX:-} clang++-19 clang++-20 clang++-21 clang++; do
  command -v "$candidate" >/dev/null || continue
  if echo '#include <expected>
            #include <string>
            std::expected<std::string, int> e{"x"};' |
     "$candidate" -std=c++23 -fsyntax-only -x c++ - 2>/dev/null; then
    cxx=$candidate
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz/run.sh: no clang++ that compiles <expected> (install clang-19 libclang-rt-19-dev)" >&2
  exit 1
fi

cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCONVERTER_FUZZ=ON -DCONVERTER_TESTS=OFF >/dev/null
cmake --build "$dir" --target fuzz_reader fuzz_header fuzz_utf8

run_fuzzer() {  # name, seed corpus, libFuzzer options...
  local name=$1 seeds=$2
  shift 2
  local corpus=$dir/corpus/$name findings=$dir/findings/$name log=$dir/$name.log
  rm -rf "$corpus" "$findings" "$dir/tmp"
  mkdir -p "$corpus" "$findings" "$dir/tmp"
  cp "$seeds"/* "$corpus"/
  echo "=== $name: ${seconds}s"
  if ! TMPDIR=$dir/tmp nice -n 19 "$dir/fuzz/$name" -max_total_time="$seconds" -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$findings/" "$@" "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$name: finding in $findings (full output: $log)" >&2
    return 1
  fi
  if [ -n "$(ls -A "$findings")" ]; then
    tail -n 60 "$log"
    echo "$name: finding in $findings (full output: $log)" >&2
    return 1
  fi
  grep -E "^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec)" "$log"
  echo "corpus: $(ls "$corpus" | wc -l) inputs"
}

run_fuzzer fuzz_reader fuzz/corpus/reader -max_len=4096
run_fuzzer fuzz_header fuzz/corpus/header -max_len=400 -use_value_profile=1
run_fuzzer fuzz_utf8 fuzz/corpus/utf8 -max_len=1024

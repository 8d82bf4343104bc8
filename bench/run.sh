#!/bin/sh
# Builds the converter and the benchmark kit (Release) and compares the
# converter against the I/O floor.
#   bench/run.sh [PROFILE] [compare.py options]
#   PROFILE: bureau, large (default), deep, bigfile, bigfile-quick
set -eu

cd "$(dirname "$0")/.."
profile=${1:-large}
if [ $# -gt 0 ]; then shift; fi

if [ ! -x /usr/bin/time ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  $sudo apt-get install -y time
fi

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONVERTER_BENCH=ON
cmake --build build-bench
python3 bench/compare.py "$profile" --converter build-bench/datev_lohn_gehalt \
  --floor build-bench/bench/floor "$@"

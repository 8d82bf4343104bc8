#!/usr/bin/env bash
# Builds the converter and runs it on a copy of the bundled example tree.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_packages g++ cmake ninja-build libfmt-dev

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONVERTER_TESTS=OFF >/dev/null
cmake --build build-release --target datev_lohn_gehalt
work=$(mktemp -d /tmp/korvo-example.XXXXXX)
cp -r examples/. "$work"
echo "Running the converter in $work"
status=0
(cd "$work" && "$OLDPWD/build-release/datev_lohn_gehalt") || status=$?
echo
echo "Exit status $status. Summary files and log.txt are in $work:"
ls -l "$work"/Zusammenfassung_*.txt "$work"/log.txt
exit $status

#!/usr/bin/env bash
# Makes the Windows release zip of the checked-out commit in
# build-win-dist/<commit>/, the same bytes on every machine with the toolchain
# versions it prints. A folder that is already there is kept, whoever made
# it: it may hold a zip kept for comparison.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
toolchain=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
           libfmt-dev cmake ninja-build python3 zlib1g)
need_packages git "${toolchain[@]}"

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "release.sh: the checkout has uncommitted changes; a release is made from a commit." >&2
  exit 1
fi

# The commit alone, without untracked files or earlier builds, in a fresh folder.
commit=$(git rev-parse HEAD)
dist=$PWD/build-win-dist/${commit:0:7}
if [ -e "$dist" ]; then
  echo "release.sh: build-win-dist/${commit:0:7} is there already and is kept; move it away to build this commit again." >&2
  exit 1
fi
mkdir -p "$dist/source"
git archive HEAD | tar -x -C "$dist/source"
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)

echo "Release of commit $commit"
echo "Toolchain (Debian $(cat /etc/debian_version)):"
dpkg-query -W -f '  ${Package} ${Version}\n' "${toolchain[@]}"

cmake -S "$dist/source" -B "$dist/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$dist/source/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCONVERTER_TESTS=OFF -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DCONVERTER_COMMIT="$commit" \
  >/dev/null
cmake --build "$dist/build" -j "$(nproc)" --target package
cp "$dist"/build/datev_lohn_gehalt-*-windows-x64.zip "$dist/build/SHA256SUMS" "$dist/"

echo
echo "In build-win-dist/${commit:0:7}/, with SHA256SUMS beside it:"
cat "$dist/SHA256SUMS"
echo "Check it with: python3 tests/package/check_package.py build-win-dist/${commit:0:7}/$(basename "$dist"/datev_lohn_gehalt-*-windows-x64.zip)"

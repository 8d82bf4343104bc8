#!/usr/bin/env bash
# Makes the Windows release zip of the checked-out commit in build-win-dist/,
# the same bytes on every machine with the toolchain versions it prints.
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
dist=$PWD/build-win-dist
rm -rf "$dist"
mkdir -p "$dist/source"
git archive HEAD | tar -x -C "$dist/source"
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)

echo "Release of commit $(git rev-parse HEAD) ($(git describe --tags --always))"
echo "Toolchain (Debian $(cat /etc/debian_version)):"
dpkg-query -W -f '  ${Package} ${Version}\n' "${toolchain[@]}"

cmake -S "$dist/source" -B "$dist/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$dist/source/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCONVERTER_TESTS=OFF -DPython3_EXECUTABLE=/usr/bin/python3 \
  >/dev/null
cmake --build "$dist/build" -j "$(nproc)" --target package
cp "$dist"/build/datev_lohn_gehalt-*-windows-x64.zip "$dist/build/SHA256SUMS" "$dist/"

echo
echo "In build-win-dist/, with SHA256SUMS beside it:"
cat "$dist/SHA256SUMS"

#!/usr/bin/env bash
# Makes the Windows release in dist/: the zip, the installer and their
# SHA256SUMS. Installs what it needs on a fresh Debian machine (apt-get, as
# root or through sudo), builds the two Windows programs in the
# windows-release preset (optimised, no debug information, stripped), and
# names the files by the project's version (CMake's project(VERSION)):
#
#   dist/marquo-voice-bridge-VERSION-windows-x64.zip
#   dist/marquo-voice-bridge-VERSION-setup.exe
#   dist/SHA256SUMS
#
# The zip holds the programs, the owner's guide (Guide.txt, the README's
# owner sections), the licence, launch\example.bat and customvoice.bat; the
# installer (packaging/windows/installer.nsi, made with NSIS) installs the
# same files. Every step runs under a time limit.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

. "$root/scripts/lib/packages.sh"

die() {
  echo "== package: $*" >&2
  exit 1
}

# bounded LIMIT COMMAND...: COMMAND, ended after LIMIT (and killed 30 s
# later if it is still there).
bounded() {
  local limit=$1
  shift
  timeout --kill-after=30s "$limit" "$@"
}

ensure_packages 20m cmake ninja-build g++-mingw-w64-x86-64-posix nsis zip ||
  die "the packages it needs are missing"

preset=windows-release
build="$root/build/$preset"
mkdir -p "$root/build" || die "cannot make $root/build"
echo "== package: configure and build ($preset)"
bounded 10m cmake --preset "$preset" >"$root/build/$preset-configure.log" 2>&1 || {
  cat "$root/build/$preset-configure.log"
  die "configure failed"
}
bounded 20m cmake --build --preset "$preset" --parallel "$jobs" || die "build failed"

# The version as CMake read it from project(VERSION).
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || die "no version in $build/CMakeCache.txt"
name="marquo-voice-bridge-$version"

# crlf: a text file as Windows programs (Notepad, cmd) expect it.
crlf() { sed 's/\r*$/\r/' "$1"; }

stage="$build/stage"
rm -rf "$stage" && mkdir -p "$stage/launch" || die "cannot make $stage"
cp "$build/bridge/MarquoGoogInt.exe" "$build/tools/marquo-probe.exe" "$stage/" ||
  die "the programs were not built"
crlf LICENSE >"$stage/LICENSE.txt"
crlf packaging/windows/customvoice.bat >"$stage/customvoice.bat"
crlf packaging/windows/launch/example.bat >"$stage/launch/example.bat"
# The owner's guide: the README's sections between the markers
# "<!-- guide -->" and "<!-- /guide -->", in order.
{
  printf '%s\n\n' "Marquo Voice Bridge $version: the owner's guide"
  printf '%s\n\n' "The bridge's licence is in LICENSE.txt (MIT)."
  awk '/^<!-- guide -->$/ { keep = 1; next } /^<!-- \/guide -->$/ { keep = 0 } keep' README.md
} >"$stage/guide.md"
grep -q 'Subscribe' "$stage/guide.md" || die "README.md has no guide sections"
crlf "$stage/guide.md" >"$stage/Guide.txt" && rm "$stage/guide.md"

dist="$root/dist"
mkdir -p "$dist" || die "cannot make $dist"
rm -f "$dist/$name-windows-x64.zip" "$dist/$name-setup.exe" "$dist/SHA256SUMS"

echo "== package: $name-windows-x64.zip"
(cd "$stage" && bounded 5m zip -q -X -r "$dist/$name-windows-x64.zip" \
  MarquoGoogInt.exe marquo-probe.exe Guide.txt LICENSE.txt customvoice.bat launch) ||
  die "zip failed"

echo "== package: $name-setup.exe"
bounded 10m makensis -V2 -DVERSION="$version" -DSTAGE="$stage" \
  -DICON="$root/bridge/MarquoGoogInt.ico" -DOUTFILE="$dist/$name-setup.exe" \
  packaging/windows/installer.nsi || die "makensis failed"

(cd "$dist" && sha256sum "$name-windows-x64.zip" "$name-setup.exe" >SHA256SUMS) ||
  die "sha256sum failed"
echo "== package: done"
ls -l "$dist"

#!/usr/bin/env bash
# Tests the Windows build under wine:
#   1. builds it (scripts/build-windows.sh: cached dependencies, incremental;
#      with no network once the cache is warm);
#   2. runs every unit test executable under wine, one CTest test each, with
#      the bundled ffmpeg.exe;
#   3. runs the release zip end to end in a fresh wine prefix
#      (scripts/windows-e2e.py).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
OUT="$ROOT/build-windows"

log() { printf '[test-windows %s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }

# Sources are fetched and dependencies built as needed; then, with the cache
# warm, the whole build runs again in a network namespace of its own (where
# one can be made), which shows that a warm cache needs no network at all.
scripts/build-windows.sh --deps-only
if unshare -n true 2>/dev/null; then
  log "building with no network"
  unshare -n scripts/build-windows.sh
else
  scripts/build-windows.sh
fi
version=$(sed -n 's/^project(glimmerband VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
ZIP="$OUT/Glimmerband-$version-windows-amd64.zip"
FFMPEG_EXE=$(cd "$OUT/zip/ffmpeg" && pwd)/ffmpeg.exe

work=$(mktemp -d /tmp/gb-test-windows-XXXXXX)
trap 'rm -rf "$work"' EXIT

# --- unit tests ---------------------------------------------------------
# One wine prefix for all of them, made once (wineboot takes a while).
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all
log "preparing a wine prefix"
wine wineboot -i >/dev/null 2>&1
# Tests find ffmpeg through VISTROPE_FFMPEG, as Windows paths.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
export VISTROPE_FFMPEG VISTROPE_FFMPEG_HAP
VISTROPE_FFMPEG=$(winpath "$FFMPEG_EXE")
VISTROPE_FFMPEG_HAP=$VISTROPE_FFMPEG
# They read the made files with the ffprobe.exe built beside it.
export GB_TEST_FFPROBE
GB_TEST_FFPROBE=$(winpath "$OUT/tools/ffprobe.exe")

# The tests' source clips are made with ffmpeg's test sources and encoders
# that the bundled ffmpeg.exe leaves out (it carries what the program uses):
# those the Linux run has made are taken as they are.
if [[ -d $ROOT/build/test-clips ]]; then
  mkdir -p "$OUT/test-clips"
  cp -n "$ROOT"/build/test-clips/* "$OUT/test-clips/" 2>/dev/null || true
fi

log "unit tests under wine"
# The start-up tests take the fixed port, shared with other runs on this
# machine. Under wine a child process now and then fails to start
# (CreateProcess says "internal error": the new process ended while wine was
# setting it up, about once in 2,600 starts here), and wine waits for that
# set-up without a time limit, so a start can hang as well; a test
# executable that fails is run once more, and both runs' output stays in
# the log. A fault of ours fails both times.
flock /tmp/gb-port.lock ctest --test-dir "$OUT" --output-on-failure --timeout 1200 --repeat until-pass:2

# --- the release zip, end to end ------------------------------------------
linux_build="$ROOT/build/glimmerband"
[[ -x $linux_build ]] || linux_build=
log "end-to-end run of $(basename "$ZIP")"
flock /tmp/gb-port.lock python3 scripts/windows-e2e.py "$ZIP" $linux_build
log "passed"

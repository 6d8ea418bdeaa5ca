#!/usr/bin/env bash
# Builds everything and runs the whole test suite: in a normal build, the
# page in Chromium, with AddressSanitizer + UndefinedBehaviorSanitizer, with
# ThreadSanitizer, and the Windows build under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
WITH_BROWSER=1 scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGB_BENCH=ON >/dev/null
ninja -C build
ctest --test-dir build --output-on-failure -j "$jobs"

if [ -f tests/page/package.json ]; then
  (cd tests/page && npm ci --no-audit --no-fund --loglevel=error && GB_BINARY="$PWD/../../build/glimmerband" node --test)
fi

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGB_SANITIZE=ON >/dev/null
ninja -C build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# ThreadSanitizer over the tests whose code runs threads (jobs, app, preview,
# smart plan cache, service); the build makes only those test executables.
# The crash tests kill the program at random moments a hundred times over,
# which tests files, not threads, and takes most of this stage's time under
# the tool: the other builds run them. GB_TSAN=0 leaves the stage out.
if [ "${GB_TSAN:-1}" != 0 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGB_TSAN=ON >/dev/null
  ninja -C build-tsan
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -E '^Crash\.'
fi

# The Windows build under wine (the dependency prefix and ffmpeg.exe are
# cached outside the repository, so only the first run on a machine builds
# them). GB_WINDOWS=0 leaves it out.
if [ "${GB_WINDOWS:-1}" != 0 ]; then
  scripts/test-windows.sh
fi

#!/usr/bin/env bash
# Builds everything and runs the whole test suite: in a normal build, the
# page in Chromium, with AddressSanitizer + UndefinedBehaviorSanitizer (a
# clang build of the whole tree, which also checks the lock annotations),
# with ThreadSanitizer, and the Windows build under wine. Each stage's time
# is printed at the end.
#
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the normal build's tests and the page tests
#
# GB_TSAN=0 leaves the ThreadSanitizer stage out, GB_WINDOWS=0 the Windows one.
set -euo pipefail
cd "$(dirname "$0")/.."
QUICK=0
[[ ${1:-} == --quick ]] && QUICK=1

stage_names=() stage_secs=()
stage_t0=0
begin() { stage_t0=$SECONDS; printf '\n=== %s\n' "$1"; stage_names+=("$1"); }
end() { stage_secs+=($((SECONDS - stage_t0))); }
report() {
  local i total=0
  printf '\n=== stage times\n'
  for i in "${!stage_secs[@]}"; do
    printf '%-50s %4d:%02d\n' "${stage_names[$i]}" $((stage_secs[i] / 60)) $((stage_secs[i] % 60))
    total=$((total + stage_secs[i]))
  done
  printf '%-50s %4d:%02d\n' "total" $((total / 60)) $((total % 60))
}
windeps_pid=
finish() {
  # A failed stage ends the background Windows build with the run.
  [[ -n $windeps_pid ]] && kill -- -"$windeps_pid" 2>/dev/null
  report
}
trap finish EXIT

begin "install"
WITH_BROWSER=1 WITH_CLANG=$((!QUICK)) scripts/install-deps.sh
end

jobs=$(nproc)

# The program's fixed port and the test service's port after it lie in
# Linux's range of ports for outgoing connections. A test's client socket
# given one of them stays in TIME_WAIT for a minute after it closes, and
# every bind to that port fails until then, so they are reserved (where this
# runs as root): no outgoing connection is given them.
reserved=/proc/sys/net/ipv4/ip_local_reserved_ports
if [[ -w $reserved ]] && ! grep -q '47613-47614' "$reserved"; then
  now=$(<"$reserved")
  echo "${now:+$now,}47613-47614" >"$reserved" || true
fi

# On a new machine the Windows dependency prefix and ffmpeg.exe take about
# half an hour of the processor. They are built at the lowest priority
# beside the Linux stages, whose tests leave the processor idle much of the
# time while they wait on children, and waited for before the Windows stage.
# With the cache warm this finishes at once.
if ((!QUICK)) && [ "${GB_WINDOWS:-1}" != 0 ]; then
  mkdir -p build-logs
  # A new session is a scheduling group of its own where the kernel groups
  # by session, and the group's weight, not the process's nice value, then
  # sets its share against ours: half the processor. So the group is niced
  # too, from inside the session.
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec nice -n 19 scripts/build-windows.sh --deps-only' \
    >build-logs/windows-deps.log 2>&1 &
  windeps_pid=$!
fi
# Every build goes through the compiler cache, kept outside the tree and
# keyed without the clone's folder, so another clone on this machine (CI's)
# compiles only what changed.
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/glimmerband-ccache} CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
# mold links the dozen large test executables of each build in a fraction
# of the time the default linker takes.
launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
          -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=mold)

# Line tables are all the debug information a failure report needs (file,
# line and function in a stack), and they compile in about 70% of the
# time full debug information takes.
launcher+=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG=-g1)

begin "normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGB_BENCH=ON "${launcher[@]}" >/dev/null
ninja -C build
end
begin "normal tests"
ctest --test-dir build --output-on-failure -j "$jobs"
end

if [ -f tests/page/package.json ]; then
  begin "page tests (Chromium)"
  (cd tests/page && npm ci --no-audit --no-fund --loglevel=error && GB_BINARY="$PWD/../../build/glimmerband" node --test)
  end
fi
((QUICK)) && exit 0

# clang 19 with -Wthread-safety and warnings as errors (the build's own
# flags for clang), so the annotations are checked in every run.
begin "ASan+UBSan build (clang)"
cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug -DGB_SANITIZE=ON \
  "${launcher[@]}" >/dev/null
ninja -C build-asan
end
# The crash tests kill the program at random moments a hundred times over:
# they test files, not memory (a killed program reports nothing), and the
# normal build runs them.
begin "ASan+UBSan tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -E '^Crash\.'
end

# ThreadSanitizer over the tests whose code runs threads (jobs, app, preview,
# smart plan cache, service); the build makes only those test executables.
# The crash tests are left out here too.
if [ "${GB_TSAN:-1}" != 0 ]; then
  begin "TSan build"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGB_TSAN=ON "${launcher[@]}" >/dev/null
  ninja -C build-tsan
  end
  begin "TSan tests"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -E '^Crash\.'
  end
fi

# The Windows build under wine (the dependency prefix and ffmpeg.exe are
# cached outside the repository, so only the first run on a machine builds
# them).
if [ "${GB_WINDOWS:-1}" != 0 ]; then
  begin "Windows dependencies (rest of the build beside)"
  if ! wait "$windeps_pid"; then
    tail -n 40 build-logs/windows-deps.log
    echo "the Windows dependency build failed (build-logs/windows-deps.log)" >&2
    exit 1
  fi
  windeps_pid=
  end
  begin "Windows build and tests (wine)"
  scripts/test-windows.sh
  end
fi

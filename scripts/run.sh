#!/usr/bin/env bash
# Builds the program if needed and starts it; arguments are passed on.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build glimmerband >&2
exec build/glimmerband "$@"

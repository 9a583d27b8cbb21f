#!/usr/bin/env bash
# Sets up, builds and starts kestrovan; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build kestrovan
exec build/kestrovan "$@"

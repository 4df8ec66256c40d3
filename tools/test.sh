#!/usr/bin/env bash
# Sets everything up, builds, and runs every test. The tests start and stop the services they need.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh"
# A few seconds of fuzzing per parser (a clang build of its own in build-fuzz/); longer runs are for people.
"$root/tools/fuzz.sh" 5
cd "$root/build"
ctest --output-on-failure -j "$(nproc)" --timeout 900

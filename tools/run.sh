#!/usr/bin/env bash
# Sets everything up, builds the program as it is shipped (no tests, no test entries such as
# --test-bridge, the push listener on its real port 48010) into build-release/, and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$root/build-release" -j "$(nproc)"
exec "$root/build-release/bin/velmora-studio" "$@"

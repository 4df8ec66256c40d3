#!/usr/bin/env bash
# Sets everything up, builds, and starts the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh"
if [ -x "$root/build/bin/velmora-studio" ]; then
  exec "$root/build/bin/velmora-studio" "$@"
fi
echo "Built into $root/build/bin:"
ls -1 "$root/build/bin"
echo "The program window is not built yet; drive the commands with build/bin/velmora-invoke."

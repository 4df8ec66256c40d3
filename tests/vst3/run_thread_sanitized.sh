#!/usr/bin/env bash
# Builds the chain tests and their test plug-ins with ThreadSanitizer in a build folder of their
# own, then runs them (the editor tests on a private Xvfb): the chain worker, the editor thread and
# the commands share slots, holders and plug-ins, and no access may race.
# Usage: run_thread_sanitized.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)

flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread \
  >"$out.configure.log" 2>&1 || { cat "$out.configure.log" >&2; exit 1; }
cmake --build "$out" -j 4 --target chain_slots_tests gui_thread_tests chain_editor_tests

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tsan.supp"
"$out/bin/chain_slots_tests"
"$out/bin/gui_thread_tests"
"$here/with_xvfb.sh" "$out/bin/chain_editor_tests"

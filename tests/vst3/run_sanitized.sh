#!/usr/bin/env bash
# Builds the host bridge and chain tests and their test plug-ins with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of their own, then runs them (the editor tests on a
# private Xvfb). Usage: run_sanitized.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)

cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON >"$out.configure.log" 2>&1 ||
  { cat "$out.configure.log" >&2; exit 1; }
cmake --build "$out" -j 4 --target vst3_bridge_tests vst3_editor_tests chain_slots_tests gui_thread_tests \
  chain_editor_tests

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$out/bin/vst3_bridge_tests"
"$out/bin/chain_slots_tests"
"$out/bin/gui_thread_tests"
"$here/with_xvfb.sh" "$out/bin/vst3_editor_tests" --gtest_filter=-*Click*
# The DPF editor draws through Mesa, whose driver and the plug-in's GL code are unloaded again:
# what they keep until then shows up as leaks in modules that are gone and cannot be told apart
# from anything else. Memory errors are still caught; leaks were checked in the runs above.
ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" "$here/with_xvfb.sh" "$out/bin/vst3_editor_tests" --gtest_filter=*Click*
ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" "$here/with_xvfb.sh" "$out/bin/chain_editor_tests"

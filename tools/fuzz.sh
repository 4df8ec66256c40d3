#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer) into
# build-fuzz/ and runs each for SECONDS seconds, starting from its corpus in tests/fuzz/corpus/<name>.
# New interesting inputs go to build-fuzz/corpus/<name> (not into the repository); a crash, hang or
# sanitizer report stops that target, leaves the input in build-fuzz/findings/<name>/ and fails the run.
#
#   tools/fuzz.sh SECONDS [NAME...]     default: every target
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: tools/fuzz.sh SECONDS [NAME...]}
shift
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_targets

if [ $# -gt 0 ]; then
  names=("$@")
else
  mapfile -t names < <(cd "$root/tests/fuzz/corpus" && ls)
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for name in "${names[@]}"; do
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$corpus" "$findings"
  echo "fuzz: $name for ${seconds}s"
  if ! "$build/bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$root/tests/fuzz/corpus/$name" \
      >"$build/fuzz-$name.log" 2>&1; then
    failed+=("$name")
    tail -n 40 "$build/fuzz-$name.log" >&2
  fi
  grep -E "^stat::(number_of_executed_units|new_units_added|peak_rss_mb)|cov: " "$build/fuzz-$name.log" \
    | tail -n 4 | sed "s/^/fuzz: $name: /"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs in build-fuzz/findings/)" >&2
  exit 1
fi
echo "fuzz: ${#names[@]} targets, no findings"

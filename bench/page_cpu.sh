#!/usr/bin/env bash
# CPU cost of the window with its polling page: the program and its web processes over 30 s each,
# first idle, then while capturing with four additional sources (started through the page's own
# controls), printed per process as % of one core. A benchmark: it prints, it asserts nothing.
#   bench/page_cpu.sh [BUILD_DIR]     (default: build; starts its own PulseAudio server and Xvfb)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
if [ -z "${VELMORA_PIPE_SOURCE:-}" ]; then
  exec "$root/tests/support/with-pulse.sh" "$root/tests/vst3/with_xvfb.sh" "$0" "$build"
fi
seconds=${VELMORA_BENCH_SECONDS:-30}

# Work folder, cleanup of every process in `pids`, private home (the window tests' session helper).
source "$root/tests/shell/window_session.sh"
use_private_home

# The main source and four more, each a null sink at the main capture's rate with a tone on it.
for s in A B C D; do
  pactl load-module module-null-sink "sink_name=bench_$s" rate=48000 format=float32le \
    "sink_properties='device.description=\"Bench $s\"'" >/dev/null
done
freq=440
for sink in velmora_f32 bench_A bench_B bench_C bench_D; do
  "$build/bin/velmora-tone" --sink "$sink" --freq "$freq" --amp 0.3 >/dev/null &
  pids+=($!)
  freq=$((freq + 220))
done

log="$work/studio.log"
VELMORA_LOG=info "$build/bin/velmora-studio" --test-page-script="$here/page_cpu_probe.js" >/dev/null 2>"$log" &
studio=$!
pids+=("$studio")
wait_line() {
  for _ in $(seq 1 600); do
    grep -qF "ping: bench: $1" "$log" && return 0
    kill -0 "$studio" 2>/dev/null || { echo "velmora-studio ended: $(cat "$log")" >&2; exit 1; }
    sleep 0.1
  done
  echo "no line '$1'" >&2
  exit 1
}
wait_line "page ready"

# The program and every process below it (the web view's web and network processes).
family() {
  local queue=("$studio") p
  while [ "${#queue[@]}" -gt 0 ]; do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    echo "$p"
    for c in $(pgrep -P "$p" || true); do queue+=("$c"); done
  done
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
measure() {  # measure LABEL: CPU of each process of the family over $seconds
  local procs p hz
  hz=$(getconf CLK_TCK)
  mapfile -t procs < <(family)
  declare -A before
  for p in "${procs[@]}"; do before[$p]=$(ticks "$p"); done
  sleep "$seconds"
  echo "$1 ($seconds s, % of one core):"
  for p in "${procs[@]}"; do
    local used=$(( $(ticks "$p") - ${before[$p]} ))
    printf "  %-24s pid %-7s %6.1f %%\n" "$(cat "/proc/$p/comm" 2>/dev/null || echo gone)" "$p" \
      "$(awk -v t="$used" -v hz="$hz" -v s="$seconds" 'BEGIN {print 100 * t / hz / s}')"
  done
}

sleep 2
measure "window open, idle"
await_main_window "$studio" "$log"
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove $((X + 200)) $((Y + 600)) click 1 key c
wait_line "capturing with 4 sources"
sleep 2
measure "capturing with four additional sources"

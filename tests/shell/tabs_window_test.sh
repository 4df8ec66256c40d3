#!/usr/bin/env bash
# The tabs in the real window under a private Xvfb, beside the private PulseAudio server: a capture
# with an additional source started from the page, a screenshot of each tab at the window's starting
# size and at its minimum size (looked at by people; checked here for the page's colours), and no two
# visible controls of a tab overlapping at 720x560.
# The test gain plug-in is scanned and loaded through the page, and its editor button opens the
# plug-in's own editor window.
#   tabs_window_test.sh VELMORA_STUDIO VELMORA_TONE PLUGIN_DIR ARTIFACT_DIR
#   (inside tests/support/with-pulse.sh and tests/vst3/with_xvfb.sh)
set -euo pipefail
studio=$1
tone=$2
plugin_dir=$3
artifacts=$4
mkdir -p "$artifacts"
source "$(cd "$(dirname "$0")" && pwd)/window_session.sh"
use_private_home
mark_changelog_seen

"$tone" --sink velmora_f32 --freq 440 --amp 0.5 >/dev/null &
pids+=($!)
"$tone" --sink velmora_colon --freq 1000 --amp 0.3 >/dev/null &
pids+=($!)

probe_dir=$(cd "$(dirname "$0")" && pwd)
{
  printf 'window.velmoraPluginDir = %s;\n' "$(python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$plugin_dir")"
  cat "$probe_dir/tabs_probe.js"
} >"$work/probe.js"
log="$work/studio.log"
VELMORA_LOG=info "$studio" --test-page-script="$work/probe.js" >/dev/null 2>"$log" &
studio_pid=$!
pids+=("$studio_pid")

wait_line() {  # wait_line TEXT: waits for a probe line of the program's log, up to 60 s
  for _ in $(seq 1 600); do
    grep -qF -- "ping: probe: $1" "$log" && return 0
    grep -q "ping: probe: gave up" "$log" && fail "$(grep 'gave up' "$log")"
    kill -0 "$studio_pid" 2>/dev/null || fail "velmora-studio ended: $(cat "$log")"
    sleep 0.1
  done
  fail "no probe line '$1' in: $(cat "$log")"
}
await_main_window "$studio_pid" "$log"

shot() {  # shot NAME TAB_X: the window's area of the screen, as the user sees it, once the page has
  # painted the tab whose button stands at TAB_X; then asks the page for its next step
  local info x y w h r g b
  info=$(xwininfo -id "$window")
  x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
  y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
  w=$(awk '/  Width:/ {print $2}' <<<"$info")
  h=$(awk '/  Height:/ {print $2}' <<<"$info")
  # The page is dark where it has no controls (the bottom-left corner under the log pane), and the
  # status pill in the top-right corner is violet while the capture runs. A busy machine may take a
  # while to paint what the page shows.
  for _ in $(seq 1 40); do
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$artifacts/$1.png"
    IFS=, read -r r g b <<<"$(pixel "$artifacts/$1.png" 5 $((h - 5)))"
    IFS=, read -r pr pg pb <<<"$(pixel "$artifacts/$1.png" $((w - 25)) 32)"
    IFS=, read -r tr tg tb <<<"$(pixel "$artifacts/$1.png" "$2" 92)"  # the active tab's blue underline
    if [ "$r" -lt 40 ] && [ "$g" -lt 45 ] && [ "$b" -lt 60 ] && [ "$pb" -gt 150 ] && [ "$pr" -gt 80 ] &&
      [ "$pg" -lt 120 ] && [ "$tb" -gt 200 ] && [ "$tr" -lt 120 ]; then
      xdotool mousemove $((x + 200)) $((y + h - 80)) click 1 key n
      return 0
    fi
    sleep 0.5
  done
  fail "$1: not the dark page with a capturing pill and the tab ($r,$g,$b; pill $pr,$pg,$pb; tab $tr,$tg,$tb)"
}
pixel() { convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:; }

declare -A tab_x=([audio]=60 [streaming]=180 [plugins]=300)
for tab in audio streaming plugins; do
  wait_line "shown $tab"
  shot "tab-$tab" "${tab_x[$tab]}"
done
wait_line "shown the chain"
shot "tab-plugins-chain" "${tab_x[plugins]}"
wait_line "waiting for the minimum size"
xdotool windowsize "$window" 720 560
for tab in audio streaming plugins; do
  wait_line "small $tab"
  shot "tab-$tab-720x560" "${tab_x[$tab]}"
done
wait_line "editor opened"
editor=$(window_id '/"Velmora Test Gain": \(/')
[ -n "$editor" ] || fail "the editor button opened no editor window: $(xwininfo -root -tree | grep '"')"
sleep 1
import -window "$editor" "$artifacts/plugin-editor.png"
wait_line "done"
overlaps=$(grep -o 'ping: probe: at .*' "$log")
echo "$overlaps"
[ "$(grep -c 'no overlap' <<<"$overlaps")" -eq 3 ] || fail "controls overlap at the minimum size: $overlaps"
grep -q 'ping: probe: at 720x560 ' <<<"$overlaps" || fail "the window was not at its minimum size: $overlaps"
echo "tabs window test passed"

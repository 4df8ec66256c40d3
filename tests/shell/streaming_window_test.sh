#!/usr/bin/env bash
# The Streaming tab in the real window under a private Xvfb, with a stream on the air to the icecast2 of
# with-icecast.sh from the PulseAudio of with-pulse.sh: screenshots of the tab while live (900x680 and at
# the minimum size 720x560) and of the update dialog, for people to look at; the page reports from
# inside that everything fits and that the installed fonts draw its signs and colour icons, and the
# screenshots are checked for the live pill and the dialog.
#   streaming_window_test.sh VELMORA_STUDIO CLOSE_WINDOW VELMORA_TONE ARTIFACT_DIR
set -euo pipefail
studio=$1
close_window=$2
tone_player=$3
artifacts=$4
mkdir -p "$artifacts"
source "$(cd "$(dirname "$0")" && pwd)/window_session.sh"
start_x_server
use_private_home

"$tone_player" --freq 1000 --amp 0.5 --buffer-ms 250 >"$work/tone.out" &
pids+=($!)
for _ in $(seq 1 100); do grep -q ready "$work/tone.out" && break; sleep 0.1; done

probe="$work/probe.js"
sed -e "s|@SERVER_URL@|http://127.0.0.1:$VELMORA_ICECAST_PORT|" -e "s|@PASSWORD@|$VELMORA_ICECAST_SOURCE_PASSWORD|" \
  "$(cd "$(dirname "$0")" && pwd)/streaming_window_probe.js" >"$probe"

VELMORA_LOG=info "$studio" --test-page-script="$probe" >/dev/null 2>"$work/studio.log" &
studio_pid=$!
pids+=("$studio_pid")
await_main_window "$studio_pid" "$work/studio.log"

wait_probe() {  # wait_probe PREFIX: waits for the probe's report that begins so, prints its rest
  for _ in $(seq 1 600); do
    line=$(grep -o "ping: probe: .*" "$work/studio.log" | grep -v "^ping: probe: $1" | grep -m1 -E "timed out|failed" || true)
    [ -z "$line" ] || fail "$line"
    line=$(grep -o "ping: probe: $1.*" "$work/studio.log" | head -1 || true)
    if [ -n "$line" ]; then echo "${line#ping: probe: $1}"; return 0; fi
    sleep 0.1
  done
  fail "no report '$1' from the page: $(cat "$work/studio.log")"
}
geometry() {
  info=$(xwininfo -id "$window")
  x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
  y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
  width=$(awk '/  Width:/ {print $2}' <<<"$info")
  height=$(awk '/  Height:/ {print $2}' <<<"$info")
}
# count_pixels PNG CROP FX: how many pixels of the cropped area meet the condition.
count_pixels() {
  printf '%.0f' "$(convert "$1" -crop "$2" +repage -fx "$3 ? 1 : 0" -format "%[fx:mean*w*h]" info:)"
}
live_pill() {  # the status pill (upper right) is green
  [ "$(count_pixels "$1" "70x20+$((width - 90))+22" "g > 0.45 && g > r + 0.2 && g > b + 0.1")" -gt 150 ]
}
install_button() {  # the dialog's blue install button stands in the middle third of the height, where its
  # width in either language puts it
  [ "$(count_pixels "$1" "$((width * 2 / 3))x$((height / 3))+$((width / 6))+$((height / 3))" "b > 0.7 && b > r + 0.3")" -gt 200 ]
}
# shot NAME CHECK: screenshots of the window alone until the check sees the frame just asked for (a busy
# machine may take seconds to paint it).
shot() {
  for _ in $(seq 1 30); do
    import -window root -crop "${width}x${height}+${x}+${y}" +repage "$artifacts/$1.png"
    if "$2" "$artifacts/$1.png"; then
      sleep 1  # the rest of the page paints with the same frame or the next one
      import -window root -crop "${width}x${height}+${x}+${y}" +repage "$artifacts/$1.png"
      "$2" "$artifacts/$1.png" && return 0
    fi
    sleep 0.5
  done
  fail "$1: $2 not seen in the screenshot"
}

[ "$(wait_probe "live ")" = fits ] || fail "the live page does not fit 900x680"
geometry
shot streaming-live live_pill
signs=$(wait_probe "signs ")
[[ $signs = "drawn ("[1-9]*" icons)" ]] || fail "signs of the Streaming tab: $signs (fonts: tools/debian-packages.txt)"

xdotool windowsize "$window" 720 560
for _ in $(seq 1 50); do geometry; [ "$width" = 720 ] && [ "$height" = 560 ] && break; sleep 0.1; done
[ "$width" = 720 ] && [ "$height" = 560 ] || fail "window not at 720x560 but ${width}x${height}"
[ "$(wait_probe "small ")" = fits ] || fail "the live page does not fit 720x560"
shot streaming-live-720x560 live_pill
xdotool windowsize "$window" 760 560
wait_probe "sign seen" >/dev/null
xdotool windowsize "$window" 720 560
[ "$(wait_probe "modal ")" = fits ] || fail "the update dialog does not fit 720x560"
shot update-modal-720x560 install_button

grep -q "Metadata-Update OK (icecast2): 'Nova Lane, Midnight Drive'" "$work/studio.log" || fail "no title sent: $(cat "$work/studio.log")"
"$close_window" "$window"
wait "$studio_pid" || fail "exit code $? after closing the window"
echo "streaming window test passed"

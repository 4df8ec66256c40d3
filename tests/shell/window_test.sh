#!/usr/bin/env bash
# The real window under a private Xvfb: title, size, minimum size, icon and centring (xprop, xwininfo),
# a screenshot of the page, the language choice kept across a restart, the start-up log lines at info
# level and none with the default filter, a damaged profiles.json moved aside, and that closing the
# window ends the process with exit code 0.
#   window_test.sh VELMORA_STUDIO CLOSE_WINDOW ARTIFACT_DIR
set -euo pipefail
studio=$1
close_window=$2
artifacts=$3
mkdir -p "$artifacts"
source "$(cd "$(dirname "$0")" && pwd)/window_session.sh"

# Without a display the shell cannot be built: a fatal error, exit code 101, no window.
set +e
fatal=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" "$studio" 2>&1 >/dev/null)
rc=$?
set -e
[ "$rc" -eq 101 ] || fail "exit code $rc without a display"
[[ "$fatal" == "error while running Velmora Studio: "* ]] || fail "fatal error text: $fatal"

start_x_server
use_private_home
unset VELMORA_LOG_STYLE
# The page starts in the locale's language when it has it (en_US.UTF-8 or an unset LANG: English).
# C.UTF-8 names no language of the page, so it starts in German, its fallback, on every machine.
export LC_ALL=C.UTF-8

# start_studio LOGFILE [env...]: starts the program, waits for its window, sets $studio_pid and $window.
start_studio() {
  local logfile=$1
  shift
  local vars=() args=()
  for a in "$@"; do
    if [[ "$a" == --* ]]; then args+=("$a"); else vars+=("$a"); fi
  done
  env "${vars[@]}" "$studio" "${args[@]}" >/dev/null 2>"$logfile" &
  studio_pid=$!
  pids+=("$studio_pid")
  await_main_window "$studio_pid" "$logfile"
}

# The changelog of a first start would cover the page: the store says it was seen.
config="$XDG_CONFIG_HOME/velmora-studio"
mkdir -p "$config"
printf '{"profiles": [], "last_used": null, "settings": {"last_seen_changelog_version": "0.1.8"}}' >"$config/profiles.json"
start_studio "$work/info.log" VELMORA_LOG=info

# Window properties.
props=$(xprop -id "$window")
grep -q '^_NET_WM_NAME(UTF8_STRING) = "Velmora Studio"$' <<<"$props" || fail "title: $props"
grep -q 'Icon (32 x 32):' <<<"$props" || fail "no 32 x 32 icon: $props"
grep -q 'program specified minimum size: 720 by 560' <<<"$props" || fail "minimum size: $props"
info=$(xwininfo -id "$window")
width=$(awk '/  Width:/ {print $2}' <<<"$info")
height=$(awk '/  Height:/ {print $2}' <<<"$info")
x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
[ "$width" = 900 ] && [ "$height" = 680 ] || fail "size ${width}x${height}"
[ "$x" = $(((1280 - 900) / 2)) ] && [ "$y" = $(((1024 - 680) / 2)) ] || fail "not centred: $x,$y"

# The screenshot (looked at by people; its colours are checked here), taken once the page has painted:
# a busy machine may take a while to paint the first time, so look again until the view is dark.
pixel() { convert "$artifacts/window.png" -format "%[fx:int(255*p{$1,$2}.r)],%[fx:int(255*p{$1,$2}.g)],%[fx:int(255*p{$1,$2}.b)]" info:; }
is_dark() {
  IFS=, read -r r g b <<<"$(pixel "$1" "$2")"
  [ "$r" -lt 40 ] && [ "$g" -lt 45 ] && [ "$b" -lt 60 ]
}
dark_at() {  # the page's dark background, not the white of an empty view
  is_dark "$1" "$2" || fail "not the dark page at $1,$2: $(pixel "$1" "$2")"
}
for _ in $(seq 1 40); do
  sleep 0.5
  import -window root "$artifacts/window.png"
  is_dark $((x + 450)) $((y + 300)) && break
done
sleep 1  # the rest of the page paints with the same frame or the next one
import -window root "$artifacts/window.png"
dark_at $((x + 450)) $((y + 300))
dark_at $((x + 20)) $((y + 660))
IFS=, read -r r g b <<<"$(pixel $((x + 900 - 68)) $((y + 590)))"   # the play button: blue
[ "$b" -gt 80 ] && [ "$b" -gt $((r + 40)) ] || fail "no blue play button: $r,$g,$b"

# The start-up lines at info level, in order: the version, the empty configuration store, the empty
# plug-in cache.
startup_lines=$(grep -o 'info velmora_studio_lib\] .*' "$work/info.log")
expected_lines='info velmora_studio_lib] Velmora Studio v0.1.8 — RELEASE
info velmora_studio_lib] Profile geladen: 0 Einträge (last_used: None)
info velmora_studio_lib] VST3-Cache geladen: 0 Plugins, 0 Custom-Pfade'
[ "$startup_lines" = "$expected_lines" ] || fail "start-up lines: $(cat "$work/info.log")"

# The language select works in the real window, and the choice is kept for the next start: the
# ready line is drawn anew in English (compared as pixels with the German one).
ready_line() {  # ready_line OUT.png: the first line of the log pane, without the lines the tabs log below it
  import -window root "$work/now.png"
  convert "$work/now.png" -crop "200x13+$((x + 22))+$((y + 544))" +repage "$1"
}
ready_line "$work/ready-de.png"
xdotool mousemove $((x + 747)) $((y + 33)) click 1
sleep 1
xdotool key Down
sleep 0.3
xdotool key Return
# A busy machine may take a while to draw the line anew: look again until it changed.
english=""
for _ in $(seq 1 40); do
  sleep 0.5
  ready_line "$work/ready-en.png"
  if ! compare -metric AE "$work/ready-de.png" "$work/ready-en.png" null: 2>/dev/null; then
    sleep 1  # the rest of the line paints with the same frame or the next one
    ready_line "$work/ready-en.png"
    english=1
    break
  fi
done
[ -n "$english" ] || fail "choosing English did not change the ready line"

# Closing the window ends the process with exit code 0.
"$close_window" "$window"
set +e
wait "$studio_pid"
rc=$?
set -e
[ "$rc" -eq 0 ] || fail "exit code $rc after closing the window"

# With the default filter, none of the start-up's info lines is written. A damaged profiles.json is
# moved aside to .bak with a warning, and the window still opens.
printf '{"profiles": [' >"$config/profiles.json"
start_studio "$work/default.log" --test-page-script="$(cd "$(dirname "$0")" && pwd)/close_changelog.js"
# A busy machine may take a while to paint the page: look again until the English line is there.
same_language=""
for _ in $(seq 1 40); do
  sleep 0.5
  ready_line "$work/ready-again.png"
  if compare -metric AE "$work/ready-en.png" "$work/ready-again.png" null: 2>/dev/null; then
    same_language=1
    break
  fi
done
[ -n "$same_language" ] || fail "the page did not start in the language chosen before"
"$close_window" "$window"
wait "$studio_pid" || fail "exit code $? after closing the window"
if grep -q ' info ' "$work/default.log"; then fail "info lines with the default filter: $(cat "$work/default.log")"; fi
grep -q 'warning velmora_studio_lib::profiles\] profiles.json defekt' "$work/default.log" || fail "no warning for the damaged file: $(cat "$work/default.log")"
[ "$(cat "$config/profiles.json.bak")" = '{"profiles": [' ] || fail "damaged file not moved to .bak"
# What the window refuses, asked for by a script in the real page: addresses other than web, mail and
# telephone links for the URL opener, new windows, and navigating away; confirm is a native box.
probe_dir=$(cd "$(dirname "$0")" && pwd)
start_studio "$work/probe.log" VELMORA_LOG=info --test-page-script="$probe_dir/window_probe.js"
wait_line() {  # wait_line TEXT: waits for a line of the probe log
  for _ in $(seq 1 100); do
    grep -qF -- "$1" "$work/probe.log" && return 0
    sleep 0.1
  done
  fail "no line '$1' in: $(cat "$work/probe.log")"
}
for url in file:///etc/passwd 'javascript:void(0)' /etc/passwd velmora://app/index.html; do
  wait_line "ping: probe: refused $url with string"
done
wait_line "ping: probe: window.open refused"
dialog=$(window_id '/"Velmora Studio": \(/ && !/ 900x680/')
[ -n "$dialog" ] || fail "confirm showed no native box"
"$close_window" "$dialog"
wait_line "ping: probe: confirm answered false"
chooser=$(window_id '/"Ordner für die Probe": \(/')
[ -n "$chooser" ] || fail "pickFolder showed no folder chooser"
"$close_window" "$chooser"
wait_line "ping: probe: pickFolder answered null"
wait_line "ping: probe: still on velmora://app/index.html"
grep -q 'Navigation weg von der Seite verweigert' "$work/probe.log" || fail "navigation not refused"
windows=$(xwininfo -root -tree | grep -c '"Velmora Studio": (' || true)
[ "$windows" -eq 1 ] || fail "$windows windows instead of one"
"$close_window" "$window"
wait "$studio_pid" || fail "exit code $? after closing the window"
echo "window test passed"

# What the window tests share (source this file): a work folder removed at the end with every process
# recorded in `pids`, `fail`, a private X server, and a private home.
#   VELMORA_TEST_LOCALE: the locale the window starts in (default C.UTF-8, the page then starts in
#   German; en_US.UTF-8 starts it in English), for screenshots in either language.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # The web view's helper processes end with the program but may still be writing their cache.
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" || true; }
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A private X server on a free display number.
start_x_server() {
  exec {displayfd}<> <(:)
  Xvfb -displayfd "$displayfd" -screen 0 1280x1024x24 -nolisten tcp -auth /dev/null >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  read -r -t 10 -u "$displayfd" display_number || fail "Xvfb did not start"
  export DISPLAY=":$display_number"
}

# The program's main window at its default size, as an awk condition on a line of `xwininfo -tree`.
main_window='/"Velmora Studio": \(/ && / 900x680/'

# find_window AWK_CONDITION: the id of the first window whose tree line matches, now (empty if none).
# xwininfo fails when a window vanishes while it reads the tree (another program closing); that read
# counts as "not found", so callers look again instead of ending the script under errexit/pipefail.
find_window() {
  { xwininfo -root -tree 2>/dev/null || true; } | awk '!w && '"$1"' {w = $1} END {print w}'
}

# await_main_window PID LOGFILE: sets `window` to the main window of the program started as PID,
# waiting up to 10 s; fails with the program's log when it ends first or no window appears.
await_main_window() {
  window=""
  for _ in $(seq 1 100); do
    window=$(find_window "$main_window")
    [ -n "$window" ] && return 0
    kill -0 "$1" 2>/dev/null || fail "velmora-studio ended early: $(cat "$2")"
    sleep 0.1
  done
  fail "no window 'Velmora Studio' of 900x680 appeared"
}

# window_id AWK_CONDITION: as find_window, waiting up to 10 s for the window.
window_id() {
  local id=""
  for _ in $(seq 1 100); do
    id=$(find_window "$1")
    [ -n "$id" ] && break
    sleep 0.1
  done
  echo "$id"
}

use_private_home() {
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
    XDG_CACHE_HOME="$work/home/.cache" LC_ALL="${VELMORA_TEST_LOCALE:-C.UTF-8}"
  mkdir -p "$HOME"
}

# The changelog of a first start would cover the page: the store says it was seen.
mark_changelog_seen() {
  mkdir -p "$XDG_CONFIG_HOME/velmora-studio"
  printf '{"profiles": [], "last_used": null, "settings": {"last_seen_changelog_version": "0.1.8"}}' \
    >"$XDG_CONFIG_HOME/velmora-studio/profiles.json"
}

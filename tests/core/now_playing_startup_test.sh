#!/usr/bin/env bash
# The start-up with a stored now-playing mode: the watcher runs before any command, its first title is
# remembered with no stream running, and a tool that ends with a running watcher ends cleanly.
set -euo pipefail
invoke=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share VELMORA_LOG_STYLE=never
fail() { echo "FAIL: $*" >&2; exit 1; }
config=$XDG_CONFIG_HOME/velmora-studio
mkdir -p "$config"
printf 'Vom Start – Größe\n' >"$home/np.txt"
printf '{"mode":{"mode":"file","path":"%s","format":{"kind":"plain_text"}}}' "$home/np.txt" >"$config/now-playing.json"

# Status every 0.2 s for up to 10 s; one of the answers must show the title.
out=$(for _ in $(seq 50); do printf 'now_playing_status {}\nsleep 0.2\n'; done |
  VELMORA_LOG=debug "$invoke" 2>"$home/log") || fail "exit $?: $(cat "$home/log")"
grep -q '"running":true,"mode_summary":"Datei: '"$home"'/np.txt (plain)","last_track":"Vom Start – Größe"' <<<"$out" ||
  fail "status: $out"
grep -q 'Now-Playing-Watcher gestartet' "$home/log" || fail "no start line: $(cat "$home/log")"
grep -q "Now-Playing: neuer Track 'Vom Start – Größe' gemerkt (kein Stream aktiv)" "$home/log" ||
  fail "title not only remembered: $(cat "$home/log")"

# A damaged file: the disabled mode, no watcher, nothing logged about it.
printf '{"mode":{"mode":"file"}}' >"$config/now-playing.json"
out=$(VELMORA_LOG=info "$invoke" now_playing_status 2>"$home/log")
[ "$out" == '{"ok":true,"value":{"running":false,"mode_summary":"Aus","last_track":"","last_update_unix":null,"last_error":null}}' ] ||
  fail "damaged file: $out"
if grep -q 'Now-Playing' "$home/log"; then fail "damaged file logged: $(cat "$home/log")"; fi
echo "1 passed, 0 failed"

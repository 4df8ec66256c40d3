#!/usr/bin/env bash
# The commands about single applications' audio end to end through velmora-invoke, against the
# private PulseAudio server (run inside tests/support/with-pulse.sh): two tone players (440 Hz and
# 1000 Hz) play into the default sink; the main capture leaves the first out, an application source
# brings it back, and recordings are decoded to find which tones they hold.
#
#   app_audio_commands_invoke_test.sh VELMORA_INVOKE VELMORA_TONE
set -euo pipefail
invoke=$1
tone=$2
levels=$(dirname "$0")/../support/tone_levels.py
source "$(dirname "$0")/../support/invoke_session.sh"

start_player() {  # start_player FREQ NAME -> pid, once its stream exists
  local out=$home/player-$1
  mkfifo "$out"
  "$tone" --freq "$1" --name "$2" >"$out" &
  read -r -t 10 _ <"$out"
  echo $!
}
first=$(start_player 440 "Erster Player")
pids+=($first)
second=$(start_player 1000 "Zweiter Player")
pids+=($second)

invoke_session_start "$invoke"
running() { field "$(call get_levels)" '["value"]["running"]'; }

record() {  # record -> path of a recording of two seconds
  local started stopped
  started=$(call start_encoder '{"args":{"bitrate":128}}')
  [ "$(field "$started" '["ok"]')" == True ] || fail "start_encoder: $started"
  record_bytes 32000 || fail "the recording stays short: $(call encoder_status)"
  stopped=$(call stop_encoder)
  field "$stopped" '["value"]["output_path"]'
}
check_tones() {  # check_tones LABEL FILE AMPLITUDE_440 AMPLITUDE_1000
  local out
  out=$("$levels" "$2" 440 1000)
  near "$(sed -n 1p <<<"$out")" "$3" 0.08 || fail "$1: 440 Hz at $(sed -n 1p <<<"$out"), expected $3"
  near "$(sed -n 2p <<<"$out")" "$4" 0.08 || fail "$1: 1000 Hz at $(sed -n 2p <<<"$out"), expected $4"
}

# --- the applications with audio ---
apps=$(call list_audio_apps)
[ "$apps" == "{\"ok\":true,\"value\":[{\"pid\":$first,\"name\":\"velmora-tone\",\"display_name\":\"Erster Player\",\"is_active\":true},{\"pid\":$second,\"name\":\"velmora-tone\",\"display_name\":\"Zweiter Player\",\"is_active\":true}]}" ] ||
  fail "list_audio_apps: $apps"

# --- the setting ---
answer=$(call get_main_capture_exclude)
[ "$answer" == '{"ok":true,"value":{"pid":null,"name":null}}' ] || fail "get at start: $answer"
call start_capture '{"deviceId":"out::Velmora F32"}' >/dev/null
[ "$(running)" == True ] || fail "device capture not running"
answer=$(call set_main_capture_exclude "{\"args\":{\"pid\":$first,\"name\":\"Erster Player\"}}")
[ "$answer" == '{"ok":true,"value":null}' ] || fail "set: $answer"
[ "$(running)" == False ] || fail "set did not stop the capture"
answer=$(call get_main_capture_exclude)
[ "$answer" == "{\"ok\":true,\"value\":{\"pid\":$first,\"name\":\"Erster Player\"}}" ] || fail "get after set: $answer"

# --- exclude mode: everything but the first player ---
answer=$(call start_capture '{"deviceId":"out::Velmora F32"}')
[ "$answer" == '{"ok":true,"value":{"ok":true,"device":{"id":"out::Velmora F32","name":"Velmora F32 [Loopback, minus 1 App]","kind":"output","is_default":false,"channels":2,"sample_rate":48000}}}' ] ||
  fail "start_capture in exclude mode: $answer"
[ "$(running)" == True ] || fail "exclude capture not running"
check_tones "exclude" "$(record)" 0 0.5

# --- the first player as an application source brings it back ---
source=$(call add_app_loopback_source "{\"args\":{\"pid\":$first,\"name\":\"Erster Player\"}}")
[ "$(field "$source" '["value"]["kind"]')" == app-loopback ] || fail "add_app_loopback_source: $source"
check_tones "exclude plus source" "$(record)" 0.5 0.5
call remove_audio_source "{\"args\":{\"id\":\"$(field "$source" '["value"]["id"]')\"}}" >/dev/null

# --- clearing stops the capture; the next capture of the output is a plain loopback ---
answer=$(call clear_main_capture_exclude)
[ "$answer" == '{"ok":true,"value":null}' ] || fail "clear: $answer"
[ "$(running)" == False ] || fail "clear did not stop the capture"
answer=$(call get_main_capture_exclude)
[ "$answer" == '{"ok":true,"value":{"pid":null,"name":null}}' ] || fail "get after clear: $answer"
answer=$(call start_capture '{"deviceId":"out::Velmora F32"}')
[ "$(field "$answer" '["value"]["device"]["name"]')" == "Velmora F32" ] || fail "plain capture: $answer"

invoke_session_end "application audio commands: all checks passed"

#!/usr/bin/env bash
# Capture, mixer and recording commands end to end through velmora-invoke, against the private
# PulseAudio server (run inside tests/support/with-pulse.sh): a tone played to one null sink is
# captured, a second tone on another sink is mixed in as an additional source, and the recordings
# are decoded to find which tones they hold.
#
#   capture_commands_invoke_test.sh VELMORA_INVOKE VELMORA_TONE
set -euo pipefail
invoke=$1
tone=$2
levels=$(dirname "$0")/../support/tone_levels.py
source "$(dirname "$0")/../support/invoke_session.sh"

"$tone" --sink velmora_f32 --amp 0.5 --freq 440 --buffer-ms 250 >/dev/null & pids+=($!)
"$tone" --sink velmora_colon --amp 0.3 --freq 1000 --buffer-ms 250 >/dev/null & pids+=($!)

# One velmora-invoke process for the whole session, so the capture keeps running between calls.
invoke_session_start "$invoke"

# poll_near COMMAND FIELD VALUE TOLERANCE: calls the command until the field comes near the value
# (a null sink may take two seconds to deliver its first block); prints the last answer.
poll_near() {
  local answer
  for _ in $(seq 1 60); do
    answer=$(call "$1")
    if near "$(field "$answer" "$2")" "$3" "$4"; then echo "$answer"; return 0; fi
    sleep 0.1
  done
  echo "$answer"
  return 1
}

# --- the device list ---
devices=$(call list_audio_devices)
[[ $devices == *'{"id":"out::Velmora F32","name":"Velmora F32 [Loopback]","kind":"output","is_default":true,"channels":2,"sample_rate":48000}'* ]] ||
  fail "default output missing: $devices"
[[ $devices == *'{"id":"in::Velmora Pipe","name":"Velmora Pipe","kind":"input","is_default":true,"channels":2,"sample_rate":48000}'* ]] ||
  fail "pipe input missing: $devices"
[[ $devices != *onitor* ]] || fail "monitor sources listed: $devices"

# --- recording before a capture runs ---
answer=$(call start_encoder '{"args":{"bitrate":128}}')
[ "$answer" == '{"ok":false,"error":"Capture läuft nicht — erst Capture starten"}' ] || fail "encoder without capture: $answer"

# --- capture and levels ---
answer=$(call start_capture '{"deviceId":"out::Velmora F32"}')
[ "$answer" == '{"ok":true,"value":{"ok":true,"device":{"id":"out::Velmora F32","name":"Velmora F32","kind":"out","is_default":false,"channels":2,"sample_rate":48000}}}' ] ||
  fail "start_capture: $answer"
answer=$(poll_near get_levels '["value"]["l"]' 0.5 0.01) || fail "levels: $answer"
[ "$(field "$answer" '["value"]["running"]')" == True ] || fail "not running: $answer"

# --- the second tone as an additional source ---
bus=$(call add_audio_source '{"args":{"device_id":"out::Studio::Bus"}}')
bus_id=$(field "$bus" '["value"]["id"]')
[[ $bus_id == out::Studio::Bus::* ]] || fail "add_audio_source: $bus"
quiet=$(call add_audio_source '{"args":{"device_id":"out::Velmora 6ch"}}')
quiet_id=$(field "$quiet" '["value"]["id"]')
sources=$(poll_near list_audio_sources '["value"][0]["peak_l"]' 0.3 0.05) || fail "source meter: $sources"

record() {  # record -> path of a recording of two seconds
  local started stopped
  started=$(call start_encoder '{"args":{"bitrate":128}}')
  record_bytes 32000 || fail "the recording stays short: $(call encoder_status)"
  stopped=$(call stop_encoder)
  [ "$(field "$started" '["value"]["output_path"]')" == "$(field "$stopped" '["value"]["output_path"]')" ] ||
    fail "stop_encoder names another file: $started / $stopped"
  [ "$(field "$stopped" '["value"]["bytes_written"]')" -gt 10000 ] || fail "little written: $stopped"
  field "$stopped" '["value"]["output_path"]'
}
check_tones() {  # check_tones LABEL FILE EXPECT_1000HZ(yes/no)
  local out a440 a1000
  out=$("$levels" "$2" 440 1000)
  a440=$(sed -n 1p <<<"$out")
  a1000=$(sed -n 2p <<<"$out")
  near "$a440" 0.5 0.08 || fail "$1: 440 Hz at $a440"
  if [ "$3" == yes ]; then near "$a1000" 0.3 0.06 || fail "$1: 1000 Hz at $a1000, expected it"
  else near "$a1000" 0 0.01 || fail "$1: 1000 Hz at $a1000, expected none"; fi
}

file=$(record)
check_tones "mixed" "$file" yes
status=$(call encoder_status)
[ "$status" == '{"ok":true,"value":{"running":false,"bytes_written":0,"output_path":null}}' ] || fail "status after stop: $status"

call set_source_muted "{\"args\":{\"id\":\"$bus_id\",\"value\":true}}" >/dev/null
check_tones "muted" "$(record)" no
call set_source_muted "{\"args\":{\"id\":\"$bus_id\",\"value\":false}}" >/dev/null

call set_source_solo "{\"args\":{\"id\":\"$quiet_id\",\"value\":true}}" >/dev/null
check_tones "other source solo" "$(record)" no
call set_source_solo "{\"args\":{\"id\":\"$quiet_id\",\"value\":false}}" >/dev/null

call set_source_gain "{\"args\":{\"id\":\"$bus_id\",\"gain\":0}}" >/dev/null
check_tones "gain 0" "$(record)" no
call set_source_gain "{\"args\":{\"id\":\"$bus_id\",\"gain\":1}}" >/dev/null

answer=$(call remove_audio_source "{\"args\":{\"id\":\"$bus_id\"}}")
[ "$answer" == '{"ok":true,"value":null}' ] || fail "remove: $answer"
check_tones "removed" "$(record)" no
answer=$(call remove_audio_source "{\"args\":{\"id\":\"$bus_id\"}}")
[ "$answer" == "{\"ok\":false,\"error\":\"Source-ID '$bus_id' nicht gefunden\"}" ] || fail "remove twice: $answer"

answer=$(call chain_status)
chunks_in=$(field "$answer" '["value"]["chunks_in"]')
chunks_out=$(field "$answer" '["value"]["chunks_out"]')
# The five recordings of 2 s each passed blocks on to the encoder: 10 s of the capture's 40 ms blocks
# are 250, and more came in over the whole session. Half of that leaves room for a busy machine; a chain
# that passes nothing on shows none.
[ "$chunks_in" -ge 125 ] && [ "$chunks_out" -ge 125 ] || fail "chain counters: $answer"

invoke_session_end "capture commands: all checks passed"

#!/usr/bin/env bash
# The chain's slot commands end to end through velmora-invoke, on a private X server and a private
# PulseAudio server (run inside with_xvfb.sh and with-pulse.sh): a 440 Hz tone is captured and run
# through the DPF test gain in all four slots; a click in slot 0's editor sets its gain to 0.5, and
# recordings show what gain, bypass and dry/wet do to the tone. The fault plug-in shows a failing
# load, a failing process call, an editor that hangs and a load that outlasts its time-out.
#
#   chain_commands_invoke_test.sh VELMORA_INVOKE VELMORA_TONE PLUGIN_DIR
set -euo pipefail
invoke=$1
tone=$2
plugins=$3
levels=$(dirname "$0")/../support/tone_levels.py
source "$(dirname "$0")/../support/invoke_session.sh"

gain_bundle=$plugins/velmora_test_gain.vst3
fault_bundle=$plugins/velmora_test_fault.vst3
class_ids=$(dirname "$0")/class_ids.py
cid_of() {  # cid_of BUNDLE CLASS_NAME
  "$class_ids" "$1" | awk -F'\t' -v name="$2" '$2 == name { print $1 }'
}
gain_cid=$(cid_of "$gain_bundle" "Velmora Test Gain")
[ ${#gain_cid} -eq 32 ] || { echo "no class ID for the gain: $gain_cid" >&2; exit 1; }
errlog=$home/invoke-stderr.log

"$tone" --sink velmora_f32 --amp 0.5 --freq 440 --buffer-ms 250 >/dev/null & pids+=($!)

# The session's standard error is kept: the worker's warnings are checked in it.
export VELMORA_TEST_FAULT_HANG_MS=21000
coproc INVOKE { "$invoke" 2>"$errlog"; }
pids+=($INVOKE_PID)

# A call that may take as long as the load time-out (20 s) and more.
slow_call() {
  echo "$1 ${2:-}" >&"${INVOKE[1]}"
  local line
  IFS= read -r -t 60 line <&"${INVOKE[0]}" || { echo "no answer to $1" >&2; exit 1; }
  echo "$line"
}
expect() {  # expect LABEL ANSWER EXPECTED
  [ "$2" == "$3" ] || fail "$1: $2"
}
load() {  # load SLOT BUNDLE CID NAME VENDOR
  slow_call chain_load_slot "{\"args\":{\"slot\":$1,\"bundle_path\":\"$2\",\"cid_hex\":\"$3\",\"name\":\"$4\",\"vendor\":\"$5\"}}"
}
slot_field() {  # slot_field ANSWER SLOT KEY
  field "$1" "[\"value\"][\"slots\"][$2][\"$3\"]"
}
window_of() {  # window_of TITLE: the id of the visible window with exactly this title
  timeout 20 xdotool search --sync --onlyvisible --name "^$1\$" | head -n1
}
no_window() { ! xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }
window_gone() {  # window_gone TITLE: waits up to 10 s until no visible window has this title
  wait_until 10 no_window "$1"
}
record() {  # record -> the 440 Hz amplitude of a recording of two seconds
  local started stopped
  started=$(call start_encoder '{"args":{"bitrate":128}}')
  record_bytes 32000 || fail "the recording stays short: $(call encoder_status)"
  stopped=$(call stop_encoder)
  [ "$(field "$started" '["value"]["output_path"]')" != None ] || fail "start_encoder: $started"
  "$levels" "$(field "$stopped" '["value"]["output_path"]')" 440
}
counter() { field "$(call chain_status)" "[\"value\"][\"$1\"]"; }

# --- before the capture runs ---
answer=$(call chain_status)
expect "status at start" "$answer" '{"ok":true,"value":{"slots":[{"index":0,"plugin_loaded":false,"plugin_name":null,"plugin_vendor":null,"bypass":false,"wet":1.0,"process_count":0},{"index":1,"plugin_loaded":false,"plugin_name":null,"plugin_vendor":null,"bypass":false,"wet":1.0,"process_count":0},{"index":2,"plugin_loaded":false,"plugin_name":null,"plugin_vendor":null,"bypass":false,"wet":1.0,"process_count":0},{"index":3,"plugin_loaded":false,"plugin_name":null,"plugin_vendor":null,"bypass":false,"wet":1.0,"process_count":0}],"sample_rate":null,"chunks_in":0,"chunks_out":0,"chunks_dropped":0}}'
answer=$(load 0 "$gain_bundle" 0000 "Gain 1" "")
expect "load without capture" "$answer" '{"ok":false,"error":"Capture läuft nicht — erst ein Audio-Device auswählen, dann Plugin laden"}'
slot_message='{"ok":false,"error":"Slot-Index 4 außerhalb 0..4"}'
expect "unload slot 4" "$(call chain_unload_slot '{"args":{"slot":4}}')" "$slot_message"
expect "wet slot 4" "$(call chain_set_slot_wet '{"args":{"slot":4,"wet":0.5}}')" "$slot_message"
expect "bypass slot 4" "$(call chain_set_slot_bypass '{"args":{"slot":4,"bypass":true}}')" "$slot_message"
expect "open slot 4" "$(call chain_open_slot_gui '{"args":{"slot":4}}')" "$slot_message"
expect "close slot 4" "$(call chain_close_slot_gui '{"args":{"slot":4}}')" "$slot_message"
expect "open empty slot 3" "$(call chain_open_slot_gui '{"args":{"slot":3}}')" '{"ok":false,"error":"Slot 4 hat kein Plugin geladen"}'
expect "close empty slot 3" "$(call chain_close_slot_gui '{"args":{"slot":3}}')" '{"ok":true,"value":null}'

# --- the gain in all four slots while the capture runs ---
call start_capture '{"deviceId":"out::Velmora F32"}' >/dev/null
expect "load slot 4" "$(load 4 "$gain_bundle" 00 "Gain" "")" "$slot_message"
for slot in 0 1 2 3; do
  answer=$(load $slot "$gain_bundle" "$gain_cid" "Gain $((slot + 1))" "Velmora Tests")
  [ "$(slot_field "$answer" $slot plugin_name)" == "Gain $((slot + 1))" ] || fail "load slot $slot: $answer"
  [ "$(slot_field "$answer" $slot plugin_vendor)" == "Velmora Tests" ] || fail "vendor slot $slot: $answer"
done
[ "$(field "$answer" '["value"]["sample_rate"]')" == 48000.0 ] || fail "sample rate: $answer"
unity=$(record)
near "$unity" 0.5 0.05 || fail "four gains at 1.0 change the tone: $unity"

# --- slot 0's editor: a click at a quarter of its width sets the gain to 0.5 ---
expect "open editor" "$(call chain_open_slot_gui '{"args":{"slot":0}}')" '{"ok":true,"value":null}'
expect "open it again" "$(call chain_open_slot_gui '{"args":{"slot":0}}')" '{"ok":true,"value":null}'
window=$(window_of "Gain 1") || fail "no editor window for slot 0"
[ "$(xdotool search --onlyvisible --name '^Gain 1$' | wc -l)" -eq 1 ] || fail "a second window opened"
sleep 0.5  # the editor draws and settles
xdotool mousemove --window "$window" 80 80 click 1
half=$(record)
ratio=$(python3 -c "import math,sys; print(20*math.log10(float(sys.argv[1])/float(sys.argv[2])))" "$half" "$unity")
echo "440 Hz at gain 1.0: $unity, at gain 0.5: $half ($ratio dB)"
near "$ratio" -6.02 0.5 || fail "gain 0.5 against 1.0: $ratio dB ($half / $unity)"

call chain_set_slot_bypass '{"args":{"slot":0,"bypass":true}}' >/dev/null
bypassed=$(record)
near "$bypassed" "$unity" 0.03 || fail "bypassed slot: $bypassed"
answer=$(call chain_set_slot_bypass '{"args":{"slot":0,"bypass":false}}')
[ "$(slot_field "$answer" 0 bypass)" == False ] || fail "bypass off: $answer"
# Dry/wet: wet × processed + (1 − wet) × input, with the processed signal at half the input.
for case in "0 1.0" "0.5 0.75" "1 0.5"; do
  read -r wet factor <<<"$case"
  answer=$(call chain_set_slot_wet "{\"args\":{\"slot\":0,\"wet\":$wet}}")
  near "$(slot_field "$answer" 0 wet)" "$wet" 0 || fail "wet $wet: $answer"
  level=$(record)
  echo "wet $wet: $level"
  near "$level" "$(python3 -c "print($factor * $unity)")" 0.03 || fail "wet $wet: $level, expected $factor × $unity"
done
answer=$(call chain_set_slot_wet '{"args":{"slot":0,"wet":1.7}}')
[ "$(slot_field "$answer" 0 wet)" == 1.0 ] || fail "wet 1.7 is stored as 1: $answer"

# --- closing editors: the command, the window manager, stop_capture ---
expect "close editor" "$(call chain_close_slot_gui '{"args":{"slot":0}}')" '{"ok":true,"value":null}'
window_gone "Gain 1" || fail "the close command left the window"
call chain_open_slot_gui '{"args":{"slot":0}}' >/dev/null
window=$(window_of "Gain 1") || fail "no window after opening again"
wmctrl -i -c "$window"
window_gone "Gain 1" || fail "the window manager could not close the editor"
call chain_open_slot_gui '{"args":{"slot":1}}' >/dev/null
call chain_open_slot_gui '{"args":{"slot":2}}' >/dev/null
window_of "Gain 2" >/dev/null && window_of "Gain 3" >/dev/null || fail "editors of slots 1 and 2"
expect "stop_capture" "$(call stop_capture)" '{"ok":true,"value":null}'
window_gone "Gain 2" && window_gone "Gain 3" || fail "stop_capture left editors open"
call start_capture '{"deviceId":"out::Velmora F32"}' >/dev/null

# Unloading a slot whose editor is open closes the editor with the plug-in.
call chain_open_slot_gui '{"args":{"slot":3}}' >/dev/null
window_of "Gain 4" >/dev/null || fail "editor of slot 3"
call chain_set_slot_bypass '{"args":{"slot":3,"bypass":true}}' >/dev/null
call chain_set_slot_wet '{"args":{"slot":3,"wet":0.3}}' >/dev/null
answer=$(call chain_unload_slot '{"args":{"slot":3}}')
[[ $answer == *'{"index":3,"plugin_loaded":false,"plugin_name":null,"plugin_vendor":null,"bypass":true,"wet":0.3,"process_count":0}'* ]] ||
  fail "unload slot 3 keeps bypass and wet: $answer"
window_gone "Gain 4" || fail "unloading left the editor open"

# --- the fault plug-in ---
answer=$(load 3 "$fault_bundle" 56656C4661756C74000000000000007F "Missing" "")
expect "load failure" "$answer" '{"ok":false,"error":"vel_vst3_load fehlgeschlagen: createInstance<IComponent> failed"}'
answer=$(load 3 "$fault_bundle" "$(cid_of "$fault_bundle" "Fault Process")" "Fault Process" "Velmora Tests")
[ "$(slot_field "$answer" 3 plugin_name)" == "Fault Process" ] || fail "load the failing plug-in: $answer"
call chain_set_slot_bypass '{"args":{"slot":3,"bypass":false}}' >/dev/null
# With the encoder running every block has somewhere to go: ten blocks (0.4 s of audio) dropped show
# that blocks reach the failing slot, and none of them may go out.
call start_encoder '{"args":{"bitrate":128}}' >/dev/null
out_before=$(counter chunks_out)
dropped_before=$(counter chunks_dropped)
ten_dropped() { [ "$(counter chunks_dropped)" -ge $((dropped_before + 10)) ]; }
wait_until 20 ten_dropped || fail "no blocks were dropped at the failing slot: $(call chain_status)"
status=$(call chain_status)
call stop_encoder >/dev/null
[ "$(field "$status" '["value"]["chunks_out"]')" -eq "$out_before" ] || fail "failed blocks were sent: $status"
[ "$(slot_field "$status" 3 process_count)" -eq 0 ] || fail "failed calls were counted: $status"
grep -q "Chain-Slot 3: process-Fehler: process:  — Chunk droppen" "$errlog" || fail "no process warning in the log"
call chain_set_slot_bypass '{"args":{"slot":3,"bypass":true}}' >/dev/null
near "$(record)" "$half" 0.03 || fail "the capture did not go on after the failing slot was bypassed"

# An editor that hangs keeps the editor thread, not the audio: blocks flow all the while.
answer=$(load 2 "$fault_bundle" "$(cid_of "$fault_bundle" "Fault Editor Hangs")" "Fault Editor Hangs" "")
[ "$(slot_field "$answer" 2 plugin_name)" == "Fault Editor Hangs" ] || fail "load the hanging editor: $answer"
call start_encoder '{"args":{"bitrate":128}}' >/dev/null
out_before=$(counter chunks_out)
answer=$(slow_call chain_open_slot_gui '{"args":{"slot":2}}')
expect "editor time-out" "$answer" '{"ok":false,"error":"GUI-Thread-Timeout: timed out waiting on channel"}'
out_after=$(counter chunks_out)
# The main capture hands on 40 ms blocks, 25 a second: the editor's 10 s time-out sees about 250 reach
# the encoder, a stalled worker none. Half of them leaves room for a busy machine, whose capture may
# deliver late or drop a few, and still catches a stall of more than about 5 s.
[ $((out_after - out_before)) -ge 125 ] || fail "the audio stalled while the editor hung: $out_before -> $out_after"
call stop_encoder >/dev/null

# A load that outlasts its 20 s: the plug-in arrives later, with its own identity.
answer=$(slow_call chain_load_slot "{\"args\":{\"slot\":1,\"bundle_path\":\"$fault_bundle\",\"cid_hex\":\"$(cid_of "$fault_bundle" "Fault Load Hangs")\",\"name\":\"Fault Load Hangs\",\"vendor\":\"Late Vendor\"}}")
expect "load time-out" "$answer" '{"ok":false,"error":"GUI-Thread-Timeout: timed out waiting on channel"}'
late_load_arrived() {
  status=$(call chain_status)
  [ "$(slot_field "$status" 1 plugin_name)" == "Fault Load Hangs" ]
}
wait_until 30 late_load_arrived || fail "the late load did not arrive: $status"
[ "$(slot_field "$status" 1 plugin_vendor)" == "Late Vendor" ] || fail "the late load kept another identity: $status"

invoke_session_end "chain commands: all checks passed"

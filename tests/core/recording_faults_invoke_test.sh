#!/usr/bin/env bash
# Recordings that meet a hostile or full recording folder, end to end through velmora-invoke against the
# private PulseAudio server (run inside tests/support/with-pulse.sh):
# - links planted at every name a recording could take: the start fails with a clear message and
#   nothing is written through any link;
# - a small tmpfs that fills up during a recording: encoder_status says the recording is no longer
#   running and why, stop_encoder answers that error, the file decodes without an error and ends on a
#   whole frame; once there is room again the next recording is whole; a stop that meets the failure
#   answers the length the file keeps.
# The tmpfs needs root: without it (or without a tmpfs) the test is skipped (exit code 77).
#
#   recording_faults_invoke_test.sh VELMORA_INVOKE VELMORA_TONE
set -euo pipefail
invoke=$1
tone=$2
levels=$(dirname "$0")/../support/tone_levels.py
source "$(dirname "$0")/../support/invoke_session.sh"

disk=$home/disk
mkdir -p "$disk"
mounted=no
cleanup() {  # the session's own clean-up, with the tmpfs unmounted before its folder goes
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ "$mounted" == no ] || umount -l "$disk"
  invoke_session_cleanup
}
trap cleanup EXIT

"$tone" --sink velmora_f32 --amp 0.5 --freq 440 --buffer-ms 250 >/dev/null & pids+=($!)
invoke_session_start "$invoke"

set_dir() {
  local answer
  answer=$(call set_recording_dir "{\"dir\":\"$1\"}")
  [[ $answer == '{"ok":true'* ]] || fail "set_recording_dir $1: $answer"
}
answer=$(call start_capture '{"deviceId":"out::Velmora F32"}')
[[ $answer == '{"ok":true'* ]] || fail "start_capture: $answer"

# --- links at every name of the coming seconds ---
links=$home/links
mkdir -p "$links"
echo precious >"$home/outside.txt"
python3 - "$links" "$home/outside.txt" "$home/nowhere" <<'EOF'
import os, sys, time
folder, outside, nowhere = sys.argv[1:]
now = int(time.time())
for t in range(now, now + 6):
    stamp = time.strftime("%Y%m%d-%H%M%S", time.gmtime(t))
    for suffix in range(0, 10001):
        name = f"velmora-recording-{stamp}" + (f"-{suffix}" if suffix else "") + ".mp3"
        os.symlink(outside if suffix % 2 else nowhere, os.path.join(folder, name))
EOF
set_dir "$links"
answer=$(call start_encoder '{"args":{"bitrate":128}}')
[[ $answer == "{\"ok\":false,\"error\":\"Kein freier Dateiname für die Aufnahme in '$links': 'velmora-recording-"*".mp3' und '-1' bis '-10000' sind schon vergeben\"}" ]] ||
  fail "start_encoder with links at every name: $answer"
[ "$(cat "$home/outside.txt")" == precious ] || fail "the link's target was written to"
[ ! -e "$home/nowhere" ] || fail "a dangling link's target was created"
[ -z "$(find "$links" -type f)" ] || fail "a file was created among the links: $(find "$links" -type f)"
status=$(call encoder_status)
[ "$status" == '{"ok":true,"value":{"running":false,"bytes_written":0,"output_path":null}}' ] || fail "status: $status"

# --- a disk that fills up during a recording ---
if [ "$(id -u)" -ne 0 ]; then
  invoke_session_end "links checked; skipped the full disk: mounting a tmpfs needs root"
  exit 77
fi
if ! mount -t tmpfs -o size=2m tmpfs "$disk"; then
  invoke_session_end "links checked; skipped the full disk: no tmpfs can be mounted here"
  exit 77
fi
mounted=yes
# About 150 KB left: some four seconds at 320 kbit/s.
avail=$(df --output=avail -B1 "$disk" | tail -1)
head -c $((avail - 150000)) /dev/zero >"$disk/filler"
set_dir "$disk"

started=$(call start_encoder '{"args":{"bitrate":320}}')
file=$(field "$started" '["value"]["output_path"]')
[[ $file == "$disk/velmora-recording-"* ]] || fail "start_encoder: $started"
ended() { [[ $(call encoder_status) == *'"running":false'* ]]; }
wait_until 30 ended || fail "the recording still runs on a full disk: $(call encoder_status)"
status=$(call encoder_status)
size=$(stat -c %s "$file")
expected="{\"ok\":true,\"value\":{\"running\":false,\"bytes_written\":$size,\"output_path\":\"$file\",\"error\":\"MP3-File-Schreibfehler: No space left on device (os error 28)\"}}"
[ "$status" == "$expected" ] || fail "encoder_status after the failure: $status (file $size bytes)"
[ "$size" -gt 100000 ] || fail "little kept: $size bytes"
errors=$(ffmpeg -nostdin -v error -i "$file" -f null - 2>&1) || fail "ffmpeg failed on $file"
[ -z "$errors" ] || fail "ffmpeg reports: $errors"
# Packets of a 320 kbit/s stream at 44.1 kHz are 1044 or 1045 bytes; a frame that breaks off is shorter.
last=$(ffprobe -v error -select_streams a -show_entries packet=size -of csv=p=0 "$file" | grep -o '^[0-9]*' | tail -1)
[ "$last" -ge 1044 ] || fail "the file ends in a partial frame of $last bytes"

stopped=$(call stop_encoder)
[ "$stopped" == "${expected}" ] || fail "stop_encoder after the failure: $stopped"
status=$(call encoder_status)
[ "$status" == '{"ok":true,"value":{"running":false,"bytes_written":0,"output_path":null}}' ] || fail "status after stop: $status"

# --- room again: the next recording is whole ---
rm "$disk/filler"
started=$(call start_encoder '{"args":{"bitrate":320}}')
sleep 2
status=$(call encoder_status)
[[ $status == '{"ok":true,"value":{"running":true,'* ]] || fail "second recording: $status"
stopped=$(call stop_encoder)
next=$(field "$stopped" '["value"]["output_path"]')
[ "$next" == "$(field "$started" '["value"]["output_path"]')" ] || fail "stop names another file: $started / $stopped"
[[ $stopped != *error* ]] || fail "the second recording failed: $stopped"
[ "$(field "$stopped" '["value"]["bytes_written"]')" -gt 50000 ] || fail "little written: $stopped"
errors=$(ffmpeg -nostdin -v error -i "$next" -f null - 2>&1) || fail "ffmpeg failed on $next"
[ -z "$errors" ] || fail "ffmpeg reports on the second recording: $errors"
near "$("$levels" "$next" 440)" 0.5 0.08 || fail "the second recording lacks the tone"

# --- a stop that meets the failure: answered with what the file keeps ---
# strace holds the encoder in the cut of its file (ftruncate) after the failed write, so the stop comes
# while it gives up: the answer must count the bytes the file keeps, as encoder_status does, not those
# the encoder had produced.
avail=$(df --output=avail -B1 "$disk" | tail -1)
head -c $((avail - 60000)) /dev/zero >"$disk/filler"
program=$(pgrep -P "$INVOKE_PID" -x velmora-invoke || echo "$INVOKE_PID") # the session's shell may fork
strace -f -p "$program" -o /dev/null -e trace=ftruncate -e inject=ftruncate:delay_enter=3000000 &
tracer=$!
pids+=($tracer)
traced() { grep -q 'TracerPid:[[:space:]]*[1-9]' "/proc/$program/status"; }
wait_until 20 traced || fail "strace did not attach"
started=$(call start_encoder '{"args":{"bitrate":320}}')
file=$(field "$started" '["value"]["output_path"]')
full() { [ "$(df --output=avail -B1 "$disk" | tail -1)" -lt 16384 ]; }
# Then not a byte more: whether the encoder already gives up or meets the full disk in its last write,
# it is held there.
wait_until 30 full || fail "the disk does not fill"
cat /dev/zero >>"$disk/filler" 2>/dev/null || true
stopped=$(call stop_encoder)
kill "$tracer"
wait "$tracer" 2>/dev/null || true
size=$(stat -c %s "$file")
[[ $stopped == *'"error":"'*'ehler: No space left on device (os error 28)"'* ]] ||
  fail "stop_encoder on a full disk does not tell the failure: $stopped"
[ "$(field "$stopped" '["value"]["bytes_written"]')" == "$size" ] ||
  fail "stop_encoder answers $(field "$stopped" '["value"]["bytes_written"]') bytes, the file keeps $size"
rm "$disk/filler" "$file"

invoke_session_end "recording faults: all checks passed"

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

# --- links at every name of the seconds a start may read ---
# A start names its file by the second it reads from the clock. The links are planted for seconds still
# to come, far enough ahead that planting them (tens of thousands of links, seconds on a busy machine)
# ends before the first of them, and the start is called once that second has come. The name the start
# reports, in its error or as the file it made, tells which second it read: a start that read a second
# after the planted ones (the machine held it that long) is checked for writing nothing through a link
# and the round is done again with seconds further on.
echo precious >"$home/outside.txt"
plant_links() {  # plant_links BASE -> "FOLDER FIRST LAST" once the clock reads FIRST
  python3 - "$1" "$home/outside.txt" "$home/nowhere" <<'EOF'
import os, sys, time
base, outside, nowhere = sys.argv[1:]
SECONDS = 3
lead = 1.0
for attempt in range(6):
    folder = f"{base}-{attempt}"
    os.makedirs(folder)
    began = time.time()
    first = int(began + lead) + 1
    for t in range(first, first + SECONDS):
        stamp = time.strftime("%Y%m%d-%H%M%S", time.gmtime(t))
        for suffix in range(0, 10001):
            name = f"velmora-recording-{stamp}" + (f"-{suffix}" if suffix else "") + ".mp3"
            os.symlink(outside if suffix % 2 else nowhere, os.path.join(folder, name))
    # Done while at least two of the planted seconds are still to come.
    if time.time() < first + 1:
        break
    lead = 2 * (time.time() - began)
else:
    sys.exit(f"planting never got ahead of the clock (the last round took {lead / 2:.1f} s)")
time.sleep(max(0.0, first - time.time()))
print(folder, first, first + SECONDS - 1)
EOF
}
second_of() {  # second_of TEXT -> the Unix second of the first recording name in TEXT
  python3 -c 'import calendar, re, sys, time
m = re.search(r"velmora-recording-(\d{8}-\d{6})", sys.argv[1])
print(calendar.timegm(time.strptime(m.group(1), "%Y%m%d-%H%M%S")) if m else -1)' "$1"
}
no_write_through_links() {  # no_write_through_links LABEL
  [ "$(cat "$home/outside.txt")" == precious ] || fail "$1: the link's target was written to"
  [ ! -e "$home/nowhere" ] || fail "$1: a dangling link's target was created"
}
judged=no
for round in 1 2 3; do
  planted=$(plant_links "$home/links-$round") || { fail "planting the links failed"; break; }
  read -r links first last <<<"$planted"
  set_dir "$links"
  answer=$(call start_encoder '{"args":{"bitrate":128}}')
  read_second=$(second_of "$answer")
  if [[ $answer == '{"ok":true'* ]] && [ "$read_second" -gt "$last" ]; then
    file=$(field "$answer" '["value"]["output_path"]')
    [ -f "$file" ] && [ ! -L "$file" ] || fail "the start past the planted seconds made no plain file: $answer"
    no_write_through_links "a start past the planted seconds"
    call stop_encoder >/dev/null
    rm -f "$file"
    echo "round $round: the start read $read_second, after the planted $first..$last; once more" >&2
    continue
  fi
  [ "$read_second" -ge "$first" ] && [ "$read_second" -le "$last" ] ||
    fail "the start read second $read_second, not one of the planted $first..$last: $answer"
  [[ $answer == "{\"ok\":false,\"error\":\"Kein freier Dateiname für die Aufnahme in '$links': 'velmora-recording-"*".mp3' und '-1' bis '-10000' sind schon vergeben\"}" ]] ||
    fail "start_encoder with links at every name: $answer"
  no_write_through_links "links at every name"
  [ -z "$(find "$links" -type f)" ] || fail "a file was created among the links: $(find "$links" -type f)"
  status=$(call encoder_status)
  [ "$status" == '{"ok":true,"value":{"running":false,"bytes_written":0,"output_path":null}}' ] || fail "status: $status"
  judged=yes
  break
done
[ "$judged" == yes ] || fail "no start read one of the planted seconds"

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
record_bytes 80000 || fail "the second recording stays short: $(call encoder_status)"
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

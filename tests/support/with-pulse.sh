#!/usr/bin/env bash
# Runs a command beside a private PulseAudio server and stops the server afterwards.
#
#   tests/support/with-pulse.sh CMD [ARGS...]
#
# The server has its own runtime folder and socket, so it never touches a desktop session's audio.
# Devices it offers (all null sinks, so nothing is heard):
#   velmora_f32     48000 Hz float32 stereo, the default sink, description "Velmora F32"
#   velmora_s16     44100 Hz s16 stereo, description "Velmora S16"
#   velmora_6ch     48000 Hz float32 6 channels, description "Velmora 6ch"
#   velmora_colon   48000 Hz float32 stereo, description "Studio::Bus"
#   velmora_pipe    a pipe source, 48000 Hz float32 stereo, fed through $VELMORA_PIPE_SOURCE (a FIFO)
# Exported to CMD: XDG_RUNTIME_DIR, PULSE_SERVER, PULSE_RUNTIME_PATH, VELMORA_PIPE_SOURCE,
# VELMORA_SOUND_SERVER=pulseaudio and VELMORA_PULSE_SERVER_PID (the server's process, for tests that
# make it go away). tests/support/with-pipewire.sh offers the same under PipeWire.
# Tools for tests that run inside: build/bin/velmora-tone plays a sine to a sink (tone_player.cpp says
# how), tests/support/tone_levels.py measures the amplitude of given frequencies in a recording.
# A null sink's monitor may take up to two seconds to deliver its first block: wait for data.
set -euo pipefail

dir=$(mktemp -d /tmp/velmora-pulse.XXXXXX)
chmod 700 "$dir"
export XDG_RUNTIME_DIR="$dir"
export PULSE_RUNTIME_PATH="$dir/pulse"
export PULSE_STATE_PATH="$dir/state"
export PULSE_SERVER="unix:$dir/pulse/native"
export VELMORA_PIPE_SOURCE="$dir/pipe-source.fifo"
export VELMORA_SOUND_SERVER=pulseaudio
mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"

cat >"$dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse/native
load-module module-null-sink sink_name=velmora_f32 format=float32le rate=48000 channels=2 sink_properties='device.description="Velmora F32"'
load-module module-null-sink sink_name=velmora_s16 format=s16le rate=44100 channels=2 sink_properties='device.description="Velmora S16"'
load-module module-null-sink sink_name=velmora_6ch format=float32le rate=48000 channels=6 sink_properties='device.description="Velmora 6ch"'
load-module module-null-sink sink_name=velmora_colon format=float32le rate=48000 channels=2 sink_properties='device.description="Studio::Bus"'
load-module module-pipe-source source_name=velmora_pipe file=$VELMORA_PIPE_SOURCE format=float32le rate=48000 channels=2 source_properties='device.description="Velmora Pipe"'
set-default-sink velmora_f32
set-default-source velmora_pipe
PA

stop() {
  pactl exit >/dev/null 2>&1 || true
  [ -n "${pa_pid:-}" ] && kill "$pa_pid" >/dev/null 2>&1 || true
  [ -n "${pa_pid:-}" ] && wait "$pa_pid" 2>/dev/null || true
  [ -n "${VELMORA_KEEP_PULSE_LOG:-}" ] && cp "$dir/pulse.log" /tmp/velmora-pulse-last.log; rm -rf "$dir"
}
trap stop EXIT

# --system=no and a config of our own: no autospawn, no session modules, no idle exit.
pulseaudio --daemonize=no --system=no --disallow-exit --exit-idle-time=-1 --use-pid-file=no \
  -n -F "$dir/default.pa" --log-target=stderr --resample-method=speex-float-1 2>"$dir/pulse.log" &
pa_pid=$!
export VELMORA_PULSE_SERVER_PID=$pa_pid

for _ in $(seq 1 100); do
  pactl info >/dev/null 2>&1 && break
  if ! kill -0 "$pa_pid" 2>/dev/null; then
    echo "with-pulse: PulseAudio did not start:" >&2
    cat "$dir/pulse.log" >&2 || true
    exit 1
  fi
  sleep 0.1
done
pactl info >/dev/null 2>&1 || { echo "with-pulse: PulseAudio not reachable" >&2; cat "$dir/pulse.log" >&2; exit 1; }

set +e
"$@"
rc=$?
set -e
exit $rc

#!/usr/bin/env bash
# Runs a command beside a private PipeWire session (pipewire, wireplumber and pipewire-pulse, the
# PulseAudio server of PipeWire) and stops it afterwards: the same devices and the same exported
# variables as with-pulse.sh, so that a test runs under either server unchanged.
#
#   tests/support/with-pipewire.sh CMD [ARGS...]
#
# Everything lives in a runtime folder of its own with a session bus of its own (wireplumber exits
# without one); nothing touches a desktop session's audio. Devices (null sinks, nothing is heard):
#   velmora_f32     48000 Hz float32 stereo, the default sink, description "Velmora F32"
#   velmora_s16     44100 Hz s16 stereo, description "Velmora S16"
#   velmora_6ch     48000 Hz float32 6 channels, description "Velmora 6ch"
#   velmora_colon   48000 Hz float32 stereo, description "Studio::Bus"
#   velmora_pipe    a pipe source, 48000 Hz float32 stereo, fed through $VELMORA_PIPE_SOURCE (a FIFO)
# Exported to CMD: XDG_RUNTIME_DIR, PULSE_SERVER, PULSE_RUNTIME_PATH, VELMORA_PIPE_SOURCE,
# VELMORA_SOUND_SERVER=pipewire (with-pulse.sh exports "pulseaudio") and VELMORA_PULSE_SERVER_PID (the
# pipewire-pulse process). pw-play (pipewire-bin) plays to the session directly, without the
# PulseAudio protocol. The PulseAudio server of PipeWire reads a pipe source a whole processing
# quantum at a time: data short of one stays in the pipe until more follows.
set -euo pipefail

dir=$(mktemp -d /tmp/velmora-pipewire.XXXXXX)
chmod 700 "$dir"
export XDG_RUNTIME_DIR="$dir"
export PIPEWIRE_RUNTIME_DIR="$dir"
export XDG_CONFIG_HOME="$dir/config"
export XDG_STATE_HOME="$dir/state"
export XDG_DATA_HOME="$dir/data"
export PULSE_RUNTIME_PATH="$dir/pulse"
export PULSE_SERVER="unix:$dir/pulse/native"
export VELMORA_PIPE_SOURCE="$dir/pipe-source.fifo"
export VELMORA_SOUND_SERVER=pipewire
unset PIPEWIRE_REMOTE
mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$PULSE_RUNTIME_PATH"

pids=()
stop() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" >/dev/null 2>&1 || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[$i]}" 2>/dev/null || true; done
  [ -n "${VELMORA_KEEP_PIPEWIRE_LOG:-}" ] && cat "$dir"/*.log >/tmp/velmora-pipewire-last.log
  rm -rf "$dir"
}
trap stop EXIT

fail() {
  echo "with-pipewire: $1" >&2
  tail -n 30 "$dir"/*.log >&2 || true
  exit 1
}

# Waits up to 10 s for a condition (a command), failing with a message.
await() {
  local what=$1
  shift
  for _ in $(seq 1 100); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$what"
}

dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" >"$dir/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
await "no session bus" test -S "$dir/bus"

pipewire >"$dir/pipewire.log" 2>&1 &
pids+=($!)
await "PipeWire did not start" test -S "$dir/pipewire-0"
wireplumber >"$dir/wireplumber.log" 2>&1 &
pids+=($!)
pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
pids+=($!)
export VELMORA_PULSE_SERVER_PID=$!
await "the PulseAudio server of PipeWire is not reachable" pactl info

pactl load-module module-null-sink sink_name=velmora_f32 format=float32le rate=48000 channels=2 \
  "sink_properties='device.description=\"Velmora F32\"'" >/dev/null
pactl load-module module-null-sink sink_name=velmora_s16 format=s16le rate=44100 channels=2 \
  "sink_properties='device.description=\"Velmora S16\"'" >/dev/null
pactl load-module module-null-sink sink_name=velmora_6ch format=float32le rate=48000 channels=6 \
  "sink_properties='device.description=\"Velmora 6ch\"'" >/dev/null
pactl load-module module-null-sink sink_name=velmora_colon format=float32le rate=48000 channels=2 \
  "sink_properties='device.description=\"Studio::Bus\"'" >/dev/null
pactl load-module module-pipe-source source_name=velmora_pipe file="$VELMORA_PIPE_SOURCE" format=float32le \
  rate=48000 channels=2 "source_properties='device.description=\"Velmora Pipe\"'" >/dev/null
await "the null sinks did not appear" sh -c 'pactl list short sinks | grep -q velmora_colon'
pactl set-default-sink velmora_f32
pactl set-default-source velmora_pipe
await "the default sink was not taken" sh -c 'pactl get-default-sink | grep -qx velmora_f32'

set +e
"$@"
rc=$?
set -e
exit $rc

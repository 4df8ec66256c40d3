# Helpers for shell tests that drive one velmora-invoke session (source this file).
#
#   invoke_session_start VELMORA_INVOKE   starts the session with a private HOME
#   call NAME [JSON]                       one command; prints the answer line
#   field JSON '["value"]["key"]'          prints one field of an answer
#   near A B TOLERANCE                     succeeds when |A - B| <= TOLERANCE
#   fail TEXT                              counts a failure (also from a subshell such as "$(record)");
#                                          invoke_session_end reports them
#   wait_until SECONDS COMMAND...          runs COMMAND every 0.1 s until it succeeds; fails after SECONDS
#   record_bytes BYTES                     waits until the running recording has BYTES encoded (60 s at most)
# Processes whose pids are added to `pids` are killed at exit.

home=$(mktemp -d)
pids=()
invoke_session_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$home" "$failure_log"
}
trap invoke_session_cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
unset VELMORA_LOG

# Failures are counted in a file, since helpers whose output a test captures run in a subshell, where a
# counter variable would be lost.
failure_log=$(mktemp)
fail() { echo "FAIL: $*" >&2; echo "$*" >>"$failure_log"; }

invoke_session_start() {
  coproc INVOKE { "$1"; }
  pids+=($INVOKE_PID)
}

call() {
  echo "$1 ${2:-}" >&"${INVOKE[1]}"
  local line
  IFS= read -r -t 20 line <&"${INVOKE[0]}" || { echo "no answer to $1" >&2; exit 1; }
  echo "$line"
}

field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]); print(eval("v"+sys.argv[2]))' "$1" "$2"; }
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
# A recording is judged by how much audio it holds, not by how long it ran: on a busy machine the
# capture and the encoder may lag behind the clock for a while.
written_at_least() { [ "$(field "$(call encoder_status)" '["value"]["bytes_written"]')" -ge "$1" ]; }
record_bytes() { wait_until 60 written_at_least "$1"; }
near() { python3 -c 'import sys; sys.exit(0 if abs(float(sys.argv[1])-float(sys.argv[2]))<=float(sys.argv[3]) else 1)' "$@"; }

# Ends the session and exits with the verdict.
invoke_session_end() {
  exec {INVOKE[1]}>&-
  wait "$INVOKE_PID" || true
  local failures
  failures=$(wc -l <"$failure_log")
  [ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
  echo "$1"
}

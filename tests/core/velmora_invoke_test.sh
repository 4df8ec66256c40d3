#!/usr/bin/env bash
# velmora-invoke: one command per call, and a script of commands on standard input in one process.
set -euo pipefail
invoke=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # expect ACTUAL EXPECTED
  [ "$1" == "$2" ] || fail "got '$1', expected '$2'"
}

expect "$("$invoke" ping '{"text":"hallo"}')" '{"ok":true,"value":{"ok":true,"echo":"Hallo vom Studio-Kern: hallo"}}'
expect "$("$invoke" version)" '{"ok":true,"value":{"name":"Velmora Studio","version":"0.1.8","build_mode":"release"}}'
expect "$("$invoke" studio_version '{}')" '{"ok":true,"value":"0.1.8"}'
set +e
out=$("$invoke" nope '{}'); rc=$?
set -e
expect "$out" '{"ok":false,"error":"command nope not found"}'
[ "$rc" -ne 0 ] || fail "a failed command must exit non-zero"
expect "$("$invoke" ping '{"text":' || true)" '{"ok":false,"error":"invalid JSON argument: EOF while parsing a value at line 1 column 9"}'

set +e
script_out=$(printf '%s\n' \
  '# comment lines and blank lines are skipped' '' \
  'ping {"text":"eins"}' \
  'sleep 0.05' \
  'chain_unload_slot {"args":[]}' \
  'ping {"text":"zwei"}' | "$invoke"); rc=$?
set -e
[ "$rc" -ne 0 ] || fail "a script with a failed command must exit non-zero"
printf 'ping {"text":"eins"}\nsleep 0\n' | "$invoke" >/dev/null || fail "a script without failures must exit 0"
expected='{"ok":true,"value":{"ok":true,"echo":"Hallo vom Studio-Kern: eins"}}
{"ok":false,"error":"invalid args `args` for command `chain_unload_slot`: invalid length 0, expected struct SlotIndexArgs with 1 element"}
{"ok":true,"value":{"ok":true,"echo":"Hallo vom Studio-Kern: zwei"}}'
expect "$script_out" "$expected"

# ping logs at info level only when the filter asks for it.
quiet=$("$invoke" ping '{"text":"x"}' 2>&1 >/dev/null)
[ -z "$quiet" ] || fail "default filter must not show info records: $quiet"
loud=$(VELMORA_LOG=info VELMORA_LOG_STYLE=never "$invoke" ping '{"text":"x"}' 2>&1 >/dev/null)
echo "$loud" | grep -q 'info velmora_studio_lib\] ping: x' || fail "info record missing: $loud"
echo "1 passed, 0 failed"

#!/usr/bin/env bash
# The profile and settings commands end to end through velmora-invoke, each call its own process (so
# every step also reloads profiles.json), with HOME and the XDG folders in a temporary folder.
set -euo pipefail
invoke=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
unset VELMORA_LOG
file=$XDG_CONFIG_HOME/velmora-studio/profiles.json
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect() {  # expect LABEL ACTUAL EXPECTED
  [ "$2" == "$3" ] || fail "$1: got '$2', expected '$3'"
}
inv() { "$invoke" "$@" || true; }

settings_null='{"last_audio_source":null,"recording_dir":null,"last_seen_changelog_version":null}'
profile() {  # profile NAME PASSWORD [more JSON members]
  printf '{"name":"%s","protocol":"icecast2","server_url":"http://127.0.0.1:8000","mount":"/live","source_password":"%s","bitrate":128,"station_name":"Velmora FM","genre":"Jazz"%s}' "$1" "$2" "${3:-}"
}
stored() {  # the answer's form of a profile: defaults filled in
  printf '{"name":"%s","protocol":"icecast2","server_url":"http://127.0.0.1:8000","mount":"/live","source_password":"%s","bitrate":128,"station_name":"Velmora FM","genre":"Jazz","reconnect_delay_secs":%s,"api_key":"%s","shoutcast_sid":%s}' "$1" "$2" "${3:-3}" "${4:-}" "${5:-null}"
}
ok() { printf '{"ok":true,"value":%s}' "$1"; }
store() {  # store PROFILES LAST_USED [SETTINGS [DAMAGED_FILE [UNREADABLE_SECRETS]]]
  ok "{\"profiles\":[$1],\"last_used\":$2,\"settings\":${3:-$settings_null},\"damaged_file\":${4:-null},\"unreadable_secrets\":[${5:-}]}"
}

# --- first start: empty store, folder created, nothing written; recording folder from HOME ---
expect "first list" "$(inv list_profiles)" "$(store "" null)"
[ -d "$XDG_CONFIG_HOME/velmora-studio" ] || fail "configuration folder not created"
[ ! -e "$file" ] || fail "first start must not write profiles.json"
expect "first settings" "$(inv get_app_settings)" \
  "$(ok "{\"settings\":$settings_null,\"effective_recording_dir\":\"$home/Velmora\",\"default_recording_dir\":\"$home/Velmora\"}")"
mkdir -p "$XDG_CONFIG_HOME"
echo 'XDG_MUSIC_DIR="$HOME/Musik"' > "$XDG_CONFIG_HOME/user-dirs.dirs"
expect "music folder" "$(inv get_app_settings)" \
  "$(ok "{\"settings\":$settings_null,\"effective_recording_dir\":\"$home/Musik/Velmora\",\"default_recording_dir\":\"$home/Musik/Velmora\"}")"

# A home folder whose name is not UTF-8 is answered with U+FFFD in its place.
odd_home=$(printf '%s/odd\xff' "$home")
mkdir -p "$odd_home"
expect "non-UTF-8 folder" "$(HOME=$odd_home XDG_CONFIG_HOME=$home/none inv get_app_settings)" \
  "$(ok "{\"settings\":$settings_null,\"effective_recording_dir\":\"$home/odd�/Velmora\",\"default_recording_dir\":\"$home/odd�/Velmora\"}")"

# --- save, upsert by case-insensitive name (Ä/ä, final sigma), list ---
inv save_profile "{\"profile\":$(profile 'Äther' hackme ',"api_key":"apikey-123","shoutcast_sid":0')}" >/dev/null
inv save_profile "{\"profile\":$(profile 'ΟΔΟΣ' pw2 ',"reconnect_delay_secs":0')}" >/dev/null
expect "upsert Ä/ä" "$(inv save_profile "{\"profile\":$(profile 'äTHER' hackme ',"api_key":"apikey-123"')}")" \
  "$(store "$(stored 'äTHER' hackme 3 apikey-123),$(stored 'ΟΔΟΣ' pw2 0)" '"äTHER"')"
expect "upsert final sigma" "$(inv save_profile "{\"profile\":$(profile 'οδος' pw3)}")" \
  "$(store "$(stored 'äTHER' hackme 3 apikey-123),$(stored 'οδος' pw3)" '"οδος"')"
expect "list after restart" "$(inv list_profiles '{}')" \
  "$(store "$(stored 'äTHER' hackme 3 apikey-123),$(stored 'οδος' pw3)" '"οδος"')"

# --- the file: two-space layout, no secret in plain text, 0600 ---
[ "$(stat -c %a "$file")" == 600 ] || fail "profiles.json mode $(stat -c %a "$file")"
[ "$(stat -c %a "$XDG_DATA_HOME/velmora-studio/secret.key")" == 600 ] || fail "secret.key mode"
[ "$(stat -c %a "$XDG_DATA_HOME/velmora-studio")" == 700 ] || fail "key folder mode"
for secret in hackme apikey-123 pw3; do
  ! grep -q "$secret" "$file" || fail "$secret stands in plain text in profiles.json"
done
layout=$(sed -E 's/"velmora-secret:v1:[A-Za-z0-9+/]+=*"/"<sealed>"/' "$file" | head -16)
expected_layout='{
  "profiles": [
    {
      "name": "äTHER",
      "protocol": "icecast2",
      "server_url": "http://127.0.0.1:8000",
      "mount": "/live",
      "source_password": "<sealed>",
      "bitrate": 128,
      "station_name": "Velmora FM",
      "genre": "Jazz",
      "reconnect_delay_secs": 3,
      "api_key": "<sealed>",
      "shoutcast_sid": null
    },
    {'
expect "layout" "$layout" "$expected_layout"
[ "$(tail -c 1 "$file")" == "}" ] || fail "file must end with the closing brace"

# --- argument faults: nothing changes ---
before=$(cat "$file")
expect "blank name" "$(inv save_profile "{\"profile\":$(profile '   ' x)}")" '{"ok":false,"error":"Profil-Name darf nicht leer sein"}'
expect "missing genre" "$(inv save_profile '{"profile":{"name":"a","protocol":"p","server_url":"u","mount":"m","source_password":"s","bitrate":1,"station_name":"s"}}')" \
  '{"ok":false,"error":"invalid args `profile` for command `save_profile`: missing field `genre`"}'
expect "profile of the wrong kind" "$(inv save_profile '{"profile":"Main"}')" \
  '{"ok":false,"error":"invalid args `profile` for command `save_profile`: invalid type: string \"Main\", expected struct StreamProfile"}'
expect "settings of the wrong kind" "$(inv set_app_settings '{"settings":[1]}')" \
  '{"ok":false,"error":"invalid args `settings` for command `set_app_settings`: invalid type: integer `1`, expected a string"}'
expect "settings null" "$(inv set_app_settings '{"settings":null}')" \
  '{"ok":false,"error":"invalid args `settings` for command `set_app_settings`: invalid type: null, expected struct AppSettings"}'
expect "file untouched by refused calls" "$(cat "$file")" "$before"

# --- delete (other letter case clears last_used), delete of nothing rewrites the file ---
expect "delete" "$(inv delete_profile '{"name":"ΟΔΟΣ"}')" "$(store "$(stored 'äTHER' hackme 3 apikey-123)" null)"
before=$(cat "$file")
expect "delete nothing" "$(inv delete_profile '{"name":"none"}')" "$(store "$(stored 'äTHER' hackme 3 apikey-123)" null)"
[ "$(cat "$file")" != "$before" ] || fail "delete of an unknown name must rewrite the file (fresh sealing)"

# --- last used ---
expect "last used unknown" "$(inv set_last_used_profile '{"name":"Nirgends"}')" "$(ok null)"
expect "last used kept" "$(inv list_profiles | grep -o '"last_used":"Nirgends"')" '"last_used":"Nirgends"'
expect "last used cleared" "$(inv set_last_used_profile '{}')" "$(ok null)"
expect "last used null" "$(inv list_profiles | grep -o '"last_used":null')" '"last_used":null'

# --- settings view: effective and default recording folder ---
default="$home/Musik/Velmora"
view() { ok "{\"settings\":$1,\"effective_recording_dir\":\"$2\",\"default_recording_dir\":\"$default\"}"; }
expect "recording dir set" "$(inv set_recording_dir '{"dir":" /mnt/Aufnahmen "}')" \
  "$(view '{"last_audio_source":null,"recording_dir":" /mnt/Aufnahmen ","last_seen_changelog_version":null}' ' /mnt/Aufnahmen ')"
expect "recording dir empty string" "$(inv set_recording_dir '{"dir":""}')" \
  "$(view '{"last_audio_source":null,"recording_dir":"","last_seen_changelog_version":null}' '')"
expect "recording dir null" "$(inv set_recording_dir '{"dir":null}')" "$(view "$settings_null" "$default")"
expect "last audio source" "$(inv set_last_audio_source '{"sourceId":"out::Monitor"}')" "$(ok null)"
expect "changelog seen" "$(inv mark_changelog_seen)" "$(ok null)"
expect "changelog seen twice" "$(inv mark_changelog_seen)" "$(ok null)"
expect "settings after" "$(inv get_app_settings)" \
  "$(view '{"last_audio_source":"out::Monitor","recording_dir":null,"last_seen_changelog_version":"0.1.8"}' "$default")"
expect "set_app_settings {} clears all" "$(inv set_app_settings '{"settings":{}}')" "$(view "$settings_null" "$default")"

# --- an older file with plain secrets still loads, and is protected at the next save ---
cat > "$file" <<'JSON'
{"profiles":[{"name":"Alt","protocol":"icecast2","server_url":"http://127.0.0.1:8000","mount":"/live",
"source_password":"plain-old","bitrate":128,"station_name":"Velmora FM","genre":"Jazz","api_key":"old-key"}],
"last_used":"Alt"}
JSON
expect "plain secrets load" "$(inv list_profiles)" "$(store "$(stored Alt plain-old 3 old-key)" '"Alt"')"
inv set_last_audio_source '{}' >/dev/null
! grep -q -e plain-old -e old-key "$file" || fail "plain secrets must be protected at the next save"
expect "still readable" "$(inv list_profiles)" "$(store "$(stored Alt plain-old 3 old-key)" '"Alt"')"

# --- damaged files at two starts in a row: each is kept under its own name, and the answer says so ---
printf '{"profiles":[{"name":"Geheimsender","bitrate":"x"}],}' > "$file"
answer=$(inv list_profiles 2>"$home/stderr")
warning=$(cat "$home/stderr")
expect "first damage is told" "$answer" "$(store "" null "$settings_null" \
  "{\"error\":\"trailing comma at line 1 column 53\",\"moved_to\":\"$file.bak\"}")"
echo "$warning" | grep -q 'profiles.json defekt (trailing comma at line 1 column .*), wird nach .bak verschoben' \
  || fail "warning for the damaged file: $warning"
! echo "$warning" | grep -q Geheimsender || fail "the warning quotes the file: $warning"
[ -f "$file.bak" ] && [ ! -e "$file" ] || fail "damaged file not moved to .bak"
expect "defaults after damage" "$(inv list_profiles)" "$(store "" null)"

printf '{"profiles":[]' > "$file"
answer=$(inv list_profiles)
expect "second damage is told" "$answer" "$(store "" null "$settings_null" \
  "{\"error\":\"EOF while parsing an object at line 1 column 15\",\"moved_to\":\"$file.1.bak\"}")"
printf 'kaputt' > "$file"
expect "third damage is told" "$(inv list_profiles)" "$(store "" null "$settings_null" \
  "{\"error\":\"expected value at line 1 column 1\",\"moved_to\":\"$file.2.bak\"}")"
expect "first backup kept" "$(cat "$file.bak")" '{"profiles":[{"name":"Geheimsender","bitrate":"x"}],}'
expect "second backup kept" "$(cat "$file.1.bak")" '{"profiles":[]'
expect "third backup kept" "$(cat "$file.2.bak")" 'kaputt'

# --- a missing key: the sealed password is kept through saves without it, and opens again with the key ---
key=$XDG_DATA_HOME/velmora-studio/secret.key
rm -f "$file"
inv save_profile "{\"profile\":$(profile Haupt geheim-1 ',"api_key":"api-1"')}" >/dev/null
inv save_profile "{\"profile\":$(profile Zweit geheim-2)}" >/dev/null
mv "$key" "$home/saved.key"
expect "unreadable secrets are told" "$(inv list_profiles)" \
  "$(store "$(stored Haupt '' 3 ''),$(stored Zweit '')" '"Zweit"' "$settings_null" null '"Haupt","Zweit"')"
# The page sends the empty fields back with another genre: the sealed texts stay, no new key is made.
expect "edit without the key" "$(inv save_profile "{\"profile\":$(profile Haupt '' | sed 's/Jazz/Soul/')}")" \
  "$(store "$(stored Haupt '' 3 '' | sed 's/Jazz/Soul/'),$(stored Zweit '')" '"Haupt"' "$settings_null" null '"Haupt","Zweit"')"
[ ! -e "$key" ] || fail "a new key was made while passwords are sealed with the missing one"
# A new password cannot be sealed without orphaning the others: refused, and the file stays.
before=$(cat "$file")
refused=$(inv save_profile "{\"profile\":$(profile Zweit neu-2)}")
echo "$refused" | grep -q '"ok":false,"error":"Passwort-Schutz: die Schlüsseldatei .*secret.key fehlt, und gespeicherte Passwörter der Profile \\"Haupt\\" sind mit ihr verschlossen' \
  || fail "new password without the key: $refused"
expect "file kept after the refusal" "$(cat "$file")" "$before"
mv "$home/saved.key" "$key"
expect "key restored: old passwords open" "$(inv list_profiles)" \
  "$(store "$(stored Haupt geheim-1 3 api-1 | sed 's/Jazz/Soul/'),$(stored Zweit geheim-2)" '"Haupt"')"

# --- leftovers: a temporary file of a killed save is gone at the next start ---
echo 'half a save' > "$file.tmp"
inv list_profiles >/dev/null
[ ! -e "$file.tmp" ] || fail "temporary file of a killed save left in place"

if [ "$failures" -ne 0 ]; then echo "$failures failed" >&2; exit 1; fi
echo "profile commands: all checks passed"

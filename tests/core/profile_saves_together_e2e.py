#!/usr/bin/env python3
"""Stored settings changed by several running copies of the program at once, through velmora-invoke.

  profile_saves_together_e2e.py VELMORA_INVOKE

- twelve one-shot copies save twelve different profiles at the same moment, round after round:
  profiles.json always parses, every save answered ok is in it, none answers an error;
- two copies open side by side, each saving and deleting: neither undoes the other, the same profile
  saved by both ends as the later save left it, and a third start sees it all;
- a key file that cannot open the kept passwords: a new password is refused with the fix named, and
  with the right key back every password opens;
- a copy killed while it creates the key, and the temporary files of cut-off saves: gone after the next
  start, while a save that still holds its folder's lock is left alone.
"""
import fcntl
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from invoke_session import Program, check, finish, private_home, wait_until  # noqa: E402

invoke = sys.argv[1]
home = private_home("velmora-saves-")
config = os.environ["XDG_CONFIG_HOME"] + "/velmora-studio"
data = os.environ["XDG_DATA_HOME"] + "/velmora-studio"
profiles_json = config + "/profiles.json"
key = data + "/secret.key"


def profile(name, password="pw", genre="Jazz"):
    return {"name": name, "protocol": "icecast2", "server_url": "http://127.0.0.1:8000", "mount": "/live",
            "source_password": password, "bitrate": 128, "station_name": "Velmora FM", "genre": genre}


def one_shot(name, arg):
    out = subprocess.run([invoke, name, json.dumps(arg)], capture_output=True, text=True, timeout=60)
    return json.loads(out.stdout)


def stored():
    """The store as a fresh start reads it."""
    return one_shot("list_profiles", {})["value"]


def names(store):
    return [p["name"] for p in store["profiles"]]


def leftovers():
    return sorted(glob.glob(config + "/**/*.tmp*", recursive=True) + glob.glob(data + "/*.tmp*"))


def reset():
    shutil.rmtree(home.name + "/.config", ignore_errors=True)
    shutil.rmtree(home.name + "/.local", ignore_errors=True)


# --- twelve one-shot copies at once, 25 rounds; a reader looks at the file all the while ---
copies, rounds = 12, 25
answered_ok, answered_error, damaged_rounds, missing = 0, [], 0, []
reads = {"whole": 0, "damaged": 0}


def read_while(running):
    while running.is_set():
        try:
            with open(profiles_json, encoding="utf-8") as f:
                json.load(f)
            reads["whole"] += 1
        except FileNotFoundError:
            pass
        except ValueError:
            reads["damaged"] += 1


for r in range(rounds):
    running = threading.Event()
    running.set()
    reader = threading.Thread(target=read_while, args=(running,))
    reader.start()
    procs = [subprocess.Popen([invoke, "save_profile",
                               json.dumps({"profile": profile(f"r{r}-c{c}", f"pw{r}-{c}")})],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for c in range(copies)]
    answers = [json.loads(p.communicate(timeout=60)[0]) for p in procs]
    running.clear()
    reader.join()
    with open(profiles_json, encoding="utf-8") as f:
        try:
            on_disk = names(json.load(f))
        except ValueError:
            damaged_rounds += 1
            on_disk = []
    for c, a in enumerate(answers):
        if a["ok"]:
            answered_ok += 1
            if f"r{r}-c{c}" not in on_disk:
                missing.append(f"r{r}-c{c}")
        else:
            answered_error.append(a["error"])
final = stored()
check(damaged_rounds == 0, f"profiles.json parsed after every round ({damaged_rounds} of {rounds} damaged)")
check(reads["damaged"] == 0 and reads["whole"] > 0,
      f"a reader during the saves always found it whole ({reads['whole']} whole, {reads['damaged']} damaged)")
check(not answered_error, f"every save answered ok ({answered_ok}/{copies * rounds}; errors: {answered_error[:3]})")
check(not missing, f"every save answered ok is in the file ({len(missing)} missing: {missing[:5]})")
check(len(final["profiles"]) == copies * rounds and final["damaged_file"] is None,
      f"a fresh start reads all {copies * rounds} profiles (read {len(final['profiles'])})")
check(all(p["source_password"] == "pw" + p["name"][1:].replace("-c", "-") for p in final["profiles"]),
      "every password opens with the one key")
check(leftovers() == [], f"no temporary file left: {leftovers()}")

# --- two copies open side by side ---
reset()
one_shot("save_profile", {"profile": profile("Existing")})
first, second = Program(invoke), Program(invoke)
a = first.call("save_profile", {"profile": profile("FromFirst")})
b = second.call("save_profile", {"profile": profile("FromSecond")})
check(a["ok"] and b["ok"], f"both saves answered ok: {a.get('error')} {b.get('error')}")
check(names(b["value"]) == ["Existing", "FromFirst", "FromSecond"],
      f"the second copy's save keeps the first one's: {names(b['value'])}")
d = first.call("delete_profile", {"name": "existing"})
check(names(d["value"]) == ["FromFirst", "FromSecond"], f"a delete removes only its profile: {names(d['value'])}")
first.call("save_profile", {"profile": profile("Shared", genre="Soul")})
second.call("save_profile", {"profile": profile("shared", genre="Funk")})
first.call("set_recording_dir", {"dir": "/music/first"})
second.call("set_last_audio_source", {"sourceId": "from-second"})
# Each saving on, interleaved: nothing either answered ok is lost, nothing answers an error.
errors = []
for i in range(40):
    for prog, who in ((first, "a"), (second, "b")):
        answer = prog.call("save_profile", {"profile": profile(f"{who}{i}")})
        if not answer["ok"]:
            errors.append(answer["error"])
first.close()
second.close()
third = stored()
check(not errors, f"80 interleaved saves all answered ok: {errors[:3]}")
expected = ["FromFirst", "FromSecond", "shared"] + [f"{w}{i}" for i in range(40) for w in "ab"]
check(names(third) == expected, f"a third start sees every profile of both copies: {names(third)[:6]}...")
check([p["genre"] for p in third["profiles"] if p["name"] == "shared"] == ["Funk"],
      "the same profile saved by both: the later save wins")
check(third["settings"]["recording_dir"] == "/music/first" and third["settings"]["last_audio_source"] == "from-second",
      f"settings set by each copy are both kept: {third['settings']}")
check(third["last_used"] == "b39", f"last_used is the last save's: {third['last_used']}")

# --- a key file that cannot open the kept passwords ---
reset()
one_shot("save_profile", {"profile": profile("First", "pw-first")})
os.rename(key, home.name + "/right.key")
with open(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
    f.write(os.urandom(32))  # a valid key of another installation
before = open(profiles_json, "rb").read()
refused = one_shot("save_profile", {"profile": profile("Second", "pw-second")})
refusal = refused.get("error", "")
check(not refused["ok"] and "öffnet die gespeicherten Passwörter der Profile \"First\" nicht" in refusal
      and "zurücklegen oder diese Profile löschen" in refusal,
      f"a new password with a foreign key is refused with the fix named: {refused}")
check(open(profiles_json, "rb").read() == before, "the refused save wrote nothing")
# A profile without a password needs no key: saved, the kept password untouched.
check(one_shot("save_profile", {"profile": profile("NoPassword", "")})["ok"], "a save without a password works")
os.replace(home.name + "/right.key", key)
back = stored()
check([(p["name"], p["source_password"]) for p in back["profiles"]] == [("First", "pw-first"), ("NoPassword", "")]
      and back["unreadable_secrets"] == [], f"with the right key every password opens: {back}")
check(one_shot("save_profile", {"profile": profile("Second", "pw-second")})["ok"], "then a new password is saved")
check([p["source_password"] for p in stored()["profiles"]] == ["pw-first", "", "pw-second"], "and opens")

# --- a kill while the key is made ---
# The key's fsync is held for 30 s by strace, so the kill lands while secret.key.<pid>.tmp exists.
reset()
os.makedirs(config)
tracer = subprocess.Popen(["strace", "-f", "-o", "/dev/null", "-e", "trace=fsync",
                           "-e", "inject=fsync:delay_enter=30000000",
                           invoke, "save_profile", json.dumps({"profile": profile("Cut", "pw")})],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
made = wait_until(lambda: glob.glob(data + "/secret.key.*.tmp"), 20)
check(bool(made), f"the key creation was caught half-way: {made}")
os.killpg(tracer.pid, signal.SIGKILL)
tracer.wait(timeout=20)
check(not os.path.exists(key), "the killed creation left no key")
answer = one_shot("list_profiles", {})
check(answer["ok"] and glob.glob(data + "/secret.key.*.tmp") == [], f"the next start removed it: {leftovers()}")
check(one_shot("save_profile", {"profile": profile("After", "pw")})["ok"]
      and stored()["profiles"][0]["source_password"] == "pw", "and the key is made anew")

# --- temporary files of cut-off saves; a save that holds the folder's lock ---
os.makedirs(config + "/chain-presets", exist_ok=True)
planted = [config + "/profiles.json.tmp", config + "/profiles.json.tmp.Ab12Cd", config + "/now-playing.json.tmp",
           config + "/now-playing.json.tmp.x9Y8z7", config + "/vst3-settings.json.tmp.QQ11ww",
           config + "/chain-presets/Abend.json.tmp", config + "/chain-presets/Abend.json.tmp.zZ0aA1"]
kept = [config + "/chain-presets/Abend.json", config + "/notes.tmp"]
for path in planted + kept:
    with open(path, "w") as f:
        f.write("cut off")
folder = os.open(config, os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(folder, fcntl.LOCK_EX)  # a save of another copy is running
session = Program(invoke)
session.call("chain_list_presets", {})
session.close()
check(all(os.path.exists(p) for p in planted[:5]), "a start while a save holds the lock removes nothing of it")
os.close(folder)
session = Program(invoke)
listed = session.call("chain_list_presets", {})
session.close()
check([p for p in planted if os.path.exists(p)] == [], f"the next start removes every leftover: {leftovers()}")
check(all(os.path.exists(p) for p in kept), "files that are no leftover of a save stay")
check(listed["ok"], f"chain_list_presets answers: {listed}")

finish()

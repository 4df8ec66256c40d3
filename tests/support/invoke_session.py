"""Helpers for Python tests that drive velmora-invoke sessions (the program's start-up and commands).

  from invoke_session import Program, check, finish, private_home, wait_until

private_home() points HOME and the XDG folders at a fresh temporary folder for this process and the
programs it starts; check() prints one line per expectation and counts failures; finish() reports them
and ends the script.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

failures = []


def private_home(prefix):
    home = tempfile.TemporaryDirectory(prefix=prefix)
    os.environ.update(HOME=home.name, XDG_CONFIG_HOME=home.name + "/.config",
                      XDG_DATA_HOME=home.name + "/.local/share")
    return home


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def finish():
    print(f"{len(failures)} failed", flush=True)
    sys.exit(1 if failures else 0)


def wait_until(predicate, seconds, errors=()):
    """Polls the predicate until it holds or the time is up; `errors` raised by it count as false."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if predicate():
                return True
        except errors:
            pass
        time.sleep(0.1)
    return predicate()


class Program:
    """One velmora-invoke session; call() answers the parsed answer line ({"ok": ..., ...})."""

    def __init__(self, invoke_path, *options, stderr=None):
        self.p = subprocess.Popen([invoke_path, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=stderr, text=True)

    def call(self, name, arg=None):
        self.p.stdin.write(name + " " + json.dumps(arg if arg is not None else {}) + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)

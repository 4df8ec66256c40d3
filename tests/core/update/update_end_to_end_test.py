#!/usr/bin/env python3
"""Self-update end to end, against a local HTTPS release server.

The release server speaks TLS with a certificate for "localhost" from a test CA made here (trusted by the
program through SSL_CERT_FILE) and serves, as its "/releases/" folder, feeds made and signed with the
release tool and the build's test key. The program under test is the test copy of the program, which
asks that server and trusts that key; each scenario gets its own private HOME with an install made by
the program's installer entry, and drives the program through its test bridge.
"""
import argparse
import hashlib
import http.client
import http.server
import io
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import urllib.error
import urllib.request

parser = argparse.ArgumentParser()
for name in ("--program", "--helper", "--probe", "--plugin", "--release-tool", "--invoke", "--secret-key"):
    parser.add_argument(name, required=True)
parser.add_argument("--port", type=int, required=True)
ARGS = parser.parse_args()

TMP = tempfile.mkdtemp(prefix="velmora-update-")
FAILURES = []
WAIT = 30  # seconds; generous for a busy machine


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what, file=sys.stderr)
    return condition


def wait_for(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return check(False, "timed out waiting for " + what)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


# --- test CA and the release server ----------------------------------------------------------------

def make_certificates(d):
    def ossl(*a):
        run(["openssl", *a], cwd=d)
    ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
         "-subj", "/CN=Velmora Update Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    ossl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "server.crt", "-days", "2", "-extfile", "server.ext")


class ReleaseServer:
    """Serves one folder as https://localhost:PORT/releases/ and records the paths asked for."""

    def __init__(self, port, cert_dir):
        self.port = port
        self.cert_dir = cert_dir
        self.folder = None
        self.requests = []
        self.httpd = None
        self.stall_suffix = None  # a file whose answer stops halfway until `released` is set
        self.released = threading.Event()

    def start(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                rel = self.path[len("/releases/"):] if self.path.startswith("/releases/") else None
                path = os.path.join(server.folder, rel) if rel is not None and server.folder else None
                if path is None or ".." in rel.split("/") or not os.path.isfile(path):
                    self.send_error(404)
                    return
                with open(path, "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if server.stall_suffix and self.path.endswith(server.stall_suffix):
                    self.wfile.write(body[: len(body) // 2])
                    self.wfile.flush()
                    server.released.wait(WAIT)
                    return
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(self.cert_dir, "server.crt"), os.path.join(self.cert_dir, "server.key"))
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None

    def serve(self, folder, stall_suffix=None):
        self.folder = folder
        self.requests = []
        self.stall_suffix = stall_suffix
        self.released.clear()


# --- releases ------------------------------------------------------------------------------------

def stage(name, marker):
    """A version folder as a build gives it: the test program, the helper and the plug-in prober (debug
    info stripped)."""
    d = os.path.join(TMP, "stage-" + name)
    os.makedirs(os.path.join(d, "bin"))
    os.makedirs(os.path.join(d, "share"))
    for src, dst in ((ARGS.program, "velmora-studio"), (ARGS.helper, "velmora-update-helper"),
                     (ARGS.probe, "velmora-vst3-probe")):
        run(["strip", "--strip-debug", "-o", os.path.join(d, "bin", dst), src])
    with open(os.path.join(d, "share", "marker.txt"), "w") as f:
        f.write(marker)
    return d


def publish(folder, staged, version, notes=None, delta_from=()):
    cmd = [ARGS.release_tool, "publish", "--stage", staged, "--version", version, "--releases", folder,
           "--key", ARGS.secret_key]
    if notes is not None:
        notes_file = os.path.join(TMP, "notes-" + version)
        with open(notes_file, "w") as f:
            f.write(notes)
        cmd += ["--notes", notes_file]
    for v in delta_from:
        cmd += ["--delta-from", v]
    run(cmd)


def sign(folder):
    run([ARGS.release_tool, "sign", "--key", ARGS.secret_key, os.path.join(folder, "feed.json")])


def variant(base, name, edit_feed=None, resign=True):
    """A copy of a release folder whose feed.json is changed by edit_feed(dict) and signed again."""
    d = os.path.join(TMP, "rel-" + name)
    shutil.copytree(base, d)
    if edit_feed:
        feed_file = os.path.join(d, "feed.json")
        with open(feed_file) as f:
            feed = json.load(f)
        edit_feed(feed, d)
        with open(feed_file, "w") as f:
            json.dump(feed, f, indent=2)
        if resign:
            sign(d)
    return d


def file_ref(folder, rel):
    with open(os.path.join(folder, rel), "rb") as f:
        data = f.read()
    return {"url": rel, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def bad_tar(folder, name, add_entries):
    """An uncompressed tar holding a complete version 1.1.0 plus the entries add_entries(tar) writes."""
    path = os.path.join(folder, name)
    staged = STAGE_NEW
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tar:
        add_entries(tar)
        for rel in ("bin/velmora-studio", "bin/velmora-update-helper", "share/marker.txt"):
            tar.add(os.path.join(staged, rel), arcname=rel)
        info = tarfile.TarInfo("VERSION")
        info.size = 6
        tar.addfile(info, io.BytesIO(b"1.1.0\n"))
    return name


def file_entry(name, data=b"boom"):
    def add(tar):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return add


def link_entry(name, target):
    def add(tar):
        info = tarfile.TarInfo(name)
        info.type = tarfile.SYMTYPE
        info.linkname = target
        tar.addfile(info)
    return add


def only_full(feed, release_folder, full_rel):
    release = [r for r in feed["releases"] if r["version"] == "1.1.0"][0]
    release["full"] = file_ref(release_folder, full_rel)
    release["deltas"] = []


# --- the program ---------------------------------------------------------------------------------

class Home:
    """A private home folder with the program installed from the 1.0.0 package."""

    def __init__(self, name):
        self.root = os.path.join(TMP, "home-" + name)
        os.makedirs(self.root)
        self.env = dict(os.environ)
        self.env.update(HOME=self.root, XDG_CONFIG_HOME=self.root + "/.config",
                        XDG_DATA_HOME=self.root + "/.local/share", XDG_CACHE_HOME=self.root + "/.cache",
                        SSL_CERT_FILE=os.path.join(TMP, "certs", "ca.pem"), VELMORA_LOG="info",
                        VELMORA_LOG_STYLE="never")
        self.env.pop("DISPLAY", None)
        self.env.pop("SSL_CERT_DIR", None)
        self.app = self.root + "/.local/share/velmora-studio/app"
        self.launcher = self.root + "/.local/bin/velmora-studio"
        self.log = os.path.join(self.root, "program.log")

    def install(self, package):
        return subprocess.run([ARGS.program, "--install", package], env=self.env, capture_output=True, text=True)

    def current(self):
        return os.readlink(self.app + "/current")

    def state(self):
        with open(self.app + "/state.json") as f:
            return json.load(f)

    def log_text(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log, errors="replace") as f:
            return f.read()

    def write_state(self, version, hook):
        with open(self.app + "/state.json", "w") as f:
            json.dump({"installed_version": version, "pending_hook": hook}, f)

    def work_folders(self):
        return [n for n in os.listdir(self.app) if n.startswith(".download-")]

    def programs(self):
        """Pids of every process running a program from this home's install."""
        pids = []
        for p in os.listdir("/proc"):
            if p.isdigit():
                try:
                    exe = os.readlink("/proc/%s/exe" % p)
                except OSError:
                    continue
                if exe.startswith(self.root + "/"):
                    pids.append(int(p))
        return pids

    def stop_all(self):
        for pid in self.programs():
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        wait_for(lambda: not self.programs(), "the programs of " + self.root + " to end")


class Studio:
    """The installed program, started through its launcher, driven through its test bridge."""

    def __init__(self, home, bridge="bridge-url", **extra_env):
        self.home = home
        self.url_file = os.path.join(home.root, bridge)
        if os.path.exists(self.url_file):
            os.unlink(self.url_file)
        log = open(home.log, "ab")
        self.proc = subprocess.Popen([home.launcher, "--test-bridge=" + self.url_file], env=dict(home.env, **extra_env),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        self.base = None
        self.connect()

    def connect(self):
        if not wait_for(lambda: os.path.exists(self.url_file), "the bridge address"):
            raise SystemExit("program did not start: " + self.home.log_text())
        with open(self.url_file) as f:
            url = f.read().strip()
        self.base = url[: url.rindex("/") + 1]

    def call(self, name, timeout=WAIT):
        body = json.dumps({"op": "invoke", "name": name, "args": {}}).encode()
        req = urllib.request.Request(self.base + "invoke", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def running(self):
        return self.proc.poll() is None

    def apply_and_end(self, what):
        """apply_update, which ends the program instead of answering; answers its exit code."""
        try:
            self.call("apply_update", timeout=120)
            check(False, what + ": apply_update answered instead of restarting")
        except (urllib.error.URLError, ConnectionError, http.client.HTTPException):
            pass  # the program ended without answering
        try:
            return self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            return check(False, what + ": the program did not end after apply_update")


def expect_status(studio, status, what, **fields):
    answer = studio.call("check_update")
    value = answer.get("value") or {}
    ok = check(answer.get("ok") and value.get("status") == status, "%s: status %s, got %s" % (what, status, answer))
    check(value.get("current_version") == "0.1.8", what + ": current_version")
    for key in ("available_version", "release_notes", "error"):
        expected = fields.get(key)
        if callable(expected):
            check(expected(value.get(key)), "%s: %s = %r" % (what, key, value.get(key)))
        else:
            check(value.get(key) == expected, "%s: %s = %r, expected %r" % (what, key, value.get(key), expected))
    return ok


def expect_unchanged(home, studio, what):
    check(home.current() == "1.0.0", what + ": current still names 1.0.0")
    check(home.state()["installed_version"] == "1.0.0", what + ": state still 1.0.0")
    check(not os.path.exists(home.app + "/1.1.0"), what + ": no 1.1.0 folder")
    check(studio.running(), what + ": program still running")
    check(studio.call("studio_version").get("value") == "0.1.8", what + ": program still answers")


# --- scenarios -----------------------------------------------------------------------------------

def scenario_development_build():
    # A program started from the build tree is no install: check and apply say so.
    env = dict(os.environ, HOME=os.path.join(TMP, "devhome"), XDG_DATA_HOME=os.path.join(TMP, "devhome/data"))
    out = subprocess.run([ARGS.invoke, "check_update"], env=env, capture_output=True, text=True).stdout
    value = json.loads(out)["value"]
    check(value["status"] == "dev_mode" and value["error"] and value["available_version"] is None,
          "build tree: dev_mode, got " + out)
    out = subprocess.run([ARGS.invoke, "apply_update"], env=env, capture_output=True, text=True).stdout
    check(json.loads(out)["error"].startswith("UpdateManager init: "), "build tree: apply_update fails, got " + out)
    # The test copy run from the build tree, too, even with an installed copy beside it.
    home = Home("dev")
    home.install(FULL_100)
    studio_env = dict(home.env)
    url_file = os.path.join(home.root, "dev-url")
    proc = subprocess.Popen([ARGS.program, "--test-bridge=" + url_file], env=studio_env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: os.path.exists(url_file), "the bridge of the build-tree program")
        studio = Studio.__new__(Studio)
        studio.url_file, studio.home = url_file, home
        studio.connect()
        expect_status(studio, "dev_mode", "build-tree program beside an install", error=lambda e: bool(e))
    finally:
        proc.terminate()
        proc.wait()


def scenario_checks(server):
    home = Home("checks")
    result = home.install(FULL_100)
    check(result.returncode == 0, "installer ends with 0: %s %s" % (result.returncode, result.stderr))
    check(home.current() == "1.0.0" and home.state() == {"installed_version": "1.0.0", "pending_hook": "first_install",
                                                         "previous_version": None},
          "installer: layout and first-run mark")
    # A refused command line starts nothing, so it leaves the first start's mark for the first start.
    refused = subprocess.run([home.launcher, "--version"], env=home.env, capture_output=True, text=True)
    check(refused.returncode == 2 and "unbekannte Option: --version" in refused.stderr,
          "a refused option: %s %s" % (refused.returncode, refused.stderr))
    check(home.state()["pending_hook"] == "first_install", "a refused command line keeps the first-run mark")
    server.serve(REL_OLD)
    studio = Studio(home)
    try:
        log = home.log_text()
        first = log.find("Velmora Studio: First-Run nach Installation")
        check(first >= 0 and first < log.find("Velmora Studio v0.1.8"), "first start logs the first-run line first")
        check("Neustart nach Update" not in log, "no after-update line on a first start")
        check(studio.call("update_source_url").get("value") == "https://localhost:%d/releases/" % ARGS.port,
              "update_source_url answers the feed folder")

        expect_status(studio, "up_to_date", "feed without a newer release")
        server.serve(REL_MAIN)
        expect_status(studio, "update_available", "newer release with notes", available_version="1.1.0",
                      release_notes="## Neu in 1.1.0\n- besser\n")
        server.serve(REL_NO_NOTES)
        expect_status(studio, "update_available", "newer release with empty notes", available_version="1.1.0")
        server.serve(os.path.join(TMP, "empty"))
        expect_status(studio, "no_feed", "missing feed", error=lambda e: e and "404" in e)
        server.serve(REL_TAMPERED)
        expect_status(studio, "error", "tampered feed", error=lambda e: e and "Signatur" in e)
        server.serve(REL_BROKEN_JSON)
        expect_status(studio, "error", "signed feed that is no JSON", error=lambda e: e and "JSON" in e)
        server.serve(REL_UNSIGNED)
        expect_status(studio, "error", "feed without a signature",
                      error=lambda e: e and "signiert" in e and "404" not in e)
        server.stop()
        expect_status(studio, "no_feed", "server not reachable", error=lambda e: e and "could not connect" in e)
        server.start()
        server.serve(REL_TAMPERED)
        answer = studio.call("apply_update")
        check(answer.get("error", "").startswith("Check fehlgeschlagen: Release-Feed abgelehnt"),
              "apply_update with a tampered feed: %s" % answer)
        server.serve(REL_OLD)
        check(studio.call("apply_update").get("error") == "Kein Update verfuegbar", "apply_update without an update")
        check(not any(".tar" in r for r in server.requests), "nothing downloaded without an update")
        expect_unchanged(home, studio, "after the refused checks")
        log = home.log_text()
        check("Update-Feed noch nicht verfuegbar: " in log, "info record of a missing feed")
        check("check_for_updates fehlgeschlagen: " in log, "error record of a bad feed")

        # Downloads that must be refused, each leaving 1.0.0 installed and running.
        for name, folder, expect in REFUSED:
            server.serve(folder)
            answer = studio.call("apply_update")
            err = answer.get("error", "")
            check(err.startswith("Download fehlgeschlagen: ") and expect in err, "%s: refused, got %s" % (name, answer))
            expect_unchanged(home, studio, name)
        check(not os.path.exists(ESCAPE_TARGET), "nothing written to " + ESCAPE_TARGET)
        check(not os.path.lexists(os.path.join(home.app, "escaped")), "nothing written beside the version folders")
        leftovers = [n for n in os.listdir(home.app) if n.startswith(".")]
        check(not leftovers, "no work folders left behind: %s" % leftovers)
    finally:
        studio.proc.terminate()
        studio.proc.wait()

    # A second start has no first-run line any more.
    os.unlink(home.log)
    studio = Studio(home)
    check("First-Run" not in home.log_text(), "the first-run line comes once")
    studio.proc.terminate()
    studio.proc.wait()

    # A server whose certificate the program's trust store does not vouch for is refused.
    home.env["SSL_CERT_FILE"] = os.path.join(TMP, "other-ca", "ca.pem")
    server.serve(REL_MAIN)
    studio = Studio(home)
    try:
        expect_status(studio, "error", "untrusted server certificate", error=lambda e: e and "certificate" in e)
        check(not server.requests, "no request reached an untrusted server")
    finally:
        studio.proc.terminate()
        studio.proc.wait()


def apply_and_wait(home, server, folder):
    """Runs apply_update in the installed program; answers the requests the server saw."""
    server.serve(folder)
    restarts = home.log_text().count("Velmora Studio: Neustart nach Update")
    studio = Studio(home)
    os.unlink(studio.url_file)  # the restarted program writes its own address
    code = studio.apply_and_end("apply")
    check(code == 0, "the program ends with exit code 0 after apply_update, got %s" % code)
    wait_for(lambda: home.log_text().count("Velmora Studio: Neustart nach Update") > restarts,
             "the new version's start")
    return studio, list(server.requests)


def scenario_apply_delta(server):
    home = Home("delta")
    home.install(FULL_100)
    studio, requests = apply_and_wait(home, server, REL_MAIN)
    log = home.log_text()
    check("Lade Update runter: 0.1.8 -> 1.1.0" in log and "Update geladen, starte neu" in log, "apply logs its steps")
    restart = log[log.find("Update geladen, starte neu"):]
    check(0 <= restart.find("Velmora Studio: Neustart nach Update") < restart.find("Velmora Studio v0.1.8"),
          "the new version logs the after-update line first")
    check(any(r.endswith(".delta.tar") for r in requests), "the delta was fetched: %s" % requests)
    check(not any(r.endswith(".tar.zst") for r in requests), "the full package was not needed: %s" % requests)
    check(home.current() == "1.1.0", "current names 1.1.0")
    check(home.state() == {"installed_version": "1.1.0", "pending_hook": None, "previous_version": "1.0.0"},
          "state: 1.1.0, mark used, 1.0.0 before it")
    with open(home.app + "/current/share/marker.txt") as f:
        check(f.read() == "zwei", "the new version's files are in place")
    check(os.path.isfile(home.app + "/1.0.0/bin/velmora-studio"), "the old version folder stays startable")
    check(not [n for n in os.listdir(home.root + "/.local/share/velmora-studio") if n.startswith("update-helper-")],
          "the helper's copy removed itself")
    # The restarted program is the new version, with the same arguments: its bridge answers again.
    studio.connect()
    wait_for(lambda: len(home.programs()) == 1, "exactly one program running")
    pid = home.programs()[0]
    check(os.readlink("/proc/%d/exe" % pid).startswith(home.app + "/1.1.0/"), "the running program is 1.1.0")
    expect_status(studio, "up_to_date", "after the update")
    home.stop_all()


def scenario_apply_broken_delta(server):
    home = Home("broken-delta")
    home.install(FULL_100)
    studio, requests = apply_and_wait(home, server, REL_BROKEN_DELTA)
    check(any(r.endswith(".delta.tar") for r in requests), "the broken delta was tried: %s" % requests)
    check(any(r.endswith("velmora-studio-1.1.0.tar.zst") for r in requests), "the full package was used: %s" % requests)
    check("Delta-Paket nicht verwendbar" in home.log_text(), "the fallback is logged")
    check(home.current() == "1.1.0", "current names 1.1.0 after the fallback")
    with open(home.app + "/current/share/marker.txt") as f:
        check(f.read() == "zwei", "the full package's files are in place")
    home.stop_all()


def scenario_apply_without_helper(server):
    # The installed version lost its helper: apply fails, and nothing of the download stays.
    home = Home("no-helper")
    home.install(FULL_100)
    os.unlink(home.app + "/1.0.0/bin/velmora-update-helper")
    server.serve(REL_MAIN)
    studio = Studio(home)
    try:
        answer = studio.call("apply_update")
        check(answer.get("error", "").startswith("Apply fehlgeschlagen: "), "apply without a helper: %s" % answer)
        expect_unchanged(home, studio, "apply without a helper")
    finally:
        studio.proc.terminate()
        studio.proc.wait()


def scenario_helper_keeps_old_version_when_switch_fails():
    # The helper on its own: the new version folder is incomplete, so `current` stays and the old
    # version is started with the program's arguments.
    root = os.path.join(TMP, "helper-layout")
    for v in ("1.0.0", "1.1.0"):
        os.makedirs(os.path.join(root, v, "bin"))
    started = os.path.join(TMP, "helper-started")
    with open(os.path.join(root, "1.0.0/bin/velmora-studio"), "w") as f:
        f.write('#!/bin/sh\necho "$0 $*" > %s\n' % started)
    os.chmod(os.path.join(root, "1.0.0/bin/velmora-studio"), 0o755)
    os.symlink("1.0.0", os.path.join(root, "current"))
    with open(os.path.join(root, "state.json"), "w") as f:
        json.dump({"installed_version": "1.0.0", "pending_hook": None}, f)
    ended = subprocess.Popen(["true"])
    ended.wait()
    result = subprocess.run([ARGS.helper, "--pid", str(ended.pid), "--root", root, "--version", "1.1.0", "--",
                             "--eins", "zwei"], capture_output=True, text=True, timeout=WAIT)
    check(os.readlink(os.path.join(root, "current")) == "1.0.0", "helper: current unchanged after a failed switch")
    check("nicht angewendet" in result.stderr, "helper says why: " + result.stderr)
    with open(os.path.join(root, "state.json")) as f:
        check(json.load(f)["installed_version"] == "1.0.0", "helper: state unchanged")
    if wait_for(lambda: os.path.exists(started), "the old version's start"):
        with open(started) as f:
            line = f.read().strip()
        check(line == root + "/current/bin/velmora-studio --eins zwei", "helper starts the old version: " + line)


def scenario_helper_cut_off(server):
    """The helper ended, as a kill or a power cut would, before each of its steps; and a state left behind
    `current` by the helper of older installs. Each time the next start runs one version that knows itself
    as installed, and it updates again."""
    cases = [
        # step the helper is ended before (None: the layout is made by hand), version installed after
        ("write_state", "1.0.0"),
        ("switch_current", "1.0.0"),
        ("start_program", "1.1.0"),
        (None, "1.1.0"),
    ]
    for step, installed in cases:
        what = "helper ended before " + step if step else "state behind current"
        home = Home("cut-" + (step or "old-helper"))
        home.install(FULL_100)
        if step:
            server.serve(REL_MAIN)
            studio = Studio(home, VELMORA_UPDATE_HELPER_END_AT=step)
            studio.apply_and_end(what)
            wait_for(lambda: not home.programs(), what + ": the helper to end")
        else:
            # What the helper of older installs left when it was killed between its switch and its state.
            home.install(FULL_110)
            home.write_state("1.0.0", None)
        check(home.current() == installed, "%s: current names %s, got %s" % (what, installed, home.current()))

        restarts = home.log_text().count("Neustart nach Update")
        server.serve(REL_NEXT)
        studio = Studio(home)
        try:
            state = home.state()
            check(state["installed_version"] == installed and state["pending_hook"] is None,
                  "%s: state settled to %s: %s" % (what, installed, state))
            check((home.log_text().count("Neustart nach Update") > restarts) == (step == "start_program"),
                  what + ": the after-update line comes only after a switch the helper made")
            expect_status(studio, "update_available", what + ": the installed program finds 1.2.0",
                          available_version="1.2.0", release_notes="## Neu in 1.2.0\n")
        finally:
            studio.proc.terminate()
            studio.proc.wait()

        studio, _ = apply_and_wait(home, server, REL_NEXT)
        check(home.current() == "1.2.0", what + ": updated to 1.2.0 afterwards")
        studio.connect()
        expect_status(studio, "up_to_date", what + ": 1.2.0 is up to date")
        # The running version and the one it was updated from stay; older ones and an update's leftover
        # folder that never started go.
        versions = sorted(n for n in os.listdir(home.app) if n[0].isdigit())
        check(versions == [installed, "1.2.0"], "%s: version folders %s" % (what, versions))
        home.stop_all()


def scenario_download_cut_off(server):
    """A program killed while its download runs leaves its work folder; the next check removes it."""
    home = Home("cut-download")
    home.install(FULL_100)
    server.serve(REL_FULL_ONLY, stall_suffix=".tar.zst")
    studio = Studio(home)

    def apply():
        try:
            studio.call("apply_update")
        except (urllib.error.URLError, ConnectionError, http.client.HTTPException):
            pass  # the program is killed meanwhile
    threading.Thread(target=apply, daemon=True).start()

    def halfway():
        files = [os.path.join(home.app, w, "full.tar") for w in home.work_folders()]
        return any(os.path.exists(f) and os.path.getsize(f) > 0 for f in files)
    wait_for(halfway, "the download to be halfway")
    studio.proc.kill()
    studio.proc.wait()
    server.released.set()
    left = home.work_folders()
    check(len(left) == 1, "the killed download left its work folder: %s" % left)

    server.serve(REL_OLD)
    studio = Studio(home)
    try:
        expect_status(studio, "up_to_date", "check after a killed download")
        check(not home.work_folders(), "the check removed the stale work folder: %s" % home.work_folders())
        expect_unchanged(home, studio, "after a killed download")
    finally:
        studio.proc.terminate()
        studio.proc.wait()


# --- cut-off installations, two copies at once, temporary files -------------------------------------

def leftovers(home):
    """What cut-off installations, updates and helper copies leave in a home's install."""
    names = [n for n in os.listdir(home.app) if n.startswith((".install-", ".download-", ".state.json.", ".current."))]
    data = os.path.dirname(home.app)
    return sorted(names + [n for n in os.listdir(data) if n.startswith("update-helper-")])


def scenario_install_cut_off_after_switch(server):
    """An installer killed right after `current` was switched, before the launcher and the desktop entry
    were placed (strace kills it at its second symlink call: the first is the new `current`), is
    completed by installing the same package again; what the cut-off runs left goes at the next start."""
    home = Home("install-cut")
    killed = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "trace=symlink,symlinkat",
                             "-e", "inject=symlink,symlinkat:signal=KILL:when=2",
                             ARGS.program, "--install", FULL_100], env=home.env, capture_output=True, text=True)
    check(killed.returncode != 0, "the installer was killed: %s %s" % (killed.returncode, killed.stderr))
    check(home.current() == "1.0.0" and not os.path.lexists(home.launcher),
          "cut off after the switch: current names 1.0.0, no launcher yet")
    check([n for n in leftovers(home) if n.startswith(".install-")], "the killed installer left its work folder")

    again = home.install(FULL_100)
    check(again.returncode == 0, "installing the same package again completes the installation: %s %s"
          % (again.returncode, again.stderr))
    check(os.path.realpath(home.launcher) == os.path.realpath(home.app + "/1.0.0/bin/velmora-studio"),
          "the launcher is placed")
    desktop = home.root + "/.local/share/applications/velmora-studio.desktop"
    check(os.path.isfile(desktop) and "Exec=" in open(desktop).read(), "the desktop entry is placed")
    check(home.state() == {"installed_version": "1.0.0", "pending_hook": "first_install", "previous_version": None},
          "the first start is still owed: %s" % home.state())

    # As a kill inside the state's writing, an update's helper copy or a work folder's making leaves them.
    for name in (".state.json.4711", ".install-Ab12Cd"):
        path = os.path.join(home.app, name)
        os.mkdir(path) if name.startswith(".install-") else open(path, "w").close()
    open(os.path.join(os.path.dirname(home.app), "update-helper-Xy34Zw"), "w").close()
    if not os.path.lexists(home.launcher):  # not repaired: started the only way left
        os.makedirs(os.path.dirname(home.launcher), exist_ok=True)
        os.symlink(home.app + "/current/bin/velmora-studio", home.launcher)
    server.serve(REL_OLD)
    studio = Studio(home)
    try:
        check(home.log_text().count("First-Run nach Installation") == 1, "the first start runs its hook once")
        check(not leftovers(home), "the start removed what cut-off runs left: %s" % leftovers(home))
        expect_status(studio, "up_to_date", "the repaired installation checks")
    finally:
        studio.proc.terminate()
        studio.proc.wait()


def scenario_two_copies_apply_at_once(server, rounds=20, budget=150):
    """Two windows of one installation told to apply 1.1.0 at about the same moment, round after round
    (at most `budget` seconds of rounds): one update happens, its hook runs once, the version before it
    stays recorded and kept, and both copies end up running 1.1.0. In the first round a third window,
    still the old version, applies the update only after the others are done: it just runs 1.1.0."""
    started = time.monotonic()
    done = 0
    for n in range(rounds):
        if n and time.monotonic() - started > budget:
            break
        what = "two copies at once, round %d" % n
        home = Home("twice-%d" % n)
        home.install(FULL_100)
        server.serve(REL_MAIN)
        studios = [Studio(home, bridge="bridge-%d" % i) for i in range(2)]
        late = Studio(home, bridge="bridge-late") if n == 0 else None
        for s in studios:
            os.unlink(s.url_file)  # each restarted copy writes its own address again
        go = threading.Barrier(2)

        def apply(studio, together=True):
            if together:
                go.wait()
            studio.apply_and_end(what)

        def running_new(count, studios):
            def ready():
                exes = []
                for pid in home.programs():
                    try:
                        exes.append(os.readlink("/proc/%d/exe" % pid))
                    except OSError:
                        return False
                return sum(e.startswith(home.app + "/1.1.0/") for e in exes) == count and \
                    all(os.path.exists(s.url_file) for s in studios)
            return wait_for(ready, "%s: %d copies running 1.1.0" % (what, count))

        threads = [threading.Thread(target=apply, args=(s,)) for s in studios]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        running_new(2, studios)
        if late:
            os.unlink(late.url_file)
            apply(late, together=False)
            running_new(3, studios + [late])
        log = home.log_text()
        check(home.current() == "1.1.0", what + ": current names 1.1.0")
        check(home.state() == {"installed_version": "1.1.0", "pending_hook": None, "previous_version": "1.0.0"},
              "%s: state %s" % (what, home.state()))
        check(os.path.isfile(home.app + "/1.0.0/bin/velmora-studio"), what + ": the 1.0.0 folder is kept")
        check(log.count("Neustart nach Update") == 1, "%s: the after-update hook ran %d times"
              % (what, log.count("Neustart nach Update")))
        trouble = [line for line in log.splitlines() if "nicht angewendet" in line or "startet nicht" in line]
        check(not trouble, "%s: %s" % (what, trouble))
        home.stop_all()
        check(not leftovers(home), "%s: left behind %s" % (what, leftovers(home)))
        done += 1
    print("two copies at once: %d rounds" % done)


def scenario_desktop_entry_through_a_planted_link():
    """A link planted at the desktop entry's temporary name is neither followed nor kept."""
    home = Home("desktop-link")
    apps = home.root + "/.local/share/applications"
    os.makedirs(apps)
    target = os.path.join(home.root, "not-for-the-installer.txt")
    with open(target, "w") as f:
        f.write("unberührt\n")
    os.symlink(target, apps + "/velmora-studio.desktop.tmp")
    result = home.install(FULL_100)
    check(result.returncode == 0, "install beside a planted link: %s %s" % (result.returncode, result.stderr))
    with open(target) as f:
        check(f.read() == "unberührt\n", "the link's target is untouched")
    entry = apps + "/velmora-studio.desktop"
    check(os.path.isfile(entry) and not os.path.islink(entry), "the desktop entry is a file of its own")
    check(not os.path.lexists(apps + "/velmora-studio.desktop.tmp"), "no temporary name left")


# --- a stopped holder of the installation lock, other users, folders in use ------------------------

INSTALL_BUSY = "Eine andere Kopie von Velmora Studio installiert gerade ein Update"


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


class StderrLines:
    """The lines a process writes to its standard error, collected as they come."""

    def __init__(self, proc):
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(iter(proc.stderr.readline, "")), daemon=True).start()

    def text(self):
        return "".join(self.lines)


def expect_answers_while_held(home, window, what):
    """While another process holds the installation lock: an open window's check and apply answer that
    another copy installs an update, and a new start comes up (without its clean-up) and says the same."""
    expect_status(window, "busy", what + ": the open window's check", error=lambda e: e and e.startswith(INSTALL_BUSY))
    applied = window.call("apply_update")
    check(INSTALL_BUSY in applied.get("error", ""), "%s: apply_update refused at once: %s" % (what, applied))
    before = len(home.log_text())
    late = Studio(home, bridge="bridge-late")
    check("Aufräumen übersprungen: " + INSTALL_BUSY in home.log_text()[before:],
          what + ": the new start says it skipped its clean-up")
    expect_status(late, "busy", what + ": the new start's check", error=lambda e: e and e.startswith(INSTALL_BUSY))
    check(late.call("studio_version").get("value") == "0.1.8", what + ": the new start answers")
    return late


def expect_clean_start(home, server, what):
    """Every program ended, a start settles everything: no skipped clean-up, nothing left behind."""
    home.stop_all()
    server.serve(REL_MAIN)
    before = len(home.log_text())
    studio = Studio(home, bridge="bridge-clean")
    try:
        log = home.log_text()[before:]
        check("übersprungen" not in log, what + ": the next start is clean: " + log)
        check(home.state()["pending_hook"] is None, "%s: state settled: %s" % (what, home.state()))
        check(not leftovers(home), "%s: left behind %s" % (what, leftovers(home)))
        check(studio.call("check_update").get("value", {}).get("status") in ("up_to_date", "update_available"),
              what + ": the next start checks")
    finally:
        home.stop_all()


def scenario_installer_stopped(server):
    """An installation stopped (Ctrl-Z) while it holds the lock: everything else answers at once; once
    continued, it completes, and so does a second installation that waited, saying so, meanwhile."""
    what = "installer stopped"
    home = Home("installer-stopped")
    home.install(FULL_100)
    server.serve(REL_MAIN)
    window = Studio(home)
    # The package comes through a pipe, which holds the installer after it took the lock and made its
    # work folder, until the test writes the package into it.
    pipe = os.path.join(TMP, "package-pipe.tar.zst")
    os.mkfifo(pipe)
    installer = subprocess.Popen([ARGS.program, "--install", pipe], env=home.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: [n for n in leftovers(home) if n.startswith(".install-")], what + ": its work folder")
        installer.send_signal(signal.SIGSTOP)
        wait_for(lambda: process_state(installer.pid) == "T", what + ": the installer to stop")
        late = expect_answers_while_held(home, window, what)
        second = subprocess.Popen([ARGS.program, "--install", FULL_110], env=home.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        second_err = StderrLines(second)
        wait_for(lambda: "warte auf die Installationssperre" in second_err.text(),
                 what + ": a second installation says what it waits for")
        check(INSTALL_BUSY in second_err.text(), what + ": and why: " + second_err.text())
        installer.send_signal(signal.SIGCONT)
        with open(pipe, "wb") as w, open(FULL_110, "rb") as r:
            shutil.copyfileobj(r, w)
        out, err = installer.communicate(timeout=WAIT)
        check(installer.returncode == 0, "%s: the installation completes: %s %s" % (what, installer.returncode, err))
        second.wait(timeout=WAIT)
        check(second.returncode == 0, "%s: the waiting one completes too: %s" % (what, second_err.text()))
        check(home.current() == "1.1.0", what + ": current names 1.1.0")
        check(late.running() and window.running(), what + ": both windows still run")
    finally:
        if installer.poll() is None:
            installer.send_signal(signal.SIGCONT)
            installer.kill()
        installer.wait()
    expect_clean_start(home, server, what)
    check(home.log_text().count("First-Run nach Installation") == 2, what + ": each installation's first start once")


def scenario_helper_stopped(server):
    """The helper stopped (Ctrl-Z) while it holds the handed-over lock, the program already gone:
    everything else answers at once; once continued, it switches and starts the new version."""
    what = "helper stopped"
    home = Home("helper-stopped")
    home.install(FULL_100)
    server.serve(REL_MAIN)
    window = Studio(home, bridge="bridge-window")
    updating = Studio(home, VELMORA_UPDATE_HELPER_STOP_AT="switch_current")
    os.unlink(updating.url_file)  # the restarted program writes its own address
    updating.apply_and_end(what)

    def stopped_helper():
        for pid in home.programs():
            try:
                exe = os.readlink("/proc/%d/exe" % pid)
            except OSError:
                continue
            if "/update-helper-" in exe and process_state(pid) == "T":
                return pid
        return None
    if not wait_for(stopped_helper, what + ": the helper to stop before its switch"):
        return
    helper = stopped_helper()
    try:
        expect_answers_while_held(home, window, what)
        check(home.current() == "1.0.0", what + ": not switched while stopped")
    finally:
        os.kill(helper, signal.SIGCONT)
    wait_for(lambda: os.path.exists(updating.url_file), what + ": the new version's start")
    check(home.current() == "1.1.0", what + ": switched after it went on")
    check(home.log_text().count("Neustart nach Update") == 1, what + ": the after-update line once")
    expect_clean_start(home, server, what)


def scenario_install_is_the_users_alone(server):
    """Another user can neither read the lock file nor the folders above it, so cannot lock it; an
    installation made with looser modes is tightened at its next start."""
    home = Home("private")
    home.install(FULL_100)
    data = os.path.dirname(home.app)
    lock = os.path.join(home.app, "update.lock")
    # The way to the home lets others through, as on many systems.
    for p in (TMP, home.root, home.root + "/.local", home.root + "/.local/share"):
        os.chmod(p, 0o711 if p == TMP else 0o755)

    # Becoming another user takes root: as a normal user the test asks sudo, without a password.
    if os.geteuid() == 0:
        become = []
    elif shutil.which("sudo") and subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode == 0:
        become = ["sudo", "-n"]
    else:
        print("skipped: the folders' modes are checked, but not as another user (not root, no sudo without "
              "a password)")
        become = None

    def other_user_can_lock():
        if become is None:
            return None, "not tried"
        probe = ("import fcntl, os, sys\n"
                 "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                 "fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)\n")
        r = subprocess.run(become + ["setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "python3", "-c",
                                     probe, lock], capture_output=True, text=True)
        return r.returncode == 0, r.stderr

    def modes():
        return [oct(os.stat(p).st_mode & 0o777) for p in (data, home.app, lock)]
    check(modes() == ["0o700", "0o700", "0o600"], "after --install: modes %s" % modes())
    locked, why = other_user_can_lock()
    check(become is None or (not locked and "PermissionError" in why), "another user cannot open the lock: " + why)
    # As an installation of an earlier version left them.
    for p, m in ((data, 0o755), (home.app, 0o755), (lock, 0o644)):
        os.chmod(p, m)
    check(become is None or other_user_can_lock()[0],
          "the loose modes let another user lock: the check reaches the lock")
    server.serve(REL_OLD)
    studio = Studio(home)
    check(modes() == ["0o700", "0o700", "0o600"], "after a start: modes %s" % modes())
    check(become is None or not other_user_can_lock()[0], "after a start another user cannot lock any more")
    studio.proc.terminate()
    studio.proc.wait()
    os.chmod(TMP, 0o700)


def scenario_running_copy_keeps_its_folder(server):
    """Copy A runs from 1.0.0 while 1.1.0 and 1.2.0 are installed and started: A's folder stays while A
    runs and A's plug-in scan works; once A ended, the next start removes it. A copy whose folder was
    removed anyway (by a program of an earlier version) still finds and applies the update."""
    what = "running copy"
    home = Home("in-use")
    home.install(FULL_100)
    shutil.copytree(ARGS.plugin, os.path.join(home.root, ".vst3", os.path.basename(ARGS.plugin)), symlinks=True)
    server.serve(REL_NEXT)
    a = Studio(home, bridge="bridge-a")
    full_120 = os.path.join(REL_NEXT, "1.2.0", "velmora-studio-1.2.0.tar.zst")
    for package in (FULL_110, full_120):
        r = home.install(package)
        check(r.returncode == 0, "%s: install %s: %s" % (what, package, r.stderr))
        b = Studio(home, bridge="bridge-b")
        b.proc.terminate()
        b.proc.wait()
    check(os.path.isfile(home.app + "/1.0.0/bin/velmora-studio"), what + ": A's folder stays while A runs")
    scan = a.call("rescan_vst3_plugins", timeout=120)
    found = [p for p in (scan.get("value") or {}).get("plugins", [])
             if p.get("bundle_path", "").startswith(home.root + "/.vst3/")]
    check(found, "%s: A's plug-in scan finds the plug-in: %s" % (what, scan))
    expect_status(a, "update_available", what + ": A finds the installed newer version",
                  available_version="1.2.0", release_notes="## Neu in 1.2.0\n")
    a.proc.terminate()
    a.proc.wait()
    b = Studio(home, bridge="bridge-b")
    versions = sorted(n for n in os.listdir(home.app) if n[0].isdigit())
    check(versions == ["1.1.0", "1.2.0"], "%s: after A ended the next start removed 1.0.0: %s" % (what, versions))
    b.proc.terminate()
    b.proc.wait()

    # A copy of 1.1.0 whose folder is removed under it.
    home.stop_all()
    os.unlink(home.app + "/current")
    os.symlink("1.1.0", home.app + "/current")
    gone = Studio(home, bridge="bridge-gone")
    os.symlink("1.2.0", home.app + "/current.new")
    os.rename(home.app + "/current.new", home.app + "/current")
    shutil.rmtree(home.app + "/1.1.0")
    expect_status(gone, "update_available", what + ": a copy whose folder is gone finds the update",
                  available_version="1.2.0", release_notes="## Neu in 1.2.0\n")
    check("entfernten Ordner" in home.log_text(), what + ": and says its folder is gone")
    os.unlink(gone.url_file)
    check(gone.apply_and_end(what + ": a copy whose folder is gone") == 0,
          what + ": the copy whose folder is gone ends for the update")
    wait_for(lambda: os.path.exists(gone.url_file), what + ": the installed version starts in its place")
    exes = [os.readlink("/proc/%d/exe" % pid) for pid in home.programs()]
    check(exes and all(e.startswith(home.app + "/1.2.0/") for e in exes), "%s: running %s" % (what, exes))
    home.stop_all()



def scenario_window_open_across_two_updates(server):
    """A window of 1.0.0 stays open while another window updates to 1.1.0 and then to 1.2.0: its
    folder stays while it runs and it still finds and offers the update; the first start after it
    ended removes the folder."""
    what = "window open across two updates"
    home = Home("two-updates")
    home.install(FULL_100)
    server.serve(REL_MAIN)
    window = Studio(home, bridge="bridge-window")
    studio, _ = apply_and_wait(home, server, REL_MAIN)
    studio.connect()
    os.unlink(studio.url_file)
    server.serve(REL_NEXT)
    studio.apply_and_end(what)  # the restarted program is no child of the test; its successor shows it ended
    wait_for(lambda: os.path.exists(studio.url_file), what + ": 1.2.0 starts")
    check(home.current() == "1.2.0", what + ": current names 1.2.0")
    check(os.path.isfile(home.app + "/1.0.0/bin/velmora-studio"), what + ": the open window's folder stays")
    expect_status(window, "update_available", what + ": the open window offers the update",
                  available_version="1.2.0", release_notes="## Neu in 1.2.0\n")
    window.proc.terminate()
    window.proc.wait()
    home.stop_all()
    Studio(home, bridge="bridge-after")
    versions = sorted(n for n in os.listdir(home.app) if n[0].isdigit())
    check(versions == ["1.1.0", "1.2.0"], "%s: the next start removed 1.0.0: %s" % (what, versions))
    home.stop_all()

# --- setup ---------------------------------------------------------------------------------------

try:
    os.makedirs(os.path.join(TMP, "certs"))
    os.makedirs(os.path.join(TMP, "empty"))
    make_certificates(os.path.join(TMP, "certs"))
    os.makedirs(os.path.join(TMP, "other-ca"))
    make_certificates(os.path.join(TMP, "other-ca"))

    STAGE_OLD = stage("1.0.0", "eins")
    STAGE_NEW = stage("1.1.0", "zwei")
    REL_OLD = os.path.join(TMP, "rel-old")
    publish(REL_OLD, STAGE_OLD, "1.0.0")
    FULL_100 = os.path.join(REL_OLD, "1.0.0", "velmora-studio-1.0.0.tar.zst")
    REL_MAIN = variant(REL_OLD, "main")
    publish(REL_MAIN, STAGE_NEW, "1.1.0", notes="## Neu in 1.1.0\n- besser\n", delta_from=["1.0.0"])
    REL_NO_NOTES = variant(REL_MAIN, "no-notes", lambda feed, d: feed["releases"][-1].update(notes=""))
    FULL_110 = os.path.join(REL_MAIN, "1.1.0", "velmora-studio-1.1.0.tar.zst")
    REL_NEXT = variant(REL_MAIN, "next")
    publish(REL_NEXT, stage("1.2.0", "drei"), "1.2.0", notes="## Neu in 1.2.0\n", delta_from=["1.1.0"])

    def tamper(d):
        d = variant(REL_MAIN, d)
        with open(os.path.join(d, "feed.json")) as f:
            text = f.read()
        with open(os.path.join(d, "feed.json"), "w") as f:
            f.write(text.replace("besser", "boeser"))
        return d
    REL_TAMPERED = tamper("tampered")
    REL_BROKEN_JSON = variant(REL_MAIN, "broken-json")
    with open(os.path.join(REL_BROKEN_JSON, "feed.json"), "a") as f:
        f.write("{")
    sign(REL_BROKEN_JSON)
    REL_UNSIGNED = variant(REL_MAIN, "unsigned")
    os.unlink(os.path.join(REL_UNSIGNED, "feed.json.sig"))

    def break_delta(feed, d):
        release = feed["releases"][-1]
        delta_rel = release["deltas"][0]["url"]
        with open(os.path.join(d, delta_rel), "r+b") as f:
            data = bytearray(f.read())
            data[len(data) // 2] ^= 0xFF  # inside a patch: the rebuilt file no longer checks out
            f.seek(0)
            f.write(data)
        release["deltas"][0].update(file_ref(d, delta_rel))  # the server's hash is right, the patch is not
    REL_BROKEN_DELTA = variant(REL_MAIN, "broken-delta", break_delta)

    full_110 = "1.1.0/velmora-studio-1.1.0.tar.zst"

    def wrong_hash(feed, d):
        only_full(feed, d, full_110)
        feed["releases"][-1]["full"]["sha256"] = "0" * 64

    def http_url(feed, d):
        only_full(feed, d, full_110)
        feed["releases"][-1]["full"]["url"] = "http://localhost:%d/releases/%s" % (ARGS.port, full_110)

    REL_FULL_ONLY = variant(REL_MAIN, "full-only", lambda feed, d: only_full(feed, d, full_110))

    ESCAPE_TARGET = os.path.join(tempfile.gettempdir(), "velmora-update-escape-%d" % os.getpid())

    def with_bad_tar(name, entry):
        return lambda feed, d: only_full(feed, d, bad_tar(d, name, entry))

    def too_large(feed, d):
        only_full(feed, d, full_110)
        feed["releases"][-1]["full"]["size"] -= 1000

    REFUSED = [
        ("package whose hash differs", variant(REL_MAIN, "wrong-hash", wrong_hash), "SHA-256"),
        ("package larger than the feed says", variant(REL_MAIN, "too-large", too_large), "größer als erwartet"),
        ("http package address", variant(REL_MAIN, "http", http_url), "https"),
        ("archive with ../x", variant(REL_MAIN, "dotdot", with_bad_tar("dotdot.tar", file_entry("../../escaped"))),
         ".."),
        ("archive with an absolute path", variant(REL_MAIN, "absolute",
                                                  with_bad_tar("absolute.tar", file_entry(ESCAPE_TARGET))), "absolut"),
        ("archive with a link out of the folder", variant(REL_MAIN, "link-out",
                                                          with_bad_tar("link.tar", link_entry("share/out", "../../.."))),
         "Verknüpfung"),
    ]

    server = ReleaseServer(ARGS.port, os.path.join(TMP, "certs"))
    server.start()
    scenario_development_build()
    scenario_checks(server)
    scenario_apply_delta(server)
    scenario_apply_broken_delta(server)
    scenario_apply_without_helper(server)
    scenario_helper_keeps_old_version_when_switch_fails()
    scenario_helper_cut_off(server)
    scenario_download_cut_off(server)
    scenario_install_cut_off_after_switch(server)
    scenario_two_copies_apply_at_once(server)
    scenario_desktop_entry_through_a_planted_link()
    scenario_installer_stopped(server)
    scenario_helper_stopped(server)
    scenario_install_is_the_users_alone(server)
    scenario_running_copy_keeps_its_folder(server)
    scenario_window_open_across_two_updates(server)
    server.stop()
finally:
    # Any program a scenario left running is ended before its files go.
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % p).startswith(TMP + "/"):
                    os.kill(int(p), 15)
            except OSError:
                pass
    shutil.rmtree(TMP, ignore_errors=True)

if FAILURES:
    print("%d failure(s)" % len(FAILURES), file=sys.stderr)
    sys.exit(1)
print("update end to end: all checks passed")

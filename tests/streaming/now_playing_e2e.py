#!/usr/bin/env python3
"""Now playing end to end: titles from the push listener and from a watched file reach icecast.

Runs under tests/support/with-pulse.sh and tests/support/with-icecast.sh:
  now_playing_e2e.py VELMORA_INVOKE VELMORA_TONE

A 1 kHz tone plays into the null sink "Velmora F32"; the program (velmora-invoke --push-listener, the
program's start-up with the listener) captures its monitor and streams it to icecast. A push to
the listener (on VELMORA_PUSH_PORT, the test build's port) and, separately, a changed now-playing file
must each set the title icecast reports for the mount: on its status page, in its statistics and in the
stream's own metadata, umlauts and dashes intact. Takes the listener's port for itself (ctest RESOURCE_LOCK vdj_port).
"""
import base64
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from invoke_session import Program, check, finish, private_home, wait_until  # noqa: E402

invoke_path, tone_path = sys.argv[1], sys.argv[2]
port = int(os.environ["VELMORA_ICECAST_PORT"])
password = os.environ["VELMORA_ICECAST_SOURCE_PASSWORD"]
admin_password = os.environ["VELMORA_ICECAST_ADMIN_PASSWORD"]
push_port = int(os.environ["VELMORA_PUSH_PORT"])
home = private_home("velmora-np-e2e-")


def admin(path):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}")
    request.add_header("Authorization", "Basic " + base64.b64encode(f"admin:{admin_password}".encode()).decode())
    return urllib.request.urlopen(request, timeout=5).read()


def stats_title(mount):
    """The title in icecast's statistics of the mount (XML, entities decoded)."""
    node = ET.fromstring(admin(f"/admin/stats?mount={mount}")).find(".//title")
    return node.text if node is not None else None


def status_page_title(mount):
    """The title on icecast's public status page (its JSON form) for the mount."""
    raw = urllib.request.urlopen(f"http://127.0.0.1:{port}/status-json.xsl", timeout=5).read()
    sources = json.loads(raw.decode("utf-8"))["icestats"].get("source", [])
    if isinstance(sources, dict):
        sources = [sources]
    for s in sources:
        if s.get("listenurl", "").endswith(mount):
            return s.get("title")
    return None


def stream_title(mount):
    """StreamTitle from the metadata icecast puts into the stream itself (ICY metadata). An MP3 mount
    carries it in the mount's character set, ISO-8859-1 unless the server is told otherwise."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}{mount}", headers={"Icy-MetaData": "1"})
    with urllib.request.urlopen(request, timeout=10) as r:
        interval = int(r.headers["icy-metaint"])
        for _ in range(20):
            r.read(interval)
            length = r.read(1)[0] * 16
            if length:
                meta = r.read(length).rstrip(b"\0")
                m = re.search(rb"StreamTitle='(.*?)';", meta, re.S)
                return m.group(1).decode("iso-8859-1") if m else None
    return None


def push(obj):
    request = urllib.request.Request(f"http://127.0.0.1:{push_port}/api/vdj-push", data=json.dumps(obj).encode(),
                                     method="POST")
    with urllib.request.urlopen(request, timeout=20) as r:
        return r.status, r.read().decode()


class SlowAdmin:
    """A proxy in front of icecast whose admin interface takes title updates but answers none until
    released (the stream itself passes at once): a slow or hanging admin interface. Records the titles
    it passed on, in order."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.released = threading.Event()
        self.lock = threading.Lock()
        self.holding = 0
        self.songs = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.server.accept()
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        first = client.recv(65536)
        if first.startswith(b"GET /admin/metadata"):
            with self.lock:
                self.holding += 1
            self.released.wait(120)
            query = urllib.parse.urlparse(first.split(b" ")[1].decode()).query
            with self.lock:
                self.holding -= 1
                self.songs.append(urllib.parse.parse_qs(query)["song"][0])
        upstream = socket.create_connection(("127.0.0.1", port))
        upstream.sendall(first)

        def pipe(a, b):
            try:
                while chunk := a.recv(65536):
                    b.sendall(chunk)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
        pipe(client, upstream)

    def held(self):
        with self.lock:
            return self.holding


def timed_push(obj, answers):
    started = time.monotonic()
    try:
        answers.append((push(obj), time.monotonic() - started))
    except OSError as e:
        answers.append((repr(e), time.monotonic() - started))


def reads_right(mount, title):
    check(wait_until(lambda: stats_title(mount) == title, 15, OSError), f"icecast statistics show {title!r}: {stats_title(mount)!r}")
    check(status_page_title(mount) == title, f"the status page shows {title!r}: {status_page_title(mount)!r}")
    check(wait_until(lambda: stream_title(mount) == title, 15, OSError),
          f"the stream's own metadata carries {title!r}: {stream_title(mount)!r}")


tone = subprocess.Popen([tone_path, "--freq", "1000", "--amp", "0.5", "--buffer-ms", "250"], stdout=subprocess.PIPE,
                        text=True)
tone.stdout.readline()
program = Program(invoke_path, "--push-listener")
mount = "/np"
try:
    check(program.call("start_capture", {"deviceId": "out::Velmora F32"})["ok"], "start_capture")
    r = program.call("start_stream", {"args": {"protocol": "icecast2", "server_url": f"http://127.0.0.1:{port}",
                                               "mount": mount, "source_password": password, "bitrate": 128,
                                               "reconnect_delay_secs": 1}})
    check(r["ok"], f"start_stream: {r}")
    check(wait_until(lambda: program.call("stream_status")["value"]["connected"], 15), "the stream connects")

    # The title request without a charset, as icecast first saw it: the same text arrives garbled.
    # (This is what the program's request must not do.)
    plain = urllib.parse.quote("Motörhead – Überall", safe="")
    auth = base64.b64encode(f"source:{password}".encode()).decode()
    urllib.request.urlopen(urllib.request.Request(
        f"http://127.0.0.1:{port}/admin/metadata?mount=%2Fnp&mode=updinfo&song={plain}",
        headers={"Authorization": "Basic " + auth}), timeout=5).read()
    check(wait_until(lambda: "Ã" in (stats_title(mount) or ""), 10),
          f"without a charset icecast garbles the title: {stats_title(mount)!r}")

    # A push from the DJ software goes on the air.
    check(push({"live_artist": "Motörhead", "live_title": "Überall"}) == (200, "ok"), "the push is answered ok")
    reads_right(mount, "Motörhead - Überall")
    # An MP3 mount keeps its titles in ISO-8859-1: icecast writes a character beyond it (the en dash)
    # as a character reference, but every umlaut stays intact.
    check(push({"live_title": "Björk – Jóga"}) == (200, "ok"), "a second push")
    check(wait_until(lambda: stats_title(mount) == "Björk &#8211; Jóga", 15),
          f"a title beyond ISO-8859-1 on an MP3 mount: {stats_title(mount)!r}")

    # A watched file, separately: its first title and every change go on the air.
    np_file = os.path.join(home.name, "nowplaying.txt")
    with open(np_file, "w", encoding="utf-8") as f:
        f.write("Die Ärzte - Schrei nach Liebe\n")
    r = program.call("set_now_playing_config",
                     {"config": {"mode": {"mode": "file", "path": np_file, "format": {"kind": "plain_text"}}}})
    check(r == {"ok": True, "value": None}, f"set_now_playing_config: {r}")
    reads_right(mount, "Die Ärzte - Schrei nach Liebe")
    with open(np_file + ".part", "w", encoding="utf-8") as f:
        f.write("Nächster Titel - Größe\n")
    os.rename(np_file + ".part", np_file)
    reads_right(mount, "Nächster Titel - Größe")

    status = program.call("now_playing_status")["value"]
    check(status["running"] is True and status["mode_summary"] == f"Datei: {np_file} (plain)"
          and status["last_track"] == "Nächster Titel - Größe" and status["last_error"] is None
          and abs(status["last_update_unix"] - time.time()) < 60, f"now_playing_status: {status}")
    vdj = program.call("vdj_plugin_status")["value"]
    check(isinstance(vdj["active"], bool) and vdj["last_push_ago_secs"] is not None, f"vdj_plugin_status: {vdj}")

    check(program.call("stop_stream")["ok"], "stop_stream")
    r = program.call("set_now_playing_config", {"config": {"mode": {"mode": "disabled"}}})
    check(r == {"ok": True, "value": None} and program.call("now_playing_status")["value"]["running"] is False,
          "the watcher stops with the disabled mode")
    check(push({"live_title": "Ohne Stream"}) == (200, "ok"), "a push without a stream is taken")
    check(program.call("now_playing_status")["value"]["last_track"] == "Ohne Stream", "and remembered")

    # A stream whose server holds every title update: the start of the stream, 20 pushes at once and one
    # more are all answered while it holds; once it answers, it gets the last title, and the titles
    # overtaken meanwhile are not sent at all.
    slow = SlowAdmin()
    r = program.call("start_stream", {"args": {"protocol": "icecast2", "server_url": f"http://127.0.0.1:{slow.port}",
                                               "mount": "/slow", "source_password": password, "bitrate": 128,
                                               "reconnect_delay_secs": 1}})
    check(r["ok"] and wait_until(lambda: slow.held() == 1, 15), f"start_stream answered while its title is held: {r}")
    check(wait_until(lambda: program.call("stream_status")["value"]["connected"], 15), "the stream connects")
    answers = []
    wave = [threading.Thread(target=timed_push, args=({"live_title": f"Welle {i}"}, answers)) for i in range(20)]
    for t in wave:
        t.start()
    for t in wave:
        t.join()
    timed_push({"live_title": "Schluss"}, answers)
    check([a for a, _ in answers] == [(200, "ok")] * 21 and slow.held() == 1,
          f"21 pushes answered while the server holds a title (slowest after {max(t for _, t in answers):.2f} s)")
    slow.released.set()
    check(wait_until(lambda: stats_title("/slow") == "Schluss", 30, OSError),
          f"the server ends with the last title: {stats_title('/slow')!r}")
    time.sleep(1)
    check(stats_title("/slow") == "Schluss" and slow.songs[-1] == "Schluss" and len(slow.songs) <= 3,
          f"titles overtaken while the server held one were not sent: {slow.songs}")

    # Stopping the stream does not wait for a title update the server holds.
    slow.released.clear()
    check(push({"live_title": "Beim Halt"}) == (200, "ok") and wait_until(lambda: slow.held() == 1, 15),
          "a title held by the server")
    check(program.call("stop_stream")["ok"] and slow.held() == 1, "stop_stream answers while the server holds it")
    slow.released.set()
finally:
    program.close()
    tone.terminate()
    tone.wait()

finish()

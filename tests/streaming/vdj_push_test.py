#!/usr/bin/env python3
"""The DJ software's push listener, driven by real HTTP clients (curl and Python).

  VELMORA_PUSH_PORT=PORT vdj_push_test.py VELMORA_INVOKE

PORT is the listener's port in the programs of a test build (the shipped program's 48010 is checked by
a unit test of its settings).

velmora-invoke --push-listener runs the program's start-up with the listener, as the program does;
its commands show what the pushes changed. Takes the port for itself (ctest RESOURCE_LOCK vdj_port).
"""
import collections
import http.client
import json
import multiprocessing
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from invoke_session import Program, check, finish, private_home  # noqa: E402

invoke_path = sys.argv[1]
PORT = int(os.environ["VELMORA_PUSH_PORT"])
ADDRESS = f"127.0.0.1:{PORT}"
URL = f"http://{ADDRESS}/api/vdj-push"
home = private_home("velmora-vdj-")
os.environ["VELMORA_LOG"] = "info"
os.environ["VELMORA_LOG_STYLE"] = "never"
# How many pushes, one every half second, go beside the connection flood.
PUSHES_IN_FLOOD = int(os.environ.get("VELMORA_PUSHES_IN_FLOOD", "16"))


class Listening(Program):
    """A session with the push listener; its log goes to a file; call() answers the value."""

    def __init__(self, log_path):
        self.log = open(log_path, "w")
        super().__init__(invoke_path, "--push-listener", stderr=self.log)

    def call(self, name, arg=None):
        return super().call(name, arg)["value"]

    def close(self):
        super().close()
        self.log.close()


def curl(*args, data=None):
    """Status and body of one curl request."""
    command = ["curl", "-sS", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}", *args]
    if data is not None:
        command += ["--data-binary", "@-"]
    out = subprocess.run(command, input=data, capture_output=True, timeout=30).stdout.decode()
    body, _, code = out.rpartition("\n")
    return int(code), body


def post(body, headers=None, timeout=20):
    """Python's own client: status, body and Content-Type of a POST."""
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    c.request("POST", "/api/vdj-push", body=body, headers=headers or {})
    r = c.getresponse()
    answer = (r.status, r.read().decode(), r.getheader("Content-Type"))
    c.close()
    return answer


def push_title(title, timeout):
    """Status and body of a push, or the client's error (a time-out) in place of the status."""
    try:
        return post(json.dumps({"live_title": title}).encode(), timeout=timeout)[:2]
    except OSError as e:
        return repr(e), None


def raw(data, read_timeout=20):
    """Sends bytes on a fresh connection and reads until the server closes it."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=read_timeout)
    s.sendall(data)
    got = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        got += chunk
    s.close()
    return got


def wait_for_listener():
    end = time.monotonic() + 20
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def push_json(obj):
    return post(json.dumps(obj).encode())


def push_in_two_writes(title, pause=0.05):
    """A push whose head and body leave in separate writes: status and body, or the client's error."""
    body = json.dumps({"live_title": title}).encode()
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
        s.sendall(b"POST /api/vdj-push HTTP/1.1\r\nHost: x\r\nContent-Length: " + str(len(body)).encode() +
                  b"\r\n\r\n")
        time.sleep(pause)
        s.sendall(body)
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
        s.close()
    except OSError as e:
        return repr(e), None
    head, _, text = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]) if head else None, text.decode()


def flood(stop, opened, partial):
    """Opens about a thousand connections a second until stopped, without waiting for any to be
    accepted, each idle or with an unfinished head; keeps the last hundred open; counts them."""
    held = collections.deque()
    count = 0
    while not stop.is_set():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", PORT))
        held.append(s)
        count += 1
        if partial and len(held) > 10:
            try:  # connected by now, unless the listener's queue dropped it
                held[-10].send(b"POST /api/vdj-push HTTP/1.1\r\nHost: x\r\n")
            except OSError:
                pass
        if len(held) > 100:
            held.popleft().close()
        time.sleep(0.001)
    with opened.get_lock():
        opened.value += count


first_log = home.name + "/first.log"
program = Listening(first_log)
try:
    check(program.call("vdj_plugin_status") == {"active": False, "last_push_ago_secs": None},
          "vdj_plugin_status before any push")
    check(wait_for_listener(), f"the listener accepts connections on {ADDRESS}")

    # Method and path.
    check(curl(URL) == (405, "Method Not Allowed"), "GET is answered 405")
    check(curl("-X", "PUT", URL, data=b"{}") == (405, "Method Not Allowed"), "PUT is answered 405")
    check(curl(URL + "/", data=b"{}") == (404, "Not Found"), "a trailing slash is another path")
    check(curl(URL + "?x=1", data=b"{}") == (404, "Not Found"), "a query string is another path")
    check(curl(f"http://{ADDRESS}/API/vdj-push", data=b"{}") == (404, "Not Found"), "paths are case-sensitive")

    # Bodies.
    check(post(b'{"live_title":"Gr\xfc\xdfe"}')[:2] == (400, "Bad Request"), "a body that is not UTF-8: 400 Bad Request")
    check(curl(URL, data=b"not json") == (400, "Bad JSON"), "a body that is not JSON: 400 Bad JSON")
    check(push_json({"live_title": None})[:2] == (400, "Bad JSON"), "live_title null: Bad JSON")
    check(post(b'{"live_title":"A","live_title":"B"}')[:2] == (400, "Bad JSON"), "live_title twice: Bad JSON")
    check(push_json({"live_deck": 2147483648})[:2] == (400, "Bad JSON"), "live_deck beyond 32 bits: Bad JSON")
    check(program.call("vdj_plugin_status")["active"] is False, "refused pushes leave the bridge inactive")

    status, body, content_type = post(b'{"x":1,"x":2,"live_deck":1,"crossfader":0.5,'
                                      b'"live_artist":"  Artist ","live_title":"Song  ","live_bpm":128}')
    check((status, body, content_type) == (200, "ok", "text/plain; charset=UTF-8"),
          f"a push is answered 200 ok as UTF-8 text: {status} {body!r} {content_type!r}")
    np = program.call("now_playing_status")
    check(np["last_track"] == "Artist - Song" and np["last_update_unix"], f"the pushed title is remembered: {np}")
    vdj = program.call("vdj_plugin_status")
    check(vdj["active"] is True and vdj["last_push_ago_secs"] <= 10, f"vdj_plugin_status after the push: {vdj}")

    check(curl(URL, data=b'[3, "", "Nur Titel"]') == (200, "ok"), "the array form, values missing at its end")
    check(program.call("now_playing_status")["last_track"] == "Nur Titel", "only a title hands the title alone")
    check(push_json({"live_artist": "Nur Künstler", "live_title": "  "})[:2] == (200, "ok"), "only an artist")
    check(program.call("now_playing_status")["last_track"] == "Nur Künstler", "only an artist hands the artist")
    before = program.call("now_playing_status")
    check(push_json({})[:2] == (200, "ok"), "an empty object is answered ok")
    check(push_json({"live_artist": "Nur Künstler"})[:2] == (200, "ok"), "the same title again is answered ok")
    check(program.call("now_playing_status") == before, "an empty push and a repeated title change nothing")

    # The interim answer 100 Continue, from curl and from a raw client that waits for it.
    check(curl("-H", "Expect: 100-continue", URL, data=b'{"live_title":"Mit Continue"}') == (200, "ok"),
          "curl with Expect: 100-continue")
    s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
    body = b'{"live_title":"Gewartet"}'
    s.sendall(b"POST /api/vdj-push HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\n"
              b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    interim = s.recv(4096)
    s.sendall(body)
    final = b""
    while chunk := s.recv(4096):
        final += chunk
    s.close()
    check(interim == b"HTTP/1.1 100 Continue\r\n\r\n" and final.startswith(b"HTTP/1.1 200 OK") and final.endswith(b"ok"),
          f"100 Continue before the body, then 200: {interim!r} {final[:40]!r}")
    check(program.call("now_playing_status")["last_track"] == "Gewartet", "the title after 100 Continue")

    check(curl("-H", "Transfer-Encoding: chunked", URL, data='{"live_title":"Gestückelt"}'.encode()) == (200, "ok"),
          "a chunked body")
    check(program.call("now_playing_status")["last_track"] == "Gestückelt", "the title of the chunked body")

    # Bodies longer than 16384 bytes are cut there.
    long_doc = json.dumps({"live_title": "Lang", "pad": "x" * 20000}).encode()
    check(curl(URL, data=long_doc) == (400, "Bad JSON"), "a 20000-byte document: 400 Bad JSON")
    cut_inside_char = b'{"pad":"' + b"x" * (16384 - 9) + "ü".encode() + b'x"}'
    check(curl(URL, data=cut_inside_char) == (400, "Bad Request"), "a cut inside a multi-byte character: Bad Request")
    check(program.call("now_playing_status")["last_track"] == "Gestückelt", "cut bodies change nothing")

    # A browser page may post too, but always with an Origin header: refused, nothing changes.
    check(curl("-H", "Origin: http://evil.example", "-H", "Content-Type: text/plain", URL,
               data=b'{"live_title":"Von einer Webseite"}') == (403, "Forbidden"), "a request with Origin: 403")
    check(post(b'{"live_title":"Null-Origin"}', {"Origin": "null"})[:2] == (403, "Forbidden"), "Origin null: 403")
    check(program.call("now_playing_status")["last_track"] == "Gestückelt", "refused browser posts change nothing")

    # An unread body never counts as a next request on the same connection.
    smuggled = b'POST /api/vdj-push HTTP/1.1\r\nHost: x\r\nContent-Length: 26\r\n\r\n{"live_title":"Schmuggel"}'
    got = raw(b"POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: " + str(len(smuggled)).encode() + b"\r\n\r\n" + smuggled)
    check(got.count(b"HTTP/1.1 ") == 1 and got.startswith(b"HTTP/1.1 404"), f"one answer, then closed: {got!r}")
    check(program.call("now_playing_status")["last_track"] == "Gestückelt", "left-over bytes are no request")

    # One request per connection: the answer says so, and a client that reuses its connection object
    # opens a new one; a request sent behind the first on the same connection is not taken.
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
    for title in ("Erste auf einer Verbindung", "Zweite auf einer Verbindung"):
        c.request("POST", "/api/vdj-push", body=json.dumps({"live_title": title}).encode())
        r = c.getresponse()
        check((r.status, r.read(), r.getheader("Connection")) == (200, b"ok", "close"), f"push {title}")
    c.close()
    check(program.call("now_playing_status")["last_track"] == "Zweite auf einer Verbindung", "both were taken")
    behind = b'{"live_title":"Dahinter"}'
    request = (b"POST /api/vdj-push HTTP/1.1\r\nHost: x\r\nContent-Length: " + str(len(behind)).encode() +
               b"\r\n\r\n" + behind)
    got = raw(request.replace(b"Dahinter", b"Vorneweg") + request)
    check(got.count(b"HTTP/1.1 ") == 1 and got.startswith(b"HTTP/1.1 200"), f"one answer per connection: {got!r}")
    check(program.call("now_playing_status")["last_track"] == "Vorneweg", "the request behind it was not taken")

    # Heads beyond the limit, broken request lines.
    big_head = b"POST /api/vdj-push HTTP/1.1\r\nX-Pad: " + b"p" * 9000 + b"\r\n\r\n"
    check(raw(big_head).startswith(b"HTTP/1.1 431 "), "a head over 8 KiB: 431, closed")
    check(raw(b"garbage\r\n\r\n").startswith(b"HTTP/1.1 400 "), "a broken request line: 400, closed")

    # A client that sends a request every 4.5 s, inside the 5 s time-out, on a connection it opened
    # first does not keep a push waiting: the push is answered while it still sends. A listener that
    # served it to its end first would answer the push only after the sender stopped (after 54 s).
    events = []
    first_sent = threading.Event()
    pushed = threading.Event()

    def chatty():
        s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        for _ in range(12):
            try:
                s.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n")
            except OSError:
                pass  # closed by the listener; sending on is what such a client does
            first_sent.set()
            if pushed.wait(4.5):
                break
        events.append("chatty client stopped")
        s.close()

    sender = threading.Thread(target=chatty)
    sender.start()
    first_sent.wait()
    answer = push_title("Trotz Dauerfeuer", timeout=120)
    events.append("push answered")
    pushed.set()
    sender.join()
    check(answer == (200, "ok") and events == ["push answered", "chatty client stopped"],
          f"a push beside a client that sends every 4.5 s: {answer} {events}")
    check(program.call("now_playing_status")["last_track"] == "Trotz Dauerfeuer", "its title was taken")

    # Connections that never finish their request, many more than the listener serves at once, opened
    # before the push: the push is answered. A listener that served them one after the other would
    # take 300 times the time-out (25 minutes) to reach it.
    idle = []
    for _ in range(300):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        s.sendall(b"POST /api/vdj-push HTTP/1.1\r\n")
        idle.append(s)
    answer = push_title("Nach dem Leerlauf", timeout=60)
    check(answer == (200, "ok"), f"a push beside 300 idle connections: {answer}")
    check(program.call("now_playing_status")["last_track"] == "Nach dem Leerlauf", "its title was taken")
    check(idle[-1].recv(100) == b"", "an idle connection is closed by the listener")
    for s in idle:
        s.close()

    # A flood of connections, thousands a second, that send nothing or an unfinished head, beside a
    # push every half second whose head and body leave in separate writes: every push is answered and
    # taken. A listener that shut connections waiting for their body, or let the flood overrun its
    # listen queue, lost or delayed pushes.
    stop_flood = multiprocessing.Event()
    opened = multiprocessing.Value("q", 0)
    flooders = [multiprocessing.Process(target=flood, args=(stop_flood, opened, partial))
                for partial in (False, True, False, True)]
    for f in flooders:
        f.start()
    time.sleep(0.5)
    lost = []
    slowest = 0
    started = time.monotonic()
    for n in range(PUSHES_IN_FLOOD):
        title = f"In der Flut {n}"
        sent = time.monotonic()
        answer = push_in_two_writes(title)
        slowest = max(slowest, time.monotonic() - sent)
        taken = program.call("now_playing_status")["last_track"]
        if answer != (200, "ok") or taken != title:
            lost.append((title, answer, taken))
        time.sleep(0.5)
    stop_flood.set()
    for f in flooders:
        f.join()
    rate = opened.value / (time.monotonic() - started + 0.5)
    check(not lost, f"{PUSHES_IN_FLOOD} pushes in two writes beside {rate:.0f} connections a second: all answered "
                    f"and taken (slowest after {slowest:.2f} s) {lost}")

    # Titles come from outside: control characters in them reach the log escaped, one record one line.
    forged = "Echt\r\n2099-01-01T00:00:00.000Z WARN gefälscht\x1b[31m rot\x07\x00\u0085 Ende"
    check(push_json({"live_title": forged})[:2] == (200, "ok"), "a title with control characters is taken")
    check(program.call("now_playing_status")["last_track"] == forged, "and remembered as it came")

    # A second instance cannot take the port; it warns and the first one keeps serving.
    second_log = home.name + "/second.log"
    other = Listening(second_log)
    other.call("ping", {"text": "x"})
    deadline = time.monotonic() + 10
    warning = (f"VDJ-Push-Listener konnte nicht auf {ADDRESS} binden: Address already in use (os error 98). "
               "Zweite Studio-Instanz? Port belegt? VDJ-Bridge deaktiviert.")
    while warning not in open(second_log).read() and time.monotonic() < deadline:
        time.sleep(0.1)
    other.call("ping", {"text": "still running"})
    check(curl(URL, data='{"live_title":"Zweite Instanz läuft"}'.encode()) == (200, "ok"), "the first listener still serves")
    check(other.call("now_playing_status")["last_track"] == "", "the second instance received nothing")
    other.close()
    check(open(second_log).read().count(warning) == 1, "the second instance logs the bind warning once")
    check(program.call("now_playing_status")["last_track"] == "Zweite Instanz läuft", "the first took the push")
finally:
    program.close()

log = open(first_log, encoding="utf-8", newline="").read()  # CRs kept as they were written
check(f"VDJ-Push-Listener aktiv auf http://{ADDRESS}" in log, "the listener logged its address")
check(log.count("VDJ-Push neuer Track: 'Nur Künstler'") == 1, "a repeated title is logged once")
forged_lines = [line for line in log.split("\n") if "gefälscht" in line]
check(len(forged_lines) == 1 and "Echt\\r\\n2099-01-01T00:00:00.000Z WARN gefälscht\\u001b[31m rot\\u0007\\u0000"
      "\\u0085 Ende" in forged_lines[0], f"the forged title is one log line, its controls escaped: {forged_lines}")
check(not any(c in log for c in "\r\x1b\x07\x00\x85") and
      not any(line.startswith("2099") for line in log.split("\n")), "no control character reaches the log raw")
finish()

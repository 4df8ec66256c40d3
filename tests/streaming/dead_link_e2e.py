#!/usr/bin/env python3
"""A stream whose network link dies silently is noticed within seconds and reconnected.

Runs as root under tests/support/with-pulse.sh (it needs network namespaces):
  dead_link_e2e.py VELMORA_INVOKE VELMORA_TONE

A private network namespace joined to this one by a veth pair holds a small source sink: it accepts
Icecast-style PUT requests, answers 200 and keeps every connection's bytes in a file. The program
captures a 1 kHz tone and streams MP3 to it. Then the namespace's end of the link is taken down: the
packets simply vanish, with no reset and no error from the network. stream_status must turn
`connected: false` within 25 s (the dead-link limit is 10 s; a link left to the 30 s write time-out, or
to no time-out at all, misses it) and the loop must try again; once the link is back the stream must be
connected again, and what arrives on the new connection must decode to the tone.
Without root or without `ip netns` the test is skipped (exit code 77).
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from goertzel import median_tone_share  # noqa: E402

SKIP = 77


def sink_server(address, port, folder):
    """Runs inside the namespace: one file per accepted source connection, conn-1.mp3, conn-2.mp3 ..."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(8)
    print("ready", flush=True)
    count = 0

    def serve(conn, n):
        with conn, open(os.path.join(folder, f"conn-{n}.mp3"), "wb") as out:
            head = b""
            while b"\r\n\r\n" not in head:
                data = conn.recv(4096)
                if not data:
                    return
                head += data
            conn.sendall(b"HTTP/1.1 200 OK\r\nServer: sink\r\n\r\n")
            out.write(head.split(b"\r\n\r\n", 1)[1])
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                out.write(data)
                out.flush()

    while True:
        conn, _ = listener.accept()
        count += 1
        threading.Thread(target=serve, args=(conn, count), daemon=True).start()


if len(sys.argv) == 5 and sys.argv[1] == "--sink":
    sink_server(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    sys.exit(0)

invoke_path, tone_path = sys.argv[1], sys.argv[2]
if os.geteuid() != 0:
    print("skipped: network namespaces need root")
    sys.exit(SKIP)

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True)


def wait_until(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.2)
    return predicate()




def decode(path):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "8000",
                          "-"], capture_output=True, timeout=60).stdout
    return [s / 32768 for s in struct.unpack(f"<{len(raw) // 2}h", raw[: len(raw) // 2 * 2])]


# Names and a /30 of our own, derived from the pid so that two runs side by side never meet.
pid = os.getpid()
namespace = f"velmora-dl-{pid}"
host_end, sink_end = f"vdl{pid}h", f"vdl{pid}s"
net = f"10.254.{(pid >> 6) & 255}.{(pid & 63) * 4}"
host_address = net.rsplit(".", 1)[0] + "." + str(int(net.rsplit(".", 1)[1]) + 1)
sink_address = net.rsplit(".", 1)[0] + "." + str(int(net.rsplit(".", 1)[1]) + 2)
port = 8000

try:
    run("ip", "netns", "add", namespace)
except (subprocess.CalledProcessError, FileNotFoundError) as e:
    print(f"skipped: no network namespaces here ({e})")
    sys.exit(SKIP)

folder = tempfile.TemporaryDirectory(prefix="velmora-deadlink-")
home = tempfile.TemporaryDirectory(prefix="velmora-deadlink-home-")
os.environ.update(HOME=home.name, XDG_CONFIG_HOME=home.name + "/.config", XDG_DATA_HOME=home.name + "/.local/share")
sink = tone = program = None
try:
    run("ip", "link", "add", host_end, "type", "veth", "peer", "name", sink_end)
    run("ip", "link", "set", sink_end, "netns", namespace)
    run("ip", "addr", "add", host_address + "/30", "dev", host_end)
    run("ip", "link", "set", host_end, "up")
    run("ip", "netns", "exec", namespace, "ip", "addr", "add", sink_address + "/30", "dev", sink_end)
    run("ip", "netns", "exec", namespace, "ip", "link", "set", sink_end, "up")
    run("ip", "netns", "exec", namespace, "ip", "link", "set", "lo", "up")
    sink = subprocess.Popen(["ip", "netns", "exec", namespace, sys.executable, __file__, "--sink", sink_address,
                             str(port), folder.name], stdout=subprocess.PIPE, text=True)
    check(sink.stdout.readline().strip() == "ready", "the sink server listens in its namespace")

    tone = subprocess.Popen([tone_path, "--freq", "1000", "--amp", "0.5", "--buffer-ms", "250"],
                            stdout=subprocess.PIPE, text=True)
    tone.stdout.readline()
    program = subprocess.Popen([invoke_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def call(name, arg=None):
        program.stdin.write(name + " " + json.dumps(arg if arg is not None else {}) + "\n")
        program.stdin.flush()
        return json.loads(program.stdout.readline())

    def status():
        return call("stream_status")["value"]

    check(call("start_capture", {"deviceId": "out::Velmora F32"})["ok"], "capture starts")
    r = call("start_stream", {"args": {"protocol": "icecast2", "server_url": f"http://{sink_address}:{port}",
                                       "mount": "live", "source_password": "x", "bitrate": 128,
                                       "reconnect_delay_secs": 1}})
    check(r["ok"], f"start_stream: {r}")
    check(wait_until(lambda: status()["connected"], 20), "the stream connects")
    before = status()["bytes_sent"]
    check(wait_until(lambda: status()["bytes_sent"] > before + 16000, 10), "bytes flow to the sink")

    # The link dies: the sink's end goes down, so frames sent to it are dropped without a word.
    run("ip", "netns", "exec", namespace, "ip", "link", "set", sink_end, "down")
    cut = time.monotonic()
    noticed = wait_until(lambda: not status()["connected"], 25)
    check(noticed, f"connected turns false within 25 s of the dead link ({time.monotonic() - cut:.1f} s)")
    check(status()["running"], "the stream keeps running and tries again")

    run("ip", "netns", "exec", namespace, "ip", "link", "set", sink_end, "up")
    check(wait_until(lambda: status()["connected"], 30), "the stream is connected again once the link is back")
    files = sorted(os.listdir(folder.name))
    check(len(files) >= 2, f"the sink saw a new connection: {files}")
    newest = os.path.join(folder.name, max(files, key=lambda f: int(f[5:-4])))
    check(wait_until(lambda: os.path.getsize(newest) > 64000, 15), "the new connection carries the stream")
    # Judged per quarter second: chunks dropped while the link was dead leave a jump in the phase,
    # which would spoil one measurement over the whole file.
    samples = decode(newest)
    median = median_tone_share(samples, 1000)
    check(len(samples) > 16000 and median > 0.8, f"the new connection decodes to 1 kHz (median share {median:.3f})")
    call("stop_stream")
finally:
    if program:
        program.stdin.close()
        program.wait(timeout=60)
    for p in (tone, sink):
        if p:
            p.terminate()
            p.wait()
    subprocess.run(["ip", "link", "del", host_end], capture_output=True)
    subprocess.run(["ip", "netns", "del", namespace], capture_output=True)

print(f"{len(failures)} failed")
sys.exit(1 if failures else 0)

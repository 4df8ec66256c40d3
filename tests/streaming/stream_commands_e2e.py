#!/usr/bin/env python3
"""The stream commands end to end, through velmora-invoke, as the page drives them.

Runs under tests/support/with-pulse.sh and tests/support/with-icecast.sh:
  stream_commands_e2e.py VELMORA_INVOKE VELMORA_TONE

A 1 kHz tone plays into the null sink "Velmora F32"; the program captures its monitor, streams it to
icecast over plain HTTP, over TLS and as a Shoutcast v1 source; ffmpeg listens on the mount and must
hear 1 kHz; stream_status must show the connection and growing byte counts; update_metadata must set
a title that icecast reports. The native protocol goes to tests/fixtures/servers/native_server.py over
ws and wss; its Opus packets are decoded with libopus and must hold 1 kHz.
"""
import base64
import ctypes
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from goertzel import median_tone_share  # noqa: E402
from invoke_session import Program, check, finish, private_home, wait_until  # noqa: E402

invoke_path, tone_path = sys.argv[1], sys.argv[2]
port = int(os.environ["VELMORA_ICECAST_PORT"])
tls_port = int(os.environ["VELMORA_ICECAST_TLS_PORT"])
password = os.environ["VELMORA_ICECAST_SOURCE_PASSWORD"]
admin_password = os.environ["VELMORA_ICECAST_ADMIN_PASSWORD"]
# A private home: profiles, keys and recordings of this run never touch the user's own folders.
home = private_home("velmora-e2e-")


def listen(mount, seconds=3):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "10000000", "-i",
                          f"http://127.0.0.1:{port}{mount}", "-t", str(seconds), "-f", "s16le", "-ac", "1",
                          "-ar", "8000", "-"], capture_output=True, timeout=60).stdout
    return [s / 32768 for s in struct.unpack(f"<{len(raw) // 2}h", raw[: len(raw) // 2 * 2])]




def hears_tone(mount):
    samples = listen(mount)
    share = median_tone_share(samples, 1000)
    check(len(samples) > 16000 and share > 0.8 and median_tone_share(samples, 1500) < 0.01,
          f"listener on {mount} hears 1 kHz ({len(samples)} samples, share {share:.3f})")


NATIVE_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "servers",
                             "native_server.py")


class NativeServer:
    """native_server.py (python3-websockets lives with Debian's own interpreter)."""

    def __init__(self, tls):
        self.dir = tempfile.TemporaryDirectory(prefix="velmora-native-")
        self.events, self.packets = self.dir.name + "/events", self.dir.name + "/packets"
        args = ["/usr/bin/python3", NATIVE_SERVER, "--events", self.events, "--packets", self.packets]
        if tls:
            certs = os.environ["VELMORA_ICECAST_DIR"]
            args += ["--tls-cert", certs + "/server.crt", "--tls-key", certs + "/server.key"]
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.port = int(self.p.stdout.readline())
        self.url = f"wss://localhost:{self.port}" if tls else f"ws://127.0.0.1:{self.port}"

    def read_events(self, name):
        if not os.path.exists(self.events):
            return []
        with open(self.events) as f:
            return [e for e in map(json.loads, f) if e["event"] == name]

    def read_packets(self):
        if not os.path.exists(self.packets):
            return []
        data = open(self.packets, "rb").read()
        out, at = [], 0
        while at + 4 <= len(data):
            n = struct.unpack_from("<I", data, at)[0]
            out.append(data[at + 4:at + 4 + n])
            at += 4 + n
        return out

    def close(self):
        self.p.terminate()
        self.p.wait()
        self.dir.cleanup()


def decode_opus(packets):
    """Every packet through libopus (48 kHz stereo) as 8 kHz mono; None when a packet is not 20 ms."""
    opus = ctypes.CDLL("libopus.so.0")
    opus.opus_decoder_create.restype = ctypes.c_void_p
    err = ctypes.c_int()
    decoder = opus.opus_decoder_create(48000, 2, ctypes.byref(err))
    pcm = (ctypes.c_int16 * (5760 * 2))()
    mono = []
    try:
        for packet in packets:
            n = opus.opus_decode(ctypes.c_void_p(decoder), packet, len(packet), pcm, 5760, 0)
            if n != 960:
                return None
            mono += [(pcm[2 * k] + pcm[2 * k + 1]) / 65536 for k in range(0, n, 6)]
    finally:
        opus.opus_decoder_destroy(ctypes.c_void_p(decoder))
    return mono


def native_stream(tls):
    server = NativeServer(tls)
    try:
        args = stream_args("velmora-native", server.url, "studio")
        args["args"]["api_key"] = " key-1 "
        r = program.call("start_stream", args)
        check(r == {"ok": True, "value": {"ok": True, "protocol": "Velmora Native", "bitrate_kbps": 128,
                                          "sample_rate": 48000, "channels": 2,
                                          "listen_hint": server.url + "/studio"}}, f"start_stream {server.url}: {r}")
        check(wait_until(lambda: program.call("stream_status")["value"]["connected"], 15), f"{server.url} connects")
        first = program.call("stream_status")["value"]
        wait_until(lambda: len(server.read_packets()) >= 200, 20)
        second = program.call("stream_status")["value"]
        check(first["running"] and first["connected"] and second["bytes_sent"] > first["bytes_sent"]
              and second["protocol"] == "Velmora Native", f"stream_status shows a growing stream: {first} -> {second}")
        handshake = json.loads(server.read_events("handshake")[0]["text"])
        check(handshake["api_key"] == "key-1" and "source_password" not in handshake
              and handshake["sample_rate"] == 48000 and handshake["mount"] == "/studio",
              f"the handshake carries the API key in place of the password: {handshake}")
        samples = decode_opus(server.read_packets())
        share = median_tone_share(samples[800:], 1000) if samples else 0
        check(samples is not None and len(samples) > 8000 and share > 0.8,
              f"the packets at {server.url} decode to 20 ms each and hold 1 kHz (share {share:.3f})")
        r = program.call("update_metadata", {"args": {"server_url": server.url, "mount": "studio",
                                                      "source_password": password, "song": "Native & mehr",
                                                      "protocol": "velmora-native"}})
        check(r.get("ok") and r["value"]["ok"], f"update_metadata native: {r}")
        admin = server.read_events("admin")
        check(len(admin) == 1 and admin[0]["target"].startswith("/admin.cgi?sid=1&mode=updinfo&song=Native%20%26%20mehr&pass="),
              f"the title reaches /admin.cgi with sid=1 and pass: {admin}")
        r = program.call("stop_stream")
        check(r["ok"] and r["value"]["protocol"] == "Velmora Native" and r["value"]["bytes_sent"] > 0,
              f"stop_stream native: {r}")
    finally:
        server.close()


def reported_title(mount):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/admin/stats?mount={mount}")
    auth = base64.b64encode(f"admin:{admin_password}".encode()).decode()
    request.add_header("Authorization", "Basic " + auth)
    xml = urllib.request.urlopen(request, timeout=5).read().decode()
    m = re.search(r"<title>(.*?)</title>", xml)
    return m.group(1) if m else None


def stream_args(protocol, url, mount):
    return {"args": {"protocol": protocol, "server_url": url, "mount": mount, "source_password": password,
                     "bitrate": 128, "reconnect_delay_secs": 1}}


tone = subprocess.Popen([tone_path, "--freq", "1000", "--amp", "0.5", "--buffer-ms", "250"], stdout=subprocess.PIPE, text=True)
tone.stdout.readline()
program = Program(invoke_path)
try:
    r = program.call("start_stream", stream_args("icecast2", f"http://127.0.0.1:{port}", "live"))
    check(r == {"ok": False, "error": "Capture läuft nicht — erst Capture starten, dann Streamen"},
          f"start_stream without capture is refused: {r}")
    r = program.call("start_capture", {"deviceId": "out::Velmora F32"})
    check(r["ok"], f"start_capture: {r}")

    cases = [("icecast2", f"http://127.0.0.1:{port}/", "live", "/live", "Icecast 2 Source"),
             ("icecast2", f"https://localhost:{tls_port}", "/tls", "/tls", "Icecast 2 Source"),
             ("shoutcast1", f"http://127.0.0.1:{port + 1}", "", "/sc1", "Shoutcast v1 Source")]
    for protocol, url, mount, listen_mount, label in cases:
        r = program.call("start_stream", stream_args(protocol, url, mount))
        hint = url.rstrip("/") + (mount if mount.startswith("/") else "/" + mount)
        check(r == {"ok": True, "value": {"ok": True, "protocol": label, "bitrate_kbps": 128, "sample_rate": 48000,
                                          "channels": 2, "listen_hint": hint}}, f"start_stream {url}: {r}")
        check(wait_until(lambda: program.call("stream_status")["value"]["connected"], 15), f"{url} connects")
        first = program.call("stream_status")["value"]
        hears_tone(listen_mount)
        second = program.call("stream_status")["value"]
        check(first["running"] and first["connected"] and second["bytes_sent"] > max(first["bytes_sent"], 0)
              and second["protocol"] == label,
              f"stream_status shows a growing stream: {first} -> {second}")
        # ASCII only: icecast reads titles of MP3 mounts as ISO-8859-1 unless the mount says otherwise.
        title = f"Titel von {protocol} & mehr"
        r = program.call("update_metadata", {"args": {"server_url": url, "mount": mount, "source_password": password,
                                                      "song": title, "protocol": protocol}})
        check(r.get("ok") and r["value"]["ok"], f"update_metadata: {r}")
        check(wait_until(lambda: reported_title(listen_mount) == title.replace("&", "&amp;"), 5),
              f"icecast reports the title on {listen_mount}: {reported_title(listen_mount)!r}")

    # A recording started during the stream replaces the stream's encoder; stop_stream stops it as well.
    r = program.call("start_encoder", {"args": {"bitrate": 128}})
    check(r["ok"], f"start_encoder during the stream: {r}")
    r = program.call("stop_stream")
    check(r["ok"] and r["value"]["running"] is False and r["value"]["bytes_sent"] > 0
          and r["value"]["protocol"] == "Shoutcast v1 Source", f"stop_stream: {r}")
    r = program.call("stream_status")
    check(r == {"ok": True, "value": {"running": False, "connected": False, "bytes_sent": 0, "protocol": None}},
          f"stream_status after the stop: {r}")
    check(program.call("encoder_status")["value"]["running"] is False, "the recording stopped with the stream")

    # A server that cannot be reached never fails the command: the stream keeps trying.
    r = program.call("start_stream", stream_args("icecast2", f"http://127.0.0.1:{port + 3}", "live"))
    check(r["ok"], f"start_stream to a closed port: {r}")
    time.sleep(0.5)
    r = program.call("stream_status")
    check(r["value"] == {"running": True, "connected": False, "bytes_sent": 0, "protocol": "Icecast 2 Source"},
          f"stream_status while it reconnects: {r}")
    program.call("stop_capture")
    r = program.call("stream_status")
    check(r["value"]["running"] is False, f"stop_capture stopped the stream: {r}")
    program.call("start_capture", {"deviceId": "out::Velmora F32"})
    native_stream(tls=False)
    native_stream(tls=True)
    r = program.call("start_stream", stream_args(" Foo ", f"http://127.0.0.1:{port}", "live"))
    check(r == {"ok": False, "error": "Unbekanntes Protokoll: 'foo'"}, f"unknown protocol: {r}")
    r = program.call("start_stream", dict(stream_args("icecast2", f"http://127.0.0.1:{port}", "live"),
                                          args=dict(stream_args("icecast2", "http://127.0.0.1:1", "y")["args"], bitrate=224)))
    check(r == {"ok": False, "error": "Encoder-Start: Bitrate 224 kbps nicht unterstützt"}, f"bitrate 224: {r}")
    check(program.call("stream_status")["value"]["running"] is False, "no stream is left after a failed start")
finally:
    program.close()
    tone.terminate()
    tone.wait()

finish()

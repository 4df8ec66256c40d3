#!/usr/bin/env python3
"""The whole on-air path against bare LAME, in one run. Asserts nothing; prints figures.

Runs under tests/support/with-pulse.sh and tests/support/with-icecast.sh (build/bin/bench_stream
starts it that way):
  bench_stream.py VELMORA_INVOKE VELMORA_TONE BENCH_LAME_BARE [SECONDS]

A 1 kHz tone plays into the null sink "Velmora F32"; the engine captures its monitor (chain with its
empty slots), encodes MP3 at 128 kbps and streams it to icecast while ffmpeg listens on the mount.
Once the stream is connected and has settled, the CPU time of every engine thread is sampled from
/proc, again SECONDS later, and the differences are printed per thread with the thread's wake-ups per
second (voluntary context switches). Meanwhile bare LAME encodes as many frames as the engine captures
in that time, three times, a quarter, half and three quarters into it: the machine's speed drifts by
a fifth and more from minute to minute on a shared host, and so the reference runs under the same
conditions as the engine. engine_over_bare= is the engine's CPU over the median of bare LAME's. The
listener must hear the tone, the stream must have carried its full bitrate for the whole interval and
the chain worker must have dropped no block.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from goertzel import tone_share  # noqa: E402

invoke_path, tone_path, bare_path = sys.argv[1:4]
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
port = int(os.environ["VELMORA_ICECAST_PORT"])
password = os.environ["VELMORA_ICECAST_SOURCE_PASSWORD"]

home = tempfile.TemporaryDirectory(prefix="velmora-bench-")
os.environ.update(HOME=home.name, XDG_CONFIG_HOME=home.name + "/.config",
                  XDG_DATA_HOME=home.name + "/.local/share")


def call(p, name, arg=None):
    p.stdin.write(name + " " + json.dumps(arg if arg is not None else {}) + "\n")
    p.stdin.flush()
    return json.loads(p.stdout.readline())


def threads(pid):
    """{tid: (name, cpu seconds, voluntary switches)} of every thread of the process."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            # Time on a CPU in nanoseconds, the clock bare LAME is measured with as well (stat's utime
            # and stime count 10 ms ticks, too coarse for a thread that uses a few tens of ms).
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu = int(f.read().split()[0]) / 1e9
        except OSError:
            continue
        name = stat[stat.index("(") + 1: stat.rindex(")")]
        out[tid] = (name, cpu, int(status["voluntary_ctxt_switches"]))
    return out


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0




def stream_status(p):
    return call(p, "stream_status")["value"]


def chain_counts(p):
    """(blocks in, blocks dropped) of the chain worker so far."""
    status = call(p, "chain_status")["value"]
    return status["chunks_in"], status["chunks_dropped"]


tone = subprocess.Popen([tone_path, "--freq", "1000", "--amp", "0.5", "--buffer-ms", "250"],
                        stdout=subprocess.PIPE, text=True)
tone.stdout.readline()
engine = subprocess.Popen([invoke_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
listener = None
try:
    r = call(engine, "start_capture", {"deviceId": "out::Velmora F32"})
    if not r.get("ok"):
        sys.exit(f"start_capture: {r}")
    r = call(engine, "start_stream", {"args": {"protocol": "icecast2", "server_url": f"http://127.0.0.1:{port}",
                                               "mount": "live", "source_password": password, "bitrate": 128,
                                               "reconnect_delay_secs": 1}})
    if not r.get("ok"):
        sys.exit(f"start_stream: {r}")
    end = time.monotonic() + 30
    while not stream_status(engine)["connected"] and time.monotonic() < end:
        time.sleep(0.1)
    if not stream_status(engine)["connected"]:
        sys.exit("the stream did not connect")
    listener = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "10000000", "-i",
                                 f"http://127.0.0.1:{port}/live", "-t", str(seconds), "-f", "s16le", "-ac", "1",
                                 "-ar", "8000", "-"], stdout=subprocess.PIPE)
    time.sleep(3)  # start-up (threads, icecast's burst, the listener's connect) stays out of the figures

    chain_before = chain_counts(engine)
    before, bytes_before, t0 = threads(engine.pid), stream_status(engine)["bytes_sent"], time.monotonic()
    bare_runs = []
    for quarter in range(1, 4):
        time.sleep(max(0.0, t0 + quarter * seconds / 4 - time.monotonic()))
        bare_runs.append(subprocess.run([bare_path, str(round(seconds * 48000))], capture_output=True, text=True,
                                        check=True).stdout.strip())
    time.sleep(max(0.0, t0 + seconds - time.monotonic()))
    after, bytes_after, t1 = threads(engine.pid), stream_status(engine)["bytes_sent"], time.monotonic()
    chain_after = chain_counts(engine)
    interval = t1 - t0
    rss = peak_rss_kb(engine.pid)
    heard = listener.communicate(timeout=seconds + 60)[0]
    listener = None
finally:
    if listener:
        listener.kill()
    engine.stdin.close()
    engine.wait(timeout=60)
    tone.terminate()
    tone.wait()

print(f"interval_s={interval:.2f} load={os.getloadavg()[0]:.1f}")
engine_cpu = 0.0
rows = []
for tid, (name, cpu, switches) in after.items():
    cpu0, sw0 = (before[tid][1], before[tid][2]) if tid in before else (0.0, 0)
    used = cpu - cpu0
    engine_cpu += used
    if used > 0 or switches - sw0 > interval:
        rows.append((used, name, tid, (switches - sw0) / interval))
for used, name, tid, wakeups in sorted(rows, reverse=True):
    print(f"thread {name:<16} tid={tid:<7} cpu_s={used:.3f} core_pct={100 * used / interval:.2f} "
          f"wakeups_per_s={wakeups:.0f}")
print(f"engine_cpu_s={engine_cpu:.3f} engine_core_pct={100 * engine_cpu / interval:.2f}")
print(f"peak_rss_kb={rss}")

sent = bytes_after - bytes_before
samples = [s / 32768 for s in struct.unpack(f"<{len(heard) // 2}h", heard[: len(heard) // 2 * 2])]
share = tone_share(samples, 1000)
print(f"stream_bytes={sent} stream_kbps={sent * 8 / interval / 1000:.1f} listener_samples={len(samples)} "
      f"tone_share={share:.3f}")
blocks_in, blocks_dropped = (a - b for a, b in zip(chain_after, chain_before))
print(f"chain_blocks_in={blocks_in} chain_blocks_dropped={blocks_dropped}")
if share < 0.8 or abs(sent * 8 / interval / 1000 - 128) > 4 or blocks_dropped:
    print("WARNING: the listener did not hear the tone, the stream fell short of its bitrate or blocks were "
          "dropped")

for bare in bare_runs:
    print(bare)
bare_cpu = sorted(float(bare.split("bare_cpu_s=")[1].split()[0]) for bare in bare_runs)[1]
print(f"bare_cpu_s_median={bare_cpu:.4f}")
print(f"engine_over_bare={engine_cpu / bare_cpu:.2f}")

#!/usr/bin/env python3
"""The release tool as a maker uses it: it publishes only a build made for shipping, and a publish that fails
on the package, the feed or the signature says so and leaves the releases folder and the temporary
directory as they were. Publishes into one releases folder at once both land in the signed feed; a
publish killed at any step is finished or undone by the next one; SIGINT and SIGTERM undo a publish.

Full disks are small tmpfs mounts (as root; skipped otherwise, with the reason); the steps a full disk
cannot reach, moving the signature into place after everything was written and removing the backups
afterwards, fail through a preloaded rename() and unlink() that answer EIO. A publish is held at a step
(SIGSTOP) or killed there (SIGKILL) by strace, never by timing.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

parser = argparse.ArgumentParser()
for name in ("--release-tool", "--shipping-build", "--test-build", "--build-version", "--fail-rename-shim"):
    parser.add_argument(name, required=True)
ARGS = parser.parse_args()

TMP = tempfile.mkdtemp(prefix="velmora-release-test-")
# The tool's temporary directory: each run must leave it empty.
TOOL_TMP = os.path.join(TMP, "tool-tmp")
os.makedirs(TOOL_TMP)
KEY = os.path.join(TMP, "secret.hex")
FAILURES = []
MOUNTS = []
PUBLIC_KEY = []  # the hex key keygen printed


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what, file=sys.stderr)
    return condition


def tool_env(**env):
    return dict(os.environ, TMPDIR=env.pop("TMPDIR", TOOL_TMP), **env)


def tool(*args, **env):
    # Run from TMP, so that a releases folder may be given by a relative name as well.
    return subprocess.run([ARGS.release_tool, *args], capture_output=True, text=True, cwd=TMP, env=tool_env(**env))


def publish_args(releases, version, source, *extra):
    return ["publish", source[0], source[1], "--version", version, "--releases", releases, "--key", KEY, *extra]


def publish(releases, version, source, *extra, **env):
    return tool(*publish_args(releases, version, source, *extra), **env)


def start_publish(releases, version, source, *extra, strace=(), **env):
    """A publish running beside the test, under strace with the given options when there are any."""
    prefix = ["strace", "-f", "-qq", *strace] if strace else []
    return subprocess.Popen(prefix + [ARGS.release_tool, *publish_args(releases, version, source, *extra)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=TMP,
                            env=tool_env(**env))


def tree_bytes(folder):
    """Every entry below folder (hidden ones included) with its content; folders as None."""
    entries = {}
    for dirpath, dirnames, names in os.walk(folder):
        for name in dirnames:
            entries[os.path.relpath(os.path.join(dirpath, name), folder)] = None
        for name in names:
            with open(os.path.join(dirpath, name), "rb") as f:
                entries[os.path.relpath(os.path.join(dirpath, name), folder)] = f.read()
    return entries


def expect_tool_tmp_empty(what):
    left = os.listdir(TOOL_TMP)
    check(not left, "%s: the temporary directory is left empty, holds %s" % (what, left))


def stage(name, size):
    """A version folder with a program of `size` random bytes, so its package is about as large."""
    d = os.path.join(TMP, "stage-" + name)
    os.makedirs(os.path.join(d, "bin"))
    with open(os.path.join(d, "bin", "velmora-studio"), "wb") as f:
        f.write(os.urandom(size))
    os.chmod(os.path.join(d, "bin", "velmora-studio"), 0o755)
    return ("--stage", d)


# --- publishing a build --------------------------------------------------------------------------

def scenario_publish_shipping_build():
    """A build made for shipping: stripped programs in the package, and the installed program has no test
    bridge."""
    releases = os.path.join(TMP, "rel-build")
    done = publish(releases, ARGS.build_version, ("--build", ARGS.shipping_build))
    if not check(done.returncode == 0, "the shipping build is published: %s" % done.stderr):
        return
    expect_tool_tmp_empty("publish of the shipping build")
    check(not [n for n in tree_bytes(releases) if ".velmora-release-" in n],
          "no temporary file stays in the releases folder: %s" % sorted(tree_bytes(releases)))
    package = os.path.join(releases, ARGS.build_version, "velmora-studio-%s.tar.zst" % ARGS.build_version)
    home = os.path.join(TMP, "home")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
               XDG_CACHE_HOME=home + "/.cache")
    env.pop("DISPLAY", None)
    installed = subprocess.run([os.path.join(ARGS.shipping_build, "bin", "velmora-studio"), "--install", package],
                               env=env, capture_output=True, text=True, timeout=60)
    check(installed.returncode == 0, "the shipping package installs: " + installed.stderr)
    folder = os.path.join(home, ".local/share/velmora-studio/app", ARGS.build_version)
    for rel in ("bin/velmora-studio", "bin/velmora-update-helper", "bin/velmora-vst3-probe"):
        sections = subprocess.run(["readelf", "-S", "-W", os.path.join(folder, rel)], capture_output=True,
                                  text=True).stdout
        check(".debug_" not in sections, rel + " is packaged without debug sections")
    print("package from the shipping build: %d bytes" % os.path.getsize(package))

    url_file = os.path.join(TMP, "bridge-url")
    bridge = subprocess.run([os.path.join(home, ".local/bin/velmora-studio"), "--test-bridge=" + url_file], env=env,
                            capture_output=True, text=True, timeout=60)
    check(bridge.returncode == 2 and "unbekannte Option: --test-bridge=" + url_file in bridge.stderr,
          "the installed shipping program refuses --test-bridge: %s %r" % (bridge.returncode, bridge.stderr))
    check(not os.path.exists(url_file), "the installed shipping program serves no bridge")

    before = tree_bytes(releases)
    refused = [
        # what, build, version, texts the message holds
        ("a test build", ARGS.test_build, ARGS.build_version, ("Test-Build", "-DVELMORA_TESTS=OFF")),
        ("the shipping build as another version", ARGS.shipping_build, "99.0.0", (ARGS.build_version, "99.0.0")),
    ]
    for what, build, version, texts in refused:
        for target in (releases, os.path.join(TMP, "rel-refused")):
            wrong = publish(target, version, ("--build", build))
            check(wrong.returncode != 0 and all(t in wrong.stderr for t in texts),
                  "publishing %s is refused: %s %s" % (what, wrong.returncode, wrong.stderr))
            print("%s refused: %s" % (what, wrong.stderr.strip()))
            expect_tool_tmp_empty("refused publish of " + what)
        check(tree_bytes(releases) == before, "a refused publish of %s changes nothing" % what)
        check(not os.path.exists(os.path.join(TMP, "rel-refused")), "a refused publish of %s makes no folder" % what)


# --- publishes that fail -------------------------------------------------------------------------

PAGE = 4096


def pages(size):
    return (size + PAGE - 1) // PAGE


def mount_tmpfs(path, size):
    os.makedirs(path)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "tmpfs", path],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return done.stderr.strip() or "mount failed"
    MOUNTS.append(path)
    return None


def fill_leaving(mount, free_pages):
    """Fills the mount with a file of its own so that exactly free_pages pages stay free."""
    st = os.statvfs(mount)
    free = st.f_bavail * st.f_frsize
    with open(os.path.join(mount, "filler"), "wb") as f:
        f.write(b"\0" * (free - free_pages * PAGE))
    st = os.statvfs(mount)
    return st.f_bavail * st.f_frsize == free_pages * PAGE


def scenario_publish_on_full_disk():
    if os.geteuid() != 0:
        print("SKIP publish on a full disk: needs root to mount a small tmpfs")
        return
    old, new = stage("1.0.0", 64 * 1024), stage("1.1.0", 96 * 1024)
    # The sizes the publish of 1.1.0 writes, from the same publish into a roomy folder.
    roomy = os.path.join(TMP, "rel-roomy")
    for version, source in (("1.0.0", old), ("1.1.0", new)):
        check(publish(roomy, version, source).returncode == 0, "publish %s into a roomy folder" % version)
    package_size = os.path.getsize(os.path.join(roomy, "1.1.0", "velmora-studio-1.1.0.tar.zst"))
    feed_size = os.path.getsize(os.path.join(roomy, "feed.json"))
    cases = [
        # step that finds the disk full, pages left free for the new files, text the message holds
        ("package", 0, "velmora-studio-1.1.0.tar.zst"),
        ("feed", pages(package_size), "/.feed.json.velmora-release-"),
        ("signature", pages(package_size) + pages(feed_size), "/.feed.json.sig.velmora-release-"),
    ]
    for step, free_pages, text in cases:
        mount = os.path.join(TMP, "disk-" + step)
        failed = mount_tmpfs(mount, 4 * 1024 * 1024)
        if failed:
            print("SKIP publish on a full disk: tmpfs not mountable: " + failed)
            return
        releases = os.path.join(mount, "releases")
        check(publish(releases, "1.0.0", old).returncode == 0, step + ": the first release is published")
        if not check(fill_leaving(mount, free_pages), step + ": the disk is filled to %d free pages" % free_pages):
            continue
        before = tree_bytes(releases)
        result = publish(releases, "1.1.0", new)
        print("disk full at the %s: rc %d, %s" % (step, result.returncode, result.stderr.strip()))
        check(result.returncode != 0, step + ": the publish ends non-zero")
        check("No space left on device" in result.stderr and text in result.stderr,
              "%s: the message names the file and the full disk: %s" % (step, result.stderr))
        check("Release 1.1.0" not in result.stdout, step + ": no success is reported")
        check(tree_bytes(releases) == before, step + ": the releases folder is byte-identical")
        expect_tool_tmp_empty("disk full at the " + step)


def scenario_signature_not_placed():
    """Every file written, the signature's move into place fails: the old feed and package come back."""
    old, new = stage("first", 20 * 1024), stage("second", 30 * 1024)
    cases = [
        # what, version published first (None: the releases folder does not exist yet), version published next
        ("a new release", "1.0.0", "1.1.0"),
        ("the same release again", "1.0.0", "1.0.0"),
        ("the first release", None, "1.0.0"),
    ]
    for what, first, version in cases:
        releases = "rel-sig-%s-%s" % (first, version)  # relative to TMP, where the tool runs
        folder = os.path.join(TMP, releases)
        if first:
            check(publish(releases, first, old).returncode == 0, what + ": the first release is published")
        before = tree_bytes(folder) if first else None
        result = publish(releases, version, new, LD_PRELOAD=ARGS.fail_rename_shim,
                         VELMORA_FAIL_RENAME_TO="/feed.json.sig")
        print("signature not placed, %s: rc %d, %s" % (what, result.returncode, result.stderr.strip()))
        check(result.returncode != 0, what + ": the publish ends non-zero")
        check("feed.json.sig" in result.stderr and "Input/output error" in result.stderr,
              "%s: the message names the signature: %s" % (what, result.stderr))
        if first:
            check(tree_bytes(folder) == before, what + ": the releases folder is byte-identical")
        else:
            check(not os.path.exists(folder), what + ": no releases folder is left")
        expect_tool_tmp_empty("signature not placed, " + what)
        # The same publish without the fault goes through: the failure was the injected one.
        check(publish(releases, version, new).returncode == 0, what + ": the publish succeeds afterwards")
        check(os.path.isdir(folder) and tree_bytes(folder) != before, what + ": and changes the releases folder")


# --- publishes beside each other, killed and stopped publishes ----------------------------------

def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def signed_feed(releases):
    """The feed when its signature verifies with the public key, else None."""
    try:
        with open(os.path.join(releases, "feed.json"), "rb") as f:
            data = f.read()
        with open(os.path.join(releases, "feed.json.sig")) as f:
            signature = bytes.fromhex(f.read().strip())
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(PUBLIC_KEY[0])).verify(signature, data)
        return json.loads(data)
    except Exception:  # missing, unreadable or not matching: no feed a user accepts
        return None


def version_key(version):
    return tuple(int(part) for part in version.split("."))


def check_whole(releases, versions, what):
    """The releases folder as users meet it: a feed that verifies and lists exactly `versions`, every
    package it names there with its size and digest, and nothing else in the folder."""
    feed = signed_feed(releases)
    if not check(feed is not None, what + ": the feed verifies"):
        return
    listed = sorted((r["version"] for r in feed["releases"]), key=version_key)
    check(listed == sorted(versions, key=version_key), "%s: the feed lists %s, not %s" % (what, listed, versions))
    expected = {"feed.json", "feed.json.sig"}
    for release in feed["releases"]:
        for ref in [release["full"]] + release["deltas"]:
            expected.add(ref["url"])
            path = os.path.join(releases, ref["url"])
            check(os.path.isfile(path) and os.path.getsize(path) == ref["size"] and sha256_of(path) == ref["sha256"],
                  "%s: %s is there as the feed describes it" % (what, ref["url"]))
    entries = tree_bytes(releases)
    files = {name for name, content in entries.items() if content is not None}
    folders = {name for name, content in entries.items() if content is None}
    check(files == expected, "%s: the releases folder holds only the feed's files: more %s, missing %s"
          % (what, sorted(files - expected), sorted(expected - files)))
    check(folders <= {os.path.dirname(name) for name in expected}, "%s: no other folders: %s" % (what, sorted(folders)))


def base_folder(name, source):
    """A releases folder with release 1.1.0, made once; each use gets a fresh copy."""
    master = os.path.join(TMP, "base-" + name)
    if not os.path.exists(master):
        check(publish(master, "1.1.0", source).returncode == 0, "the base release 1.1.0 is published")
    releases = os.path.join(TMP, name)
    shutil.rmtree(releases, ignore_errors=True)
    shutil.copytree(master, releases, symlinks=True)
    return releases


def wait_until(condition, what, limit=120):
    """Polls for a state the test set up (a publish held by strace); the limit is far beyond any load."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.02)
    check(False, "%s within %d s" % (what, limit))
    return None


def hold_publish(releases, version, source, *extra):
    """A publish stopped (SIGSTOP, by strace) right after it linked the backup of feed.json: in the middle
    of its commit, its packages in place, holding the releases lock. Answers the process and its pid."""
    trace = os.path.join(TMP, "hold.trace")
    if os.path.exists(trace):
        os.unlink(trace)
    held = start_publish(releases, version, source, *extra,
                         strace=("-o", trace, "-P", os.path.join(releases, "feed.json"), "-e", "trace=link",
                                 "-e", "inject=link:signal=SIGSTOP:when=1"))

    def stopped_pid():
        if held.poll() is not None:
            return -1
        if not os.path.exists(trace):
            return None
        with open(trace) as f:
            found = re.search(r"^(\d+) +--- stopped by SIGSTOP", f.read(), re.M)
        return int(found.group(1)) if found else None

    pid = wait_until(stopped_pid, "the publish of %s stops in its commit" % version)
    check(pid not in (None, -1), "the publish of %s is held in its commit" % version)
    return held, pid


def waiting_line(proc):
    """The first line a publish writes to stderr: the one saying it waits for the other."""
    return proc.stderr.readline()


def scenario_publishes_at_once():
    a, b = stage("at-once-a", 20 * 1024), stage("at-once-b", 24 * 1024)
    rounds = 10
    for round_ in range(rounds):
        releases = base_folder("rel-at-once", a)
        both = [start_publish(releases, v, src, "--delta-from", "1.1.0") for v, src in (("1.2.0", a), ("1.3.0", b))]
        results = [(p.wait(timeout=300), p.stderr.read()) for p in both]
        for proc in both:
            proc.stdout.close()
            proc.stderr.close()
        check(all(rc == 0 for rc, _ in results), "round %d: both publishes succeed: %s" % (round_, results))
        check_whole(releases, ["1.1.0", "1.2.0", "1.3.0"], "round %d of two publishes at once" % round_)
        feed = signed_feed(releases) or {"releases": []}
        newest = max((r["version"] for r in feed["releases"]), key=version_key, default=None)
        check(newest == "1.3.0", "round %d: users see 1.3.0 as the newest, not %s" % (round_, newest))
        expect_tool_tmp_empty("round %d of two publishes at once" % round_)
    print("two publishes at once: %d rounds checked" % rounds)

    # The second publish, held off by the first in the middle of its commit: it says that it waits, leaves
    # the first's work folder and files alone, and builds on the feed the first wrote; one that may not
    # wait that long refuses and changes nothing.
    releases = base_folder("rel-held", a)
    first, pid = hold_publish(releases, "1.2.0", a, "--delta-from", "1.1.0")
    work_folders = os.listdir(TOOL_TMP)
    during = tree_bytes(releases)
    impatient = publish(releases, "1.4.0", b, VELMORA_RELEASE_WAIT_SECONDS="1")
    print("a publish that may wait 1 s: rc %d, %s" % (impatient.returncode, impatient.stderr.strip()))
    check(impatient.returncode != 0 and "läuft nach 1 s noch; nichts veröffentlicht" in impatient.stderr,
          "a publish that may not wait refuses clearly: %s" % impatient.stderr)
    check(tree_bytes(releases) == during, "the refused publish changes nothing")
    second = start_publish(releases, "1.3.0", b, "--delta-from", "1.1.0")
    line = waiting_line(second)
    check("eine andere Veröffentlichung" in line and "warte" in line, "the second publish says it waits: %r" % line)
    check(os.listdir(TOOL_TMP) != [] and set(work_folders) <= set(os.listdir(TOOL_TMP)),
          "the waiting publish leaves the held one's work folder: %s of %s" % (os.listdir(TOOL_TMP), work_folders))
    os.kill(pid, signal.SIGCONT)
    for proc, version in ((first, "1.2.0"), (second, "1.3.0")):
        rc = proc.wait(timeout=300)
        check(rc == 0, "the publish of %s succeeds after the wait: %s" % (version, proc.stderr.read()))
        proc.stdout.close()
        proc.stderr.close()
    check_whole(releases, ["1.1.0", "1.2.0", "1.3.0"], "a publish that waited for another")
    expect_tool_tmp_empty("a publish that waited for another")


def syscall_points(releases_name, version, source, *extra):
    """Every call, by name and count, of the steps that change files, in one undisturbed publish."""
    releases = base_folder(releases_name, source)
    trace = os.path.join(TMP, "points.trace")
    done = start_publish(releases, version, source, *extra,
                         strace=("-o", trace, "-e", "trace=" + ",".join(KILL_SYSCALLS)))
    done.communicate(timeout=300)
    counts = {}
    with open(trace) as f:
        for name in re.findall(r"^\d+ +(\w+)\(", f.read(), re.M):
            counts[name] = counts.get(name, 0) + 1
    return [(name, n) for name in sorted(counts) for n in range(1, counts[name] + 1)]


KILL_SYSCALLS = ("mkdir", "link", "rename", "unlink", "unlinkat", "rmdir", "fsync")


def scenario_killed_publish():
    """A publish killed at each step that changes a file, then a normal publish: the folder is whole and
    holds the releases of the feed, and nothing stays in the temporary directory."""
    a, b, c = stage("killed-a", 20 * 1024), stage("killed-b", 24 * 1024), stage("killed-c", 28 * 1024)
    cases = [
        # what, killed publish (version, source, options), versions the next publish may find besides
        ("a new release", ("1.2.0", b, ("--delta-from", "1.1.0")), ["1.2.0"]),
        ("the same release again", ("1.1.0", b, ()), []),
    ]
    for what, (version, source, extra), maybe in cases:
        points = syscall_points("rel-killed", version, source, *extra)
        for name, n in points:
            label = "%s killed at %s #%d" % (what, name, n)
            releases = base_folder("rel-killed", a)
            killed = start_publish(releases, version, source, *extra,
                                   strace=("-o", "/dev/null", "-e", "trace=" + name,
                                           "-e", "inject=%s:signal=SIGKILL:when=%d" % (name, n)))
            killed.communicate(timeout=300)
            # The lock file the next publish takes over is no leftover of the dead one's release.
            left = [name for name in tree_bytes(releases)
                    if ".velmora-release" in name and name != ".velmora-release.lock"]
            after = publish(releases, "1.3.0", c, "--delta-from", "1.1.0")
            if not check(after.returncode == 0, "%s: the next publish succeeds: %s" % (label, after.stderr)):
                continue
            feed = signed_feed(releases) or {"releases": []}
            finished = [v for v in maybe if v in [r["version"] for r in feed["releases"]]]
            check_whole(releases, ["1.1.0", "1.3.0"] + finished, label + ", then a publish")
            expect_tool_tmp_empty(label + ", then a publish")
            if left:
                check("abgebrochene Veröffentlichung" in after.stderr,
                      "%s: the next publish says it cleaned up %s: %r" % (label, left, after.stderr))
        print("%s killed at %d points, each followed by a publish" % (what, len(points)))


def scenario_stop_signals():
    """SIGINT and SIGTERM end a publish like a failure: everything undone, non-zero."""
    a, b = stage("signal-a", 20 * 1024), stage("signal-b", 24 * 1024)
    cases = [
        # signal, where the publish is when it comes
        (signal.SIGTERM, "commit"),
        (signal.SIGINT, "commit"),
        (signal.SIGTERM, "waiting"),
        (signal.SIGINT, "waiting"),
    ]
    for sig, where in cases:
        what = "%s while %s" % (sig.name, "in the commit" if where == "commit" else "waiting for another publish")
        releases = base_folder("rel-signal", a)
        before = tree_bytes(releases)
        first, pid = hold_publish(releases, "1.2.0", a, "--delta-from", "1.1.0")
        if where == "commit":
            stopped, stopped_pid = first, pid
        else:
            stopped = start_publish(releases, "1.3.0", b, "--delta-from", "1.1.0")
            check("warte" in waiting_line(stopped), what + ": the second publish waits")
            stopped_pid = stopped.pid
        os.kill(stopped_pid, sig)
        if where == "commit":
            os.kill(pid, signal.SIGCONT)
        out, err = stopped.communicate(timeout=300)
        print("%s: rc %d, %s" % (what, stopped.returncode, err.strip()))
        check(stopped.returncode != 0 and "abgebrochen (%s)" % sig.name in err,
              "%s: the publish ends non-zero and says why: %r" % (what, err))
        check("Release" not in out, what + ": no success is reported")
        if where == "commit":
            check(tree_bytes(releases) == before, what + ": the releases folder is byte-identical")
        else:
            os.kill(pid, signal.SIGCONT)
            first.communicate(timeout=300)
            check(first.returncode == 0, what + ": the publish it waited for succeeds")
            check_whole(releases, ["1.1.0", "1.2.0"], what + ": only the other publish's release")
        expect_tool_tmp_empty(what)


def scenario_backup_not_removed():
    """The files are in place but a backup cannot be removed: reported, and the next publish removes it."""
    a, b, c = stage("backup-a", 20 * 1024), stage("backup-b", 24 * 1024), stage("backup-c", 28 * 1024)
    releases = base_folder("rel-backup", a)
    result = publish(releases, "1.2.0", b, LD_PRELOAD=ARGS.fail_rename_shim, VELMORA_FAIL_UNLINK_TO=".old")
    print("backup not removable: rc %d, %s" % (result.returncode, result.stderr.strip()))
    check(result.returncode != 0 and "nicht entfernbar" in result.stderr and "Input/output error" in result.stderr,
          "a backup that stays is reported: %s %r" % (result.returncode, result.stderr))
    feed = signed_feed(releases)
    check(feed is not None and "1.2.0" in [r["version"] for r in feed["releases"]],
          "the release whose backup stayed is published")
    expect_tool_tmp_empty("backup not removable")
    check(publish(releases, "1.3.0", c).returncode == 0, "the next publish succeeds")
    check_whole(releases, ["1.1.0", "1.2.0", "1.3.0"], "after a backup that stayed")


def scenario_temporary_directory_full():
    """A full temporary directory at each thing the publish makes there is named as a full disk."""
    if os.geteuid() != 0:
        print("SKIP publish with a full temporary directory: needs root to mount a small tmpfs")
        return
    size = 256 * 1024
    a, b = stage("tmp-full-a", size), stage("tmp-full-b", size)
    cases = [
        # what fills the temporary directory, its room in multiples of the (incompressible) program
        ("the copy of the version folder", 0.5),
        ("the package", 1.5),
        ("the earlier release unpacked for the delta", 2.5),
    ]
    for what, room in cases:
        mount = os.path.join(TMP, "tmp-full-%d" % len(MOUNTS))
        failed = mount_tmpfs(mount, int(room * size))
        if failed:
            print("SKIP publish with a full temporary directory: tmpfs not mountable: " + failed)
            return
        releases = base_folder("rel-tmp-full", a)
        before = tree_bytes(releases)
        result = publish(releases, "1.2.0", b, "--delta-from", "1.1.0", TMPDIR=mount)
        print("temporary directory full at %s: rc %d, %s" % (what, result.returncode, result.stderr.strip()))
        check(result.returncode != 0 and "No space left on device" in result.stderr
              and "Input/output error" not in result.stderr,
              "%s: the message names the full disk: %r" % (what, result.stderr))
        check(tree_bytes(releases) == before, what + ": the releases folder is byte-identical")
        check(os.listdir(mount) == [], "%s: the temporary directory is left empty: %s" % (what, os.listdir(mount)))


try:
    keygen = tool("keygen", "--secret", KEY)
    check(keygen.returncode == 0 and len(keygen.stdout.strip()) == 64, "keygen: %s" % keygen.stderr)
    PUBLIC_KEY.append(keygen.stdout.strip())
    scenario_publish_shipping_build()
    scenario_publish_on_full_disk()
    scenario_signature_not_placed()
    if shutil.which("strace"):
        scenario_publishes_at_once()
        scenario_killed_publish()
        scenario_stop_signals()
    else:
        print("SKIP publishes held or killed at a step: needs strace")
    scenario_backup_not_removed()
    scenario_temporary_directory_full()
finally:
    for mount in MOUNTS:
        subprocess.run(["umount", mount])
    subprocess.run(["rm", "-rf", TMP])

if FAILURES:
    print("%d failure(s)" % len(FAILURES), file=sys.stderr)
    sys.exit(1)
print("release tool: all checks passed")

#!/usr/bin/env python3
"""The release tool as a maker uses it: it publishes only a build made for shipping, and a publish that fails
on the package, the feed or the signature says so and leaves the releases folder and the temporary
directory as they were.

Full disks are small tmpfs mounts (as root; skipped otherwise, with the reason); the one step a full disk
cannot reach, moving the signature into place after everything was written, fails through a preloaded
rename() that answers EIO.
"""
import argparse
import os
import subprocess
import sys
import tempfile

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


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what, file=sys.stderr)
    return condition


def tool(*args, **env):
    # Run from TMP, so that a releases folder may be given by a relative name as well.
    return subprocess.run([ARGS.release_tool, *args], capture_output=True, text=True, cwd=TMP,
                          env=dict(os.environ, TMPDIR=TOOL_TMP, **env))


def publish(releases, version, source, *extra, **env):
    return tool("publish", source[0], source[1], "--version", version, "--releases", releases, "--key", KEY,
                *extra, **env)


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


try:
    keygen = tool("keygen", "--secret", KEY)
    check(keygen.returncode == 0 and len(keygen.stdout.strip()) == 64, "keygen: %s" % keygen.stderr)
    scenario_publish_shipping_build()
    scenario_publish_on_full_disk()
    scenario_signature_not_placed()
finally:
    for mount in MOUNTS:
        subprocess.run(["umount", mount])
    subprocess.run(["rm", "-rf", TMP])

if FAILURES:
    print("%d failure(s)" % len(FAILURES), file=sys.stderr)
    sys.exit(1)
print("release tool: all checks passed")

#!/usr/bin/env python3
"""The tool never loses a file: runs `kestrovan demo` with outputs that would
overwrite an input, two outputs on one file, dangling links, a write that fails
part-way, a writes file with a 0x1A byte, a closed pipe and (natively) a
signal, and checks that every file is as it was and nothing is left behind.

usage: check_outputs.py WORK_DIR KESTROVAN [PREFIX...]
(PREFIX: a program to run KESTROVAN with, such as the Wine runner)
"""
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import time

work, tool = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
prefix = [os.path.abspath(p) if os.path.exists(p) else p for p in sys.argv[3:]]
windows = bool(prefix)
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def fresh(name):
    """An empty folder of its own for one case, with a private temp folder."""
    path = os.path.join(work, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(os.path.join(path, "tmp"))
    return path


def env_for(folder):
    env = dict(os.environ)
    if not windows:  # Wine keeps its own files there; its volume is drive Q:
        env["TMPDIR"] = os.path.join(folder, "tmp")
    return env


def run(folder, *args, preexec=None, stdin=None):
    return subprocess.run(prefix + [tool, "demo", "--size", "64M", "--quiet", *args], cwd=folder,
                          capture_output=True, env=env_for(folder), preexec_fn=preexec, stdin=stdin)


def snapshot(folder):
    """Every name in the folder with what it is: a link's target, a file's bytes."""
    seen = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            seen[name] = ("link", os.readlink(path))
        elif os.path.isdir(path):
            seen[name] = ("folder", tuple(sorted(os.listdir(path))))
        else:
            with open(path, "rb") as f:
                seen[name] = ("file", f.read())
    return seen


def refused(name, setup, args, message):
    """A run refused before it starts: exit 2, the message, the folder as it was."""
    folder = fresh(name)
    setup(folder)
    before = snapshot(folder)
    r = run(folder, *args)
    err = r.stderr.decode(errors="replace")
    check(r.returncode == 2, f"{name}: exit {r.returncode}, not 2\n{err}")
    check(message in err, f"{name}: no '{message}' in\n{err}")
    check(r.stdout == b"", f"{name}: the refused run printed {r.stdout[:200]!r}")
    check(snapshot(folder) == before, f"{name}: the folder changed: {before} -> {snapshot(folder)}")


WRITES = b"1 0 4K\n1 1M 64K\n"


def writes_file(folder):
    with open(os.path.join(folder, "w.txt"), "wb") as f:
        f.write(WRITES)


def link(target, name):
    return lambda folder: os.symlink(target, os.path.join(folder, name))


def both(*steps):
    def setup(folder):
        for step in steps:
            step(folder)
    return setup


def existing(name, data=b"the user's file\n"):
    def setup(folder):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return setup


# An output that names an input, spelled several ways.
refused("input-as-json", writes_file, ["--writes", "w.txt", "--json", "w.txt"], "--json w.txt: is the file --writes reads")
refused("input-as-png", writes_file, ["--writes", "w.txt", "--png", "./w.txt"], "--png ./w.txt: is the file --writes reads")
refused("input-through-folder", both(writes_file, lambda d: os.mkdir(os.path.join(d, "sub"))),
        ["--writes", "w.txt", "--json", "sub/../w.txt"], "is the file --writes reads")
refused("input-through-link", both(writes_file, link("w.txt", "w-link.txt")),
        ["--writes", "w-link.txt", "--json", "w.txt"], "is the file --writes reads")
# Two outputs on one file, whether it exists or not.
refused("two-outputs-new", lambda d: None, ["--json", "a", "--png", "./a"], "--png ./a: names the same file as --json a")
refused("two-outputs-existing", existing("a"), ["--json", "a", "--png", "./a"], "names the same file as --json a")
refused("two-outputs-through-link", both(existing("a"), link("a", "b")), ["--json", "a", "--png", "b"],
        "--png b: names the same file as --json a")
# A link to a missing file is never followed, nor removed.
refused("dangling-link", link("nowhere/x.json", "out.json"), ["--json", "out.json"], "--json out.json: is a link to")
refused("dangling-link-here", link("missing.png", "out.png"), ["--png", "out.png"], "--png out.png: is a link to")


def succeeds(name, args, setup=None, stdin=None):
    folder = fresh(name)
    if setup:
        setup(folder)
    r = run(folder, *args, stdin=stdin)
    check(r.returncode == 0, f"{name}: exit {r.returncode}\n{r.stderr.decode(errors='replace')}")
    return folder, r


# A link to a file is written through: the file is replaced, the link stays.
# (Under Wine a Windows program sees a Unix link as the file itself: the new
# file takes the link's place and the file it named is left as it was.)
folder, r = succeeds("live-link", ["--json", "via.json"], both(existing("real.json", b"old"), link("real.json", "via.json")))
if windows:
    with open(os.path.join(folder, "real.json"), "rb") as f:
        check(f.read() == b"old", "live-link: the file behind the link changed under Wine")
    with open(os.path.join(folder, "via.json"), "rb") as f:
        check(json.loads(f.read())["volume"]["bytes"] == 64 << 20, "live-link: no JSON at the link's place")
else:
    check(os.path.islink(os.path.join(folder, "via.json")), "live-link: the link was replaced")
    with open(os.path.join(folder, "real.json"), "rb") as f:
        check(json.loads(f.read())["volume"]["bytes"] == 64 << 20, "live-link: the JSON is not behind the link")
check(sorted(os.listdir(folder)) == ["real.json", "tmp", "via.json"], f"live-link: left {os.listdir(folder)}")

# A write that fails part-way: the file is as it was, and no "written".
def small_files():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # inherited: a write past the limit fails
    # Above the 64 MiB volume's bitmap file (17 KiB), below either output.
    resource.setrlimit(resource.RLIMIT_FSIZE, (40000, 40000))


for option in ("--json", "--png"):
    folder = fresh("short-write" + option)
    existing("out", b"the user's file\n")(folder)
    before = snapshot(folder)
    r = run(folder, option, "out", "--rounds", "16", preexec=small_files)
    err = r.stderr.decode(errors="replace")
    check(r.returncode == 1, f"short write {option}: exit {r.returncode}, not 1\n{err}")
    check("cannot write out" in err, f"short write {option}: no 'cannot write out' in\n{err}")
    check(b"written to" not in r.stdout, f"short write {option}: says written:\n{r.stdout.decode()}")
    check(snapshot(folder) == before, f"short write {option}: the folder changed: {sorted(os.listdir(folder))}")

# Writes files are bytes: a 0x1A byte (end of a text file on Windows) ends nothing.
folder, r = succeeds("byte-1a", ["--writes", "w.txt", "--json", "run.json"],
                     existing("w.txt", b"1 0 4K # \x1a here\r\n1 1M 4K\r\n"))
if r.returncode == 0:
    with open(os.path.join(folder, "run.json"), "rb") as f:
        check(len(json.loads(f.read())["rounds"][0]["writes"]) == 2, "byte-1a: a write after 0x1A was lost")
with open(os.path.join(work, "byte-1a", "w.txt"), "rb") as writes:
    folder, r = succeeds("byte-1a-stdin", ["--writes", "-", "--json", "-"], stdin=writes)
if r.returncode == 0:
    check(len(json.loads(r.stdout)["rounds"][0]["writes"]) == 2, "byte-1a-stdin: a write after 0x1A was lost")

# The machine's writes too.
folder = fresh("byte-1a-machine")
existing("w.txt", b"1 0 4K # \x1a here\r\n1 1M 4K\r\n")(folder)
made = subprocess.run(prefix + [tool, "machine", "init", "m", "--size", "64M"], cwd=folder, capture_output=True)
wrote = subprocess.run(prefix + [tool, "machine", "write", "m", "--writes", "w.txt"], cwd=folder, capture_output=True)
check(made.returncode == 0 and wrote.returncode == 0 and b"wrote 2 writes" in wrote.stdout,
      f"byte-1a-machine: {made.stderr!r} {wrote.stdout!r} {wrote.stderr!r}")

# A closed pipe: the run fails (not killed) and leaves no temporary volume.
folder = fresh("closed-pipe")
p = subprocess.Popen(prefix + [tool, "demo", "--size", "1G", "--rounds", "4"], cwd=folder, env=env_for(folder),
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
p.stdout.readline()
p.stdout.close()
err = p.stderr.read().decode(errors="replace")
p.wait()
check(p.returncode == 1, f"closed pipe: exit {p.returncode}, not 1\n{err}")
check("cannot write standard output" in err, f"closed pipe: no word of it in\n{err}")
check(os.listdir(os.path.join(folder, "tmp")) == [], f"closed pipe: left {os.listdir(os.path.join(folder, 'tmp'))}")

# Interrupted while the volume is in use (natively; under Windows the
# volume is a drive of the system). The report's pipe is kept small and
# unread, so the run waits with its volume open until the signal comes.
if not windows:
    for sig in (signal.SIGINT, signal.SIGTERM):
        folder = fresh(f"signal-{sig.name}")
        temp = os.path.join(folder, "tmp")
        p = subprocess.Popen([tool, "demo", "--size", "1G", "--rounds", "16", "--trace"], cwd=folder,
                             env=env_for(folder), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            import fcntl
            fcntl.fcntl(p.stdout.fileno(), 1031, 4096)  # F_SETPIPE_SZ
        except OSError:
            pass
        while True:
            line = p.stdout.readline()
            if not line or b"volume root" in line:
                break
        time.sleep(0.3)
        check(p.poll() is None and len(os.listdir(temp)) == 1,
              f"{sig.name}: the run was not waiting with its volume ({os.listdir(temp)}, {p.poll()})")
        p.send_signal(sig)
        p.wait()
        p.stdout.close()
        check(p.returncode == -sig, f"{sig.name}: ended with {p.returncode}")
        check(os.listdir(temp) == [], f"{sig.name}: left {os.listdir(temp)}")

# Standard input is kept for the later passes in a file the system removes
# however the run ends: interrupted while it still reads, nothing is left.
def scratch_files(folder):
    if windows:
        users = os.path.join(os.environ.get("KV_BUILD_DIR", ""), "wineprefix", "drive_c", "users")
        found = []
        for root, _, files in os.walk(users):
            found += [os.path.join(root, f) for f in files if f.startswith("kestrovan-scratch-")]
        return found
    # Unlinked at once: only the run's own descriptor names it.
    found = []
    try:
        descriptors = os.listdir(f"/proc/{p.pid}/fd")
    except OSError:  # it has ended
        descriptors = []
    for fd in descriptors:
        try:
            target = os.readlink(f"/proc/{p.pid}/fd/{fd}")
        except OSError:
            continue
        if "kestrovan-scratch-" in target:
            found.append(target)
    return found + [os.path.join(folder, "tmp", f) for f in os.listdir(os.path.join(folder, "tmp"))]


folder = fresh("interrupted-stdin")
p = subprocess.Popen(prefix + [tool, "demo", "--size", "64M", "--writes", "-", "--quiet"], cwd=folder,
                     env=env_for(folder), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
p.stdin.write(b"1 0 4K\n")
p.stdin.flush()
deadline = time.time() + 20
while not scratch_files(folder) and time.time() < deadline and p.poll() is None:
    time.sleep(0.1)
check(bool(scratch_files(folder)), "interrupted-stdin: no kept copy of standard input seen while it was read")
p.send_signal(signal.SIGINT)
try:
    p.wait(timeout=20)
except subprocess.TimeoutExpired:
    p.kill()
    p.wait()
p.stdin.close()
time.sleep(0.5)  # Wine's server closes the handles of the process it ended
check(p.returncode != 0, f"interrupted-stdin: ended with {p.returncode}")
left = [f for f in scratch_files(folder) if not f.startswith("/proc")] if windows else \
    os.listdir(os.path.join(folder, "tmp"))
check(left == [], f"interrupted-stdin: left {left}")

if failures:
    sys.exit(f"{len(failures)} failed")
print("every file as it was")

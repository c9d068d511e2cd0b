#!/usr/bin/env python3
"""`kestrovan check` against the reference driver and against each of the
test kit's reply faults: a request's line says FAIL exactly when the module's
checks of that reply fail, the run fails exactly then, and only --all sends
the requests that lose a backup's changes.

usage: check_driver.py KESTROVAN [PREFIX...]
(PREFIX: a program to run KESTROVAN with, such as the Wine runner)
"""
import os
import re
import subprocess
import sys

tool = os.path.abspath(sys.argv[1])
prefix = [os.path.abspath(p) if os.path.exists(p) else p for p in sys.argv[2:]]
windows = bool(prefix)
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def run(*args):
    r = subprocess.run(prefix + [tool, "check", "Q:", "--reference-driver", *args], capture_output=True)
    # Windows writes CR LF.
    return (r.returncode, r.stdout.decode("utf-8", "replace").replace("\r\n", "\n"),
            r.stderr.decode("utf-8", "replace"))


def lines_of(out):
    """request number -> its verdict line."""
    found = {}
    for line in out.splitlines():
        m = re.match(r"request (\d) \(0x107000[0-9A-F]{2}, ", line)
        if m:
            found[int(m.group(1))] = line
    return found


# The reference driver, as a machine in the field has it (tracking): every
# request the default sends passes, and nothing that loses changes is sent.
status, out, err = run()
name = "default"
check(status == 0, f"{name}: exit {status}\n{out}{err}")
lines = lines_of(out)
check(sorted(lines) == [2, 5, 6, 7], f"{name}: sent requests {sorted(lines)}, not 2, 5, 6, 7\n{out}")
check(all(": pass" in line for line in lines.values()), f"{name}: not all pass\n{out}")
check("request 3 not sent" in lines.get(2, ""), f"{name}: request 2's line does not say request 3 stays unsent")
check(re.search(r"^module cycle: pass .*OpenDrive, GetVolumeLength, GetMonitorBitmapInfo, MonitorRequest7\(1\), "
                r"CloseVolume$", out, re.M) is not None, f"{name}: no passing module cycle\n{out}")
check("GetMonitorBitmap," not in out and "MonitorRequest4" not in out and "MonitorRequest8" not in out,
      f"{name}: the module cycle took or cleared the bitmap\n{out}")

# Request 9, last: the reference driver's contract version and the one
# capability true of it in process; a driver without it (its call failed, or
# its reply spoiled) is version 0, none, and fails no check (it is advice).
QUERY = re.compile(r"^version query \(0x10700024\): (.*)$", re.M)
m = QUERY.search(out)
check(m is not None and m.group(1).startswith(
    "contract version 1, capabilities 0x10 (the missed-writes bit waits for a request 6 that reported it), "
    "driver version 0x"), f"{name}: no version query line naming version 1 and bit 4\n{out}")
for fault in ("fail", "magic", "short", "status=0xC0000010"):
    name = f"--spoil-reply 9:{fault}"
    status, out, err = run("--spoil-reply", f"9:{fault}")
    m = QUERY.search(out)
    check(status == 0, f"{name}: exit {status}, not 0\n{out}{err}")
    check(m is not None and m.group(1).startswith("contract version 0, capabilities none \u2014 "),
          f"{name}: not read as version 0, none\n{out}")

# --all says what it discards before it sends anything.
status, out, err = run("--all")
check(status == 0, f"--all: exit {status}\n{out}{err}")
lines = lines_of(out)
check(sorted(lines) == list(range(1, 9)), f"--all: sent requests {sorted(lines)}")
warning = out.find("--all: requests 1, 3, 4 and 8")
check(0 <= warning < out.find("request 5 ("), f"--all: no warning before the first request\n{out}")
for words in ("drops the changes it held", "clears every recorded change", "ends the", "full copy"):
    check(words in out, f"--all: the warning does not say '{words}'")

# Each fault of the test kit on each request: which replies the module
# refuses. 3 has no reply to spoil but its call; 4 and 8 are examined only
# for the call; 7's byte count is not examined, but all 32 bits of its status
# are; 5 has no status test; 1, 2 and 6 test the low 16 bits.
refused = {
    "fail": {1, 2, 3, 4, 5, 6, 7, 8},
    "magic": {1, 2, 5, 6, 7},
    "short": {1, 2, 5, 6},
    "status=0x10000": {7},
    "status=0xC0000001": {1, 2, 6, 7},
}
for fault, failing in refused.items():
    for request in range(1, 9):
        name = f"--spoil-reply {request}:{fault}"
        status, out, err = run("--all", "--spoil-reply", f"{request}:{fault}")
        line = lines_of(out).get(request, "")
        if request in failing:
            check(status == 1, f"{name}: exit {status}, not 1\n{out}{err}")
            check(": FAIL \u2014 " in line and "the module answers 0x" in line and " VX_E_" in line,
                  f"{name}: request {request} not named as failing with the module's code:\n{out}")
            check("module cycle: FAIL" in out, f"{name}: the module's own cycle did not fail\n{out}")
        else:
            check(status == 0, f"{name}: exit {status}, not 0 (the module accepts this reply)\n{out}{err}")
            check(": pass" in line, f"{name}: request {request} not passed:\n{out}")

# A bitmap of which only the first half can be read: the module's checks of
# request 2's reply pass, the check's own readability check must not. With
# --all the module's copy is not tried (it would end the process); the run
# fails on request 2 alone.
for args in ([], ["--all"]):
    name = " ".join(["--spoil-reply 2:part"] + args)
    status, out, err = run(*args, "--spoil-reply", "2:part")
    line = lines_of(out).get(2, "")
    check(status == 1, f"{name}: exit {status}, not 1\n{out}{err}")
    check(": FAIL \u2014 " in line and "cannot be read in this process" in line,
          f"{name}: request 2 not failed as unreadable:\n{out}")
    check(all(": pass" in l for r, l in lines_of(out).items() if r not in (2, 3)),
          f"{name}: a request other than 2 failed:\n{out}")
    check("module cycle: pass" in out and "GetMonitorBitmap," not in out,
          f"{name}: the module's cycle read the bitmap or failed\n{out}")
status, out, err = run("--spoil-reply", "5:part")
check(status == 2 and "bad value for --spoil-reply" in err, f"5:part: exit {status}\n{err}")

# Without --all, requests 1, 3, 4 and 8 are never sent: their faults cannot show.
for request in (1, 3, 4, 8):
    status, out, err = run("--spoil-reply", f"{request}:fail")
    check(status == 0 and request not in lines_of(out), f"default, {request}:fail: exit {status}\n{out}")

if windows:
    # Under Wine no driver sits behind drive Q: (the kit is not asked for):
    # the first request fails as the module would, with the code hosts met.
    r = subprocess.run(prefix + [tool, "check", "Q:"], capture_output=True)
    out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    check(r.returncode == 1, f"no driver: exit {r.returncode}\n{out}")
    check(": FAIL \u2014 the call failed" in lines_of(out).get(5, ""), f"no driver: request 5 not failed:\n{out}")
    check("OpenDrive: 0x11D6401 VX_E_OPEN_NO_GRANULARITY" in out, f"no driver: the module's answer is not named\n{out}")

if failures:
    sys.exit(f"{len(failures)} failed")
print("every request checked as the module checks it")

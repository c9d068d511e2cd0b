#!/usr/bin/env python3
"""`kestrovan check --semantic` against the reference driver and against a
reference driver that breaks one rule a backup relies on: the good driver
passes every rule, each broken one fails exactly its rule, with words that
say what a backup loses, and the run then exits 1.

usage: check_semantic.py KESTROVAN [PREFIX...]
(PREFIX: a program to run KESTROVAN with, such as the Wine runner)
"""
import os
import re
import subprocess
import sys

tool = os.path.abspath(sys.argv[1])
prefix = [os.path.abspath(p) if os.path.exists(p) else p for p in sys.argv[2:]]
failures = []

RULES = ["two-phase", "snapshot", "written-again", "continued", "quiet-pause", "missed-writes", "epochs"]
# The broken driver, the rule it breaks, and words its FAIL line must hold.
BROKEN = [
    ("clear-at-snapshot", "two-phase", "dies before request 3 loses"),
    ("snapshot-follows-writes", "snapshot", "changed before request 3"),
    ("forget-written-again", "written-again", "cleared by request 3"),
    ("false-continue", "continued", "answered 0x158 (continued), but 128 bits"),
    ("always-missed", "quiet-pause", "every host start would cost a full copy"),
    ("never-missed", "missed-writes", "left bit 3 of the state clear"),
    ("reuse-epoch", "epochs", "again: a host that recorded the first"),
]


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def run(*args):
    r = subprocess.run(prefix + [tool, "check", "Q:", "--reference-driver", "--semantic", *args], capture_output=True)
    return r.returncode, r.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), r.stderr.decode("utf-8", "replace")


def verdicts(out):
    found = {}
    for line in out.splitlines():
        m = re.match(r"rule ([a-z-]+): (pass|FAIL)( \u2014 (.*))?$", line)
        if m:
            check(m.group(1) not in found, f"rule {m.group(1)} has two lines:\n{out}")
            found[m.group(1)] = (m.group(2), m.group(4) or "")
    return found


status, out, err = run()
check(status == 0, f"the reference driver: exit {status}\n{out}{err}")
found = verdicts(out)
check(list(found) == RULES, f"the reference driver: rules {list(found)}, not {RULES}\n{out}")
check(all(v == "pass" for v, _ in found.values()), f"the reference driver: not every rule passes\n{out}")
check(out.find("next backup of this volume must be a full copy") < out.find("rule two-phase"),
      f"no warning before the first rule\n{out}")

for broken, rule, words in BROKEN:
    status, out, err = run("--break-rule", broken)
    found = verdicts(out)
    check(status == 1, f"{broken}: exit {status}, not 1\n{out}{err}")
    verdict, text = found.get(rule, ("missing", ""))
    check(verdict == "FAIL" and words in text, f"{broken}: rule {rule} is {verdict} '{text}', not a FAIL saying "
                                               f"'{words}'\n{out}")
    others = [r for r, (v, _) in found.items() if r != rule and v != "pass"]
    check(not others and len(found) == len(RULES), f"{broken}: other rules not passed: {others}\n{out}")

status, out, err = run("--break-rule", "nothing")
check(status == 2 and "bad value for --break-rule" in err, f"a bad rule name: exit {status}\n{err}")
r = subprocess.run(prefix + [tool, "check", "Q:", "--semantic", "--all"], capture_output=True)
check(r.returncode == 2, f"--semantic with --all: exit {r.returncode}")

if failures:
    sys.exit(f"{len(failures)} failed")
print(f"the reference driver passes every rule; each of {len(BROKEN)} broken drivers fails its own")

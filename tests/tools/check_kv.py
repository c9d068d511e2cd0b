#!/usr/bin/env python3
"""The ./kv command line, where it answers without building: help on every
command, unknown commands named, usage errors exit 2 with nothing on
standard output.

usage: check_kv.py KV
"""
import subprocess
import sys

kv = sys.argv[1]
cases = [
    # arguments, exit status, in standard output (None: empty), in standard error (None: empty)
    ([], 0, "./kv demo --help: its options", None),
    (["help"], 0, "./kv size [--windows|--windows64] BYTES", None),
    (["help"], 0, "./kv demo --windows64 [ARGS...]", None),
    (["--help"], 0, "./kv demo --windows [ARGS...]", None),
    # The whole list, to its last line.
    (["help"], 0, "./kv check [--windows|--windows64] VOLUME [--all | --semantic]", None),
    (["help"], 0, "./kv mutate [FILTER]", None),
    (["test", "--help"], 0, "./kv test ", None),
    (["build", "-h"], 0, "./kv build ", None),
    (["bogus"], 2, None, "kv: unknown command 'bogus'"),
    (["test", "extra"], 2, None, "kv: test takes no arguments"),
    (["deps", "bogus"], 2, None, "kv: deps: unknown build 'bogus'"),
    (["build", "bogus"], 2, None, "unknown build 'bogus'"),
]
failures = 0
for args, status, out, err in cases:
    run = subprocess.run([kv, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    problems = []
    if run.returncode != status:
        problems.append(f"exit {run.returncode}, not {status}")
    if (out is None and run.stdout) or (out is not None and out not in run.stdout):
        problems.append(f"standard output {run.stdout!r}")
    if (err is None and run.stderr) or (err is not None and err not in run.stderr):
        problems.append(f"standard error {run.stderr!r}")
    if problems:
        failures += 1
        print(f"FAILED: ./kv {' '.join(args)}: " + "; ".join(problems))
if failures:
    sys.exit(1)
print(f"all {len(cases)} cases passed")

#!/usr/bin/env python3
"""Names of the symbols a merged test-kit object keeps global.

usage: keep_symbols.py OBJDUMP OBJECT PREFIX OUT

The C API (names starting with PREFIX) stays global, and so does every symbol
defined in a COMDAT section: the linker folds those with a host's own copies,
and a localized COMDAT symbol leaves its references unresolved. Everything else the kit carries (its
C++ code and the C++ runtime it needs) becomes local, so that it cannot clash
with a C++ host's own runtime.
"""
import re
import subprocess
import sys


def main():
    objdump, obj, prefix, out = sys.argv[1:5]
    headers = subprocess.run([objdump, "-h", obj], check=True, capture_output=True, text=True).stdout
    comdat = set()  # COFF section numbers, from 1
    current = None
    for line in headers.splitlines():
        m = re.match(r"\s*(\d+)\s+\S+\s+[0-9a-fA-F]{8}", line)
        if m:
            current = int(m.group(1)) + 1
        elif current is not None and "(COMDAT " in line:
            comdat.add(current)
    table = subprocess.run([objdump, "-t", obj], check=True, capture_output=True, text=True).stdout
    keep = set()
    for line in table.splitlines():
        m = re.match(r"\[\s*\d+\]\(sec\s+(-?\d+)\)\(fl 0x..\)\(ty\s+[0-9a-f]+\)\(scl\s+(\d+)\) \(nx \d\) 0x[0-9a-f]+ (\S+)", line)
        if not m or m.group(2) != "2":
            continue
        sec, name = int(m.group(1)), m.group(3)
        if sec <= 0:
            continue  # undefined or absolute
        if name.lstrip("_").startswith(prefix) or sec in comdat:
            keep.add(name)
    if not any(n.lstrip("_").startswith(prefix) for n in keep):
        sys.exit(f"keep_symbols.py: no symbol starting with {prefix} in {obj}")
    with open(out, "w") as f:
        f.write("".join(n + "\n" for n in sorted(keep)))


if __name__ == "__main__":
    main()

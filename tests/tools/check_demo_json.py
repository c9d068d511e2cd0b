#!/usr/bin/env python3
"""Runs `kestrovan demo --json` and checks the document against the writes it
lists, computed here independently of the tool and the driver.

usage: check_demo_json.py WORK_DIR KESTROVAN [PREFIX...]
(PREFIX: a program to run KESTROVAN with, such as the Wine runner)
"""
import json
import os
import subprocess
import sys

work, tool, prefix = sys.argv[1], sys.argv[2], sys.argv[3:]
os.makedirs(work, exist_ok=True)
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def demo(name, *args):
    path = os.path.join(work, name)
    if os.path.exists(path):
        os.remove(path)
    run = subprocess.run(prefix + [tool, "demo", "--json", path, *args], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"demo {' '.join(args)} exited {run.returncode}:\n{run.stdout}\n{run.stderr}")
    with open(path, "rb") as f:
        raw = f.read()
    return raw, json.loads(raw)


def granularity_for(sectors):
    """The smallest power of two whose bitmap stays below 512 KiB."""
    g = 1
    while g <= 8192:
        if (-(-sectors // g) + 7) // 8 < 0x80000:
            return g
        g *= 2
    return 0


def expected_extents(writes, block, volume):
    blocks = set()
    for w in writes:
        blocks.update(range(w["offset"] // block, (w["offset"] + w["length"] - 1) // block + 1))
    extents, run = [], None
    for b in sorted(blocks):
        if run and b == run[0] + run[1]:
            run[1] += 1
        else:
            run = [b, 1]
            extents.append(run)
    return blocks, [{"firstBlock": f, "blocks": n, "offset": f * block,
                     "length": min((f + n) * block, volume) - f * block} for f, n in extents]


def check_document(doc, volume, sector):
    check(set(doc) == {"volume", "seed", "tag", "granularity", "blocks", "bitmapBytes", "bitmapFileBytes", "rounds"},
          f"top-level keys {sorted(doc)}")
    check(doc["volume"] == {"drive": "Q:", "bytes": volume, "sectorBytes": sector}, f"volume {doc['volume']}")
    g = doc["granularity"]["sectors"]
    block = doc["granularity"]["blockBytes"]
    check(g == granularity_for(volume // 512), f"granularity {g} for {volume} bytes")
    check(block == g * 512, "block bytes")
    check(doc["blocks"] == -(-volume // block), "block count")
    check(doc["bitmapBytes"] == (doc["blocks"] + 7) // 8, "bitmap bytes")
    check(doc["bitmapFileBytes"] > doc["bitmapBytes"], "the bitmap file holds the bitmap")
    check([r["round"] for r in doc["rounds"]] == [1, 2], "two rounds")
    seen = []
    for r in doc["rounds"]:
        name = f"round {r['round']}"
        check(set(r) == {"round", "changedBlocks", "changedBytes", "verified", "extents", "writes"}, f"{name} keys")
        check(r["verified"] is True, f"{name} verified")
        for key in ("extents", "writes"):
            check(all(isinstance(v, int) and v >= 0 for item in r[key] for k, v in item.items() if k != "kind"),
                  f"{name} {key}: non-negative integers")
        blocks, want = expected_extents(r["writes"], block, volume)
        check(r["extents"] == want, f"{name}: extents are exactly the written blocks")
        check(r["changedBlocks"] == len(blocks), f"{name} changed blocks")
        check(r["changedBytes"] == sum(e["length"] for e in want), f"{name} changed bytes")
        seen.append(blocks)
    # Round 2 reports its own writes only: what round 1 alone wrote is gone.
    reported_again = {b for e in doc["rounds"][1]["extents"] for b in range(e["firstBlock"], e["firstBlock"] + e["blocks"])}
    only_first = seen[0] - seen[1]
    check(len(only_first) > 1000, "round 1 wrote blocks that round 2 does not")
    check(not (only_first & reported_again), "round 2 reports none of round 1's blocks")
    return doc


# 3 GiB and one sector: 2 sectors a block, so the volume's last block is cut
# short, and the tail write lands in it.
odd = 3 * 2**30 + 512
raw_a, a = demo("a.json", "--size", str(odd), "--seed", "5")
check_document(a, odd, 512)
last = a["rounds"][0]["extents"][-1]
check(last["offset"] + last["length"] == odd and last["length"] == 512, f"the last extent ends at the volume's end: {last}")

raw_b, _ = demo("b.json", "--size", str(odd), "--seed", "5")
check(raw_a == raw_b, "the same seed gives the same document")
_, c = demo("c.json", "--size", str(odd), "--seed", "6")
check(c["rounds"][0]["extents"] != a["rounds"][0]["extents"], "another seed gives other extents")

_, d = demo("d.json", "--size", "64G", "--sector-size", "4096")
check_document(d, 64 * 2**30, 4096)

if failures:
    print(f"{len(failures)} checks failed")
    sys.exit(1)
print("all checks passed")

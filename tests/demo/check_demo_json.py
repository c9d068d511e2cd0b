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

from demo_json import without_timings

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


STEPS_TWO_ROUNDS = ["start", "round 1 handed back", "pause", "the maintenance writes", "resume",
                    "round 2 handed back", "writes after the last backup", "clear", "end of epoch", "new tag"]


def check_cycle(doc, rounds):
    """The info record at every step, as the reference driver must answer."""
    steps = doc["steps"]
    names = [s["step"] for s in steps]
    want = STEPS_TWO_ROUNDS[:2] + (STEPS_TWO_ROUNDS[2:6] if rounds >= 2 else []) + \
        [f"round {n} handed back" for n in range(3, rounds + 1)] + STEPS_TWO_ROUNDS[6:]
    check(names == want, f"steps {names}")
    info = {s["step"]: s["info"] for s in steps}
    tag, epoch = doc["tag"], info["start"]["epoch"]
    for s in steps:
        i, name = s["info"], s["step"]
        if name in ("end of epoch", "new tag"):
            continue
        check(i["tag"] == tag and i["epoch"] == epoch, f"{name}: same tag and epoch")
        check(i["state"] & 3 == (1 if name in ("pause", "the maintenance writes") else 3), f"{name}: state {i['state']}")
        check(i["volumeUnits"] == doc["volume"]["bytes"] // 512, f"{name}: the driver counts 512-byte units")
        if name != "writes after the last backup":
            check(i["bitsSet"] == 0, f"{name}: no bits set")
    last = doc["rounds"][-1]
    check(info["writes after the last backup"]["bitsSet"] == last["changedBlocks"], "the last writes, again")
    end = info["end of epoch"]
    check(end["tag"] == "0x0" and end["state"] == 0 and end["epoch"] == 0, f"end of epoch {end}")
    new = info["new tag"]
    check(new["tag"] == doc["nextTag"] != tag and new["epoch"] > epoch and new["state"] & 3 == 3 and new["bitsSet"] == 0,
          f"new tag {new}")
    pause = doc["pause"]
    if rounds < 2:
        check(pause is None, "no pause without a round 2")
        return
    check(pause["tracked"] is False and pause["bitsSetBefore"] == pause["bitsSetAfter"] == 0, f"pause {pause}")
    block = doc["granularity"]["blockBytes"]
    paused, _ = expected_extents(pause["writes"], block, doc["volume"]["bytes"])
    second, _ = expected_extents(doc["rounds"][1]["writes"], block, doc["volume"]["bytes"])
    check(pause["blocks"] == len(paused), "pause blocks")
    check(pause["unreportedBlocks"] == len(paused - second), "blocks written only while paused go unreported")
    check(pause["unreportedBlocks"] > 0 or not pause["writes"], "the pause writes blocks that round 2 does not")


def check_document(doc, volume, sector, rounds=2):
    check(set(doc) == {"volume", "seed", "workload", "tag", "nextTag", "granularity", "blocks", "bitmapBytes",
                       "bitmapFileBytes", "timings", "steps", "pause", "rounds"},
          f"top-level keys {sorted(doc)}")
    check(doc["volume"] == {"drive": "Q:", "bytes": volume, "sectorBytes": sector}, f"volume {doc['volume']}")
    g = doc["granularity"]["sectors"]
    block = doc["granularity"]["blockBytes"]
    check(g == granularity_for(volume // 512), f"granularity {g} for {volume} bytes")
    check(block == g * 512, "block bytes")
    check(doc["blocks"] == -(-volume // block), "block count")
    check(doc["bitmapBytes"] == (doc["blocks"] + 7) // 8, "bitmap bytes")
    check(doc["bitmapFileBytes"] > doc["bitmapBytes"], "the bitmap file holds the bitmap")
    check([r["round"] for r in doc["rounds"]] == list(range(1, rounds + 1)), f"{rounds} rounds")
    seen = []
    for r in doc["rounds"]:
        name = f"round {r['round']}"
        check(set(r) == {"round", "changedBlocks", "changedBytes", "verified", "timings", "extents", "writes"},
              f"{name} keys")
        check(all(isinstance(v, float) and v >= 0 for v in r["timings"].values()), f"{name} timings")
        check(r["verified"] is True, f"{name} verified")
        for key in ("extents", "writes"):
            check(all(isinstance(v, int) and v >= 0 for item in r[key] for k, v in item.items() if k != "kind"),
                  f"{name} {key}: non-negative integers")
        blocks, want = expected_extents(r["writes"], block, volume)
        check(r["extents"] == want, f"{name}: extents are exactly the written blocks")
        check(r["changedBlocks"] == len(blocks), f"{name} changed blocks")
        check(r["changedBytes"] == sum(e["length"] for e in want), f"{name} changed bytes")
        seen.append(blocks)
    check_cycle(doc, rounds)
    # Every later round reports its own writes only: what the round before
    # alone wrote is gone.
    for before, after in zip(doc["rounds"], doc["rounds"][1:]):
        reported = {b for e in after["extents"] for b in range(e["firstBlock"], e["firstBlock"] + e["blocks"])}
        only_before = seen[before["round"] - 1] - seen[after["round"] - 1]
        check(len(only_before) > 0, f"round {before['round']} wrote blocks that round {after['round']} does not")
        check(not (only_before & reported), f"round {after['round']} reports none of round {before['round']}'s own")
    return doc


# 3 GiB and one sector: 2 sectors a block, so the volume's last block is cut
# short, and the tail write lands in it.
odd = 3 * 2**30 + 512
_, a = demo("a.json", "--size", str(odd), "--seed", "5")
check_document(a, odd, 512)
last = a["rounds"][0]["extents"][-1]
check(last["offset"] + last["length"] == odd and last["length"] == 512, f"the last extent ends at the volume's end: {last}")

_, b = demo("b.json", "--size", str(odd), "--seed", "5")
check(without_timings(a) == without_timings(b), "the same seed gives the same document, timings aside")
_, c = demo("c.json", "--size", str(odd), "--seed", "6")
check(c["rounds"][0]["extents"] != a["rounds"][0]["extents"], "another seed gives other extents")

_, d = demo("d.json", "--size", "64G", "--sector-size", "4096")
check_document(d, 64 * 2**30, 4096)

_, e = demo("e.json", "--size", "8G", "--rounds", "4", "--workload", "sequential", "--seed", "2")
check_document(e, 8 * 2**30, 512, rounds=4)
check(e["workload"] == "sequential", "workload named")

_, f = demo("f.json", "--size", "2G", "--rounds", "1", "--workload", "hot")
check_document(f, 2 * 2**30, 512, rounds=1)

# Writes from a file, on a volume whose blocks are 4 sectors (8 GiB and more
# get granularity 4 at 16 GiB): a pause write that round 2 partly rewrites.
writes = os.path.join(work, "writes.txt")
with open(writes, "w") as out:
    out.write("1 0 4K\n1 0x100000 1M\npause 32M 1M\n2 32M 4K\n3 1G 2K\n")
_, g = demo("g.json", "--size", "16G", "--writes", writes)
check_document(g, 16 * 2**30, 512, rounds=3)
check(g["workload"] == "file" and [len(r["writes"]) for r in g["rounds"]] == [2, 1, 1], "the file's writes")

if failures:
    print(f"{len(failures)} checks failed")
    sys.exit(1)
print("all checks passed")

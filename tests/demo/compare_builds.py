#!/usr/bin/env python3
"""Runs the demo of both builds with the same options and compares them: the
JSON documents (timings aside) and the pictures' pixels must be equal; the
Windows build runs kestrovan.exe against the real Kestrovan.dll under Wine.

usage: compare_builds.py WORK_DIR NATIVE_KESTROVAN WINDOWS_KESTROVAN [PREFIX...]
(PREFIX: a program to run the Windows one with, such as the Wine runner.)
Exits 77 (skipped) when the native build's tool is not there.
"""
import json
import os
import struct
import subprocess
import sys

from demo_json import without_timings
import zlib

work, native, windows, prefix = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
if not os.path.exists(native):
    print(f"no native build's tool at {native}: build it (./kv build native) to compare")
    sys.exit(77)
os.makedirs(work, exist_ok=True)
failures = []


def png_pixels(data):
    """(width, height, RGB rows) of an 8-bit RGB or RGBA PNG without interlace."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError(f"unexpected PNG format {header}")
    bpp = 3 if colour == 2 else 4
    raw, stride, rows, previous = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = previous[x]
            c = previous[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line) if bpp == 3 else bytes(v for i, v in enumerate(line) if i % 4 != 3))
        previous = line
    return width, height, rows


def run(command, name, args):
    json_path, png_path = os.path.join(work, name + ".json"), os.path.join(work, name + ".png")
    for path in (json_path, png_path):
        if os.path.exists(path):
            os.remove(path)
    done = subprocess.run(command + ["demo", "--quiet", "--json", json_path, "--png", png_path, *args],
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{name} {' '.join(args)} exited {done.returncode}:\n{done.stdout}\n{done.stderr}")
    with open(json_path) as f, open(png_path, "rb") as g:
        return json.load(f), g.read()


writes = os.path.join(work, "writes.txt")
with open(writes, "w") as out:
    out.write("1 0 4K\n1 1M 3M\npause 16M 1M\n2 16M 8K\n")
cases = [
    ["--size", "1G"],
    ["--size", str(3 * 2**30 + 4096), "--sector-size", "4096", "--seed", "9", "--rounds", "3"],
    ["--size", "64G", "--workload", "scattered", "--rounds", "1"],
    ["--size", "256M", "--writes", writes],
]
for i, args in enumerate(cases):
    doc_n, png_n = run([native], f"native{i}", args)
    doc_w, png_w = run(prefix + [windows], f"windows{i}", args)
    what = " ".join(args)
    if without_timings(doc_n) != without_timings(doc_w):
        failures.append(f"{what}: the JSON documents differ")
    if doc_n["rounds"] and not all(r["verified"] for r in doc_n["rounds"]):
        failures.append(f"{what}: not verified")
    try:
        if png_pixels(png_n) != png_pixels(png_w):
            failures.append(f"{what}: the pictures' pixels differ")
    except ValueError as e:
        failures.append(f"{what}: {e}")
    print(f"{what}: {len(doc_n['rounds'])} rounds, {len(doc_n['steps'])} steps compared")

for f in failures:
    print("FAILED:", f)
if failures:
    sys.exit(1)
print("both builds agree")

#!/usr/bin/env python3
"""`kestrovan restore REPO --at N --serve` read and written by NBD clients
nobody here wrote (nbdcopy, qemu-io): the export is the backup's image byte
for byte, a client's writes read back but land in a throw-away overlay (the
repository's files never change, and a new server serves the backup as it
was), and a damaged backup is never served.

usage: backup_serve_test.py WORK_DIR KESTROVAN
"""
import hashlib
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine_nbd import Tool, qemu_io  # noqa: E402

WORK = os.path.abspath(sys.argv.pop(1))
TOOL = Tool(sys.argv.pop(1))
MiB = 1 << 20


def snapshot(folder):
    """Every file's name and SHA-256."""
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


def copy(server, to):
    subprocess.run(["nbdcopy", server.uri, to], check=True)
    return read(to)


class ServedBackup(unittest.TestCase):
    def setUp(self):
        # Short: a Unix socket's path holds about 100 bytes.
        self.case = os.path.join(WORK, self.id().split(".")[-1].split("_")[2])
        shutil.rmtree(self.case, ignore_errors=True)
        os.makedirs(self.case)
        self.machine = TOOL.init(os.path.join(self.case, "m"), "32M")
        self.repo = os.path.join(self.case, "repo")
        for seed in (1, 2, 3):
            TOOL.run("machine", "write", self.machine, "--seed", seed)
            TOOL.run("backup", self.machine, "--to", self.repo, "--quiet")
        self.expected = os.path.join(self.case, "at2.img")
        TOOL.run("restore", self.repo, "--at", 2, "--to", self.expected, "--quiet")

    def test_the_backup_byte_for_byte_and_writes_thrown_away(self):
        before = snapshot(self.repo)
        socket = os.path.join(self.case, "b.sock")
        server = TOOL.serve_backup(self.repo, socket, at=2)
        try:
            self.assertEqual(copy(server, os.path.join(self.case, "served.img")), read(self.expected))
            qemu_io(f"nbd:unix:{socket}", ["write -P 0xab 1M 64k", "write -z 5M 128k", "write -P 0xcd 7777 100"])
            written = copy(server, os.path.join(self.case, "written.img"))
            want = bytearray(read(self.expected))
            want[MiB:MiB + 65536] = b"\xab" * 65536
            want[5 * MiB:5 * MiB + 131072] = bytes(131072)
            want[7777:7877] = b"\xcd" * 100
            self.assertTrue(written == bytes(want), "the writes read back, over the backup's bytes")
        finally:
            self.assertEqual(server.stop(), 0)
        self.assertEqual(snapshot(self.repo), before, "the repository is only read")
        self.assertFalse(os.path.exists(socket))
        again = TOOL.serve_backup(self.repo, socket, at=2)
        try:
            self.assertEqual(copy(again, os.path.join(self.case, "again.img")), read(self.expected))
        finally:
            again.stop()

    def test_a_damaged_backup_is_not_served(self):
        data = os.path.join(self.repo, "backup-000002.data")
        spoiled = bytearray(read(data))
        spoiled[len(spoiled) // 2] ^= 0x20
        with open(data, "wb") as f:
            f.write(spoiled)
        socket = os.path.join(self.case, "d.sock")
        p = subprocess.run([TOOL.path, "restore", self.repo, "--at", "2", "--serve", "--socket", socket],
                           capture_output=True, text=True, timeout=60)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("does not match its checksum", p.stdout + p.stderr)
        self.assertFalse(os.path.exists(socket))
        for bad in (["--serve", "--to", "x.img"], ["--socket", socket], ["--serve", "--at", "9"]):
            self.assertEqual(TOOL.run("restore", self.repo, *bad, check=False).returncode, 2, bad)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""`kestrovan machine serve` driven by NBD clients nobody here wrote (qemu-io,
nbdcopy, nbdinfo): every write, zero and trim is marked as `machine write`
marks it, backups of a served machine restore byte for byte, several
connections at once, signals, and a server killed mid-write.

usage: serve_test.py WORK_DIR KESTROVAN
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine_nbd import Tool, blocks_of, live_bitmap, qemu_io, set_bits  # noqa: E402

WORK = os.path.abspath(sys.argv.pop(1))
TOOL = Tool(sys.argv.pop(1))
MiB = 1 << 20


def fresh(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def tracked_machine(case, size="64M"):
    """A machine whose driver tracks (its first backup started the epoch)."""
    folder = TOOL.init(os.path.join(case, "m"), size)
    TOOL.run("backup", folder, "--to", os.path.join(case, "repo"), "--quiet")
    return folder


def image(folder):
    return os.path.join(folder, "volume.img")


def read_image(folder, offset, length):
    with open(image(folder), "rb") as f:
        f.seek(offset)
        return f.read(length)


def restore_matches(case, folder):
    """A backup now, its restore compared with the image by qemu-img."""
    repo = os.path.join(case, "repo")
    TOOL.run("backup", folder, "--to", repo, "--quiet")
    restored = os.path.join(case, "restored.img")
    TOOL.run("restore", repo, "--to", restored, "--force", "--quiet")
    p = subprocess.run(["qemu-img", "compare", "-q", "-f", "raw", "-F", "raw", restored, image(folder)])
    os.remove(restored)
    return p.returncode == 0


class Errors(unittest.TestCase):
    def test_refusals_exit_2_with_the_reason(self):
        case = fresh("errors")
        folder = TOOL.init(os.path.join(case, "m"), "4M")
        no_nbdkit = dict(os.environ, PATH=os.path.join(case, "empty"))
        no_plugin = dict(os.environ, KESTROVAN_NBD_PLUGIN=os.path.join(case, "none.so"))
        cases = [
            (["machine", "serve", os.path.join(case, "nothing")], None, "no machine there"),
            (["machine", "serve", folder, "--socket", "s", "--port", "10809"], None, "exclude each other"),
            (["machine", "serve", folder, "--port", "70000"], None, "bad value for --port"),
            (["machine", "serve", folder, "--socket", "/" + "x" * 120], None, "too long"),
            (["machine", "serve", folder, "--socket", image(folder)], None, "is not a socket"),
            (["machine", "serve", folder], no_nbdkit, "nbdkit is not installed"),
            (["machine", "serve", folder], no_plugin, "is not readable"),
        ]
        for args, env, reason in cases:
            with self.subTest(reason):
                p = TOOL.run(*args, check=False, env=env)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(reason, p.stderr)
        with TOOL.serve(folder) as server:
            p = TOOL.run("machine", "serve", folder, "--socket", os.path.join(case, "other.sock"), check=False)
            self.assertEqual(p.returncode, 2, p.stderr)
            self.assertIn("already served", p.stderr)
            self.assertIn(str(server.proc.pid), p.stderr)
            self.assertEqual(server.proc.poll(), None, "the first server keeps running")


class Marking(unittest.TestCase):
    def test_same_writes_same_bitmap_as_machine_write(self):
        case = fresh("same")
        a = tracked_machine(os.path.join(case, "a"))
        b = tracked_machine(os.path.join(case, "b"))
        rng = random.Random(7)
        writes = [(rng.randrange(0, 64 * MiB // 512 - 8192) * 512, rng.choice([512, 4096, 65536, 3 * MiB + 512]))
                  for _ in range(60)]
        with TOOL.serve(a) as server:
            qemu_io(server.qemu, [f"write -P {i % 250 + 1} {o} {n}" for i, (o, n) in enumerate(writes)])
            self.assertEqual(server.stop(), 0)
        listing = os.path.join(case, "writes.txt")
        with open(listing, "w") as f:
            f.writelines(f"1 {o} {n}\n" for o, n in writes)
        TOOL.run("machine", "write", b, "--writes", listing)
        (ga, bits_a), (gb, bits_b) = live_bitmap(a), live_bitmap(b)
        self.assertEqual(ga, gb)
        self.assertEqual(set_bits(bits_a), blocks_of(writes, ga))
        self.assertEqual(bits_a, bits_b)
        # The bytes too: the last write of each pattern is in the image.
        o, n = writes[-1]
        self.assertEqual(read_image(a, o, n), bytes([len(writes) % 250]) * n)
        print(f"same bitmap both ways: {len(writes)} writes, {len(set_bits(bits_a))} blocks")

    def test_unaligned_zero_and_trim_are_marked_and_read_as_zeros(self):
        case = fresh("zero")
        folder = tracked_machine(case)
        before = os.stat(image(folder)).st_blocks
        with TOOL.serve(folder) as server:
            qemu_io(server.qemu, ["write -P 0x5a 0 8M"])
            allocated = os.stat(image(folder)).st_blocks
            TOOL.run("backup", folder, "--to", os.path.join(case, "repo"), "--quiet")  # clears the bitmap
            changes = [("write -P 0x11 {o} {n}", 1000, 3000), ("write -z {o} {n}", 3 * MiB + 100, MiB),
                       ("discard {o} {n}", 5 * MiB, 2 * MiB), ("write -z -u {o} {n}", 7 * MiB + 7, 4096)]
            qemu_io(server.qemu, [c.format(o=o, n=n) for c, o, n in changes] + ["flush"])
            g, bits = live_bitmap(folder)
            self.assertEqual(set_bits(bits), blocks_of([(o, n) for _, o, n in changes], g))
            self.assertEqual(read_image(folder, 1000, 3000), b"\x11" * 3000)
            for _, o, n in changes[1:]:
                self.assertEqual(read_image(folder, o, n), bytes(n), f"zeros at {o}")
                self.assertEqual(read_image(folder, o - 1, 1), b"\x5a", f"the byte before {o} kept")
                self.assertEqual(read_image(folder, o + n, 1), b"\x5a", f"the byte after {o} kept")
            # Holes, not written zeros: a trimmed volume costs no scratch.
            self.assertLess(os.stat(image(folder)).st_blocks, allocated - (2 * MiB // 512))
            self.assertTrue(restore_matches(case, folder))
        self.assertLess(before, allocated)

    def test_writes_zeros_and_trims_keep_a_snapshots_old_bytes(self):
        case = fresh("snapshot")
        folder = tracked_machine(case)
        with TOOL.serve(folder) as server:
            qemu_io(server.qemu, ["write -P 0x5a 0 8M", "flush"])
            made = TOOL.run("machine", "snapshot", folder, "create").stdout
            snapshot = made.split()[1]  # "snapshot N of ..."
            with open(image(folder), "rb") as f:
                before = f.read()
            qemu_io(server.qemu, ["write -P 0x11 1000 3000", "write -z 3M 1M", "discard 5M 2M", "write -P 7 60M 4096",
                                  "flush"])
            # The snapshot's view from its files (docs/machine.md): a kept
            # block from the slot's file, any other from the image.
            with open(os.path.join(folder, "snapshots", snapshot, "saved.map"), "rb") as f:
                kept = f.read()
            with open(os.path.join(folder, "snapshots", "slot-0.img"), "rb") as f:
                slot = f.read()
            with open(image(folder), "rb") as f:
                now = f.read()
            block = 4096
            view = b"".join((slot if kept[b // 8] >> (b % 8) & 1 else now)[b * block:(b + 1) * block]
                            for b in range(len(now) // block))
            self.assertNotEqual(now, before)
            differs = next((i for i in range(0, len(view), block) if view[i:i + block] != before[i:i + block]), None)
            self.assertIsNone(differs, "the snapshot differs from the image at its instant")
            print(f"snapshot under the server: {sum(bin(x).count('1') for x in kept)} blocks kept")
            self.assertEqual(server.stop(), 0)

    def test_capabilities_advertised(self):
        case = fresh("caps")
        folder = TOOL.init(os.path.join(case, "m"), "4M")
        with TOOL.serve(folder) as server:
            info = subprocess.run(["nbdinfo", server.uri], capture_output=True, text=True, check=True).stdout
        for line in ["can_flush: true", "can_fua: true", "can_trim: true", "can_zero: true", "can_multi_conn: true",
                     "is_read_only: false", "export-size: 4194304"]:
            self.assertIn(line, info)


class Clients(unittest.TestCase):
    def test_nbdcopy_in_and_out_and_backup_restore(self):
        case = fresh("nbdcopy")
        folder = tracked_machine(case)
        source = os.path.join(case, "source.img")
        with open(source, "wb") as f:
            f.write(random.Random(3).randbytes(64 * MiB))
        with TOOL.serve(folder) as server:
            subprocess.run(["nbdcopy", "--connections=4", "--requests=16", source, server.uri], check=True)
            copy = os.path.join(case, "copy.img")
            subprocess.run(["nbdcopy", server.uri, copy], check=True)
            self.assertEqual(subprocess.run(["cmp", "-s", copy, source]).returncode, 0)
            g, bits = live_bitmap(folder)
            self.assertEqual(set_bits(bits), blocks_of([(0, 64 * MiB)], g))
            self.assertTrue(restore_matches(case, folder))
        self.assertEqual(subprocess.run(["cmp", "-s", image(folder), source]).returncode, 0)

    def test_connections_at_once(self):
        case = fresh("parallel")
        folder = tracked_machine(case)
        rng = random.Random(11)
        per = {k: [(k * 16 * MiB + rng.randrange(0, 16 * MiB // 512 - 128) * 512 + rng.randrange(512),
                    rng.randrange(1, 65536)) for _ in range(150)] for k in range(4)}
        with TOOL.serve(folder) as server:
            clients = [subprocess.Popen(["qemu-io", "-f", "raw"] +
                                        [a for o, n in w for a in ("-c", f"write -P {k + 1} {o} {n}")] +
                                        [server.qemu], stdout=subprocess.DEVNULL)
                       for k, w in per.items()]
            self.assertEqual([c.wait() for c in clients], [0] * 4)
        g, bits = live_bitmap(folder)
        everything = [w for ws in per.values() for w in ws]
        self.assertEqual(set_bits(bits), blocks_of(everything, g))
        for k, ws in per.items():
            o, n = ws[-1]
            self.assertEqual(read_image(folder, o, n), bytes([k + 1]) * n)
        self.assertTrue(restore_matches(case, folder))


class Stopping(unittest.TestCase):
    def test_sigint_and_sigterm_stop_cleanly(self):
        case = fresh("signals")
        folder = TOOL.init(os.path.join(case, "m"), "4M")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                server = TOOL.serve(folder, "--socket", os.path.join(case, "s.sock"))
                qemu_io(server.qemu, ["write -P 3 0 4k"])
                self.assertEqual(server.stop(sig), 0, server.output())
                self.assertFalse(os.path.exists(server.socket), "socket left behind")
                self.assertFalse(os.path.exists(server.pidfile), "pid file left behind")

    def test_port(self):
        case = fresh("port")
        folder = tracked_machine(case, "4M")
        port = 20000 + os.getpid() % 20000
        with TOOL.serve(folder, "--port", port):
            qemu_io(f"nbd://127.0.0.1:{port}", ["write -P 9 512 512"])
        self.assertEqual(set_bits(live_bitmap(folder)[1]), blocks_of([(512, 512)], live_bitmap(folder)[0]))

    def test_sigkill_mid_write_loses_no_acknowledged_write(self):
        case = fresh("sigkill")
        folder = tracked_machine(case)
        writes = [(i * 2 * MiB % (62 * MiB), MiB + 512 * i) for i in range(400)]
        server = TOOL.serve(folder)
        client = subprocess.Popen(["stdbuf", "-oL", "qemu-io", "-f", "raw"] +
                                  [a for i, (o, n) in enumerate(writes) for a in ("-c", f"write -P {i % 200 + 1} {o} {n}")]
                                  + [server.qemu], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        acked = 0
        for line in client.stdout:
            if line.startswith("wrote "):
                acked += 1
                if acked == 25:
                    os.kill(server.proc.pid, signal.SIGKILL)
                    break
        client.stdout.read()
        client.wait()
        self.assertEqual(server.stop(), -signal.SIGKILL)
        # Every acknowledged write is in the image and marked; the state is whole.
        g, bits = live_bitmap(folder)
        self.assertLessEqual(blocks_of(writes[:acked], g), set_bits(bits))
        for i, (o, n) in enumerate(writes[:acked]):
            later = [j for j in range(i + 1, len(writes)) if writes[j][0] == o]
            if not later or later[0] >= acked:
                self.assertEqual(read_image(folder, o, n), bytes([i % 200 + 1]) * n, f"write {i}")
        status = TOOL.run("machine", "status", folder).stdout
        self.assertIn("tracking      on", status)
        self.assertTrue(restore_matches(case, folder))
        # The lock died with it: serving again works, its socket replaced.
        with TOOL.serve(folder) as again:
            qemu_io(again.qemu, ["read 0 4k"])
        print(f"killed after {acked} acknowledged writes: all in the image and marked")


if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    unittest.main(verbosity=2)

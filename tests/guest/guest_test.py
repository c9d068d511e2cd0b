#!/usr/bin/env python3
"""A Linux guest on a served machine: QEMU boots Debian's kernel with our
initramfs; its disk is `kestrovan machine serve`'s export. The guest makes a
file system, copies a real tree in and keeps writing (fsync'd markers on the
console), deletes and trims, and is killed with SIGKILL mid-write, while the
host takes backups. Checked with tools nobody here wrote: the last backup
(taken once the guest is dead) restores byte for byte (`qemu-img compare`);
earlier ones, taken while the guest wrote, are images of no instant and are
only restored; the last backup, served over NBD without a restore, boots
the guest once (ext4) and shows its files; the restored file system is mounted by a second boot of the
guest (its kernel replays the journal), its files checked against the
guest's own listing and markers, and checked by e2fsck -fn / xfs_repair -n in
the guest and on the host. The same run with the planted plugin (every 200th
write unmarked) must fail the byte comparison.

usage: guest_test.py WORK CACHE KESTROVAN PLANTED_PLUGIN
"""
import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "nbd"))
import build_guest  # noqa: E402
from machine_nbd import Tool  # noqa: E402

WORK, CACHE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
TOOL = Tool(sys.argv[3])
PLANTED = os.path.abspath(sys.argv[4])
INIT = os.path.join(HERE, "guest_init.sh")
# xfsprogs makes no file system under 300 MiB.
SIZES = {"ext4": "256M", "xfs": "320M"}
MARKS_BEFORE_TRIM = 40
# A backup reads through clear gaps of up to 64 KiB between changed blocks,
# so an unmarked small write amid marked ones is copied all the same: the
# planted fault shows in the long file the guest writes after the last live
# backup (512 direct writes of 128 KiB).
STREAM_MIB = 64
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAILED: ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


class Guest:
    """qemu-system-x86_64 with the console on a pipe, read line by line."""

    def __init__(self, name, accel, append, disk, log):
        self.lines, self.cond = [], threading.Condition()
        self.log = open(log, "w")
        args = ["qemu-system-x86_64", "-accel", accel, "-m", "512", "-smp", "2", "-nodefaults", "-display", "none",
                "-serial", "stdio", "-no-reboot", "-kernel", KERNEL, "-initrd", INITRAMFS,
                "-append", "console=ttyS0 panic=-1 quiet " + append]
        if disk:
            args += ["-drive", disk + ",format=raw,if=virtio,discard=unmap"]
        self.name = name
        self.started = time.monotonic()
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n")
            self.log.write(f"{time.monotonic() - self.started:8.3f} {line}\n")
            self.log.flush()
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # the console closed
            self.cond.notify_all()

    def kv(self, word):
        return [line.split()[1:] for line in self.lines if line and line.startswith("KV-" + word + " ")
                or line == "KV-" + word]

    def wait(self, word, timeout, count=1):
        """Until `count` lines KV-WORD are seen; their fields. Fails with the console on time-out or death."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.kv(word)) < count:
                if self.kv("FAIL"):
                    break
                if (self.lines and self.lines[-1] is None) or time.monotonic() > deadline:
                    break
                self.cond.wait(0.2)
            found = self.kv(word)
        if len(found) < count:
            with open(self.log.name) as f:
                console = f.read()
            raise RuntimeError(f"{self.name}: no KV-{word} (x{count}) in {timeout}s; console:\n{console[-6000:]}")
        return found

    def tell(self, line):
        """A line on the guest's console."""
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def finish(self, timeout):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
        self.log.close()


def choose_accel():
    """KVM when a short timed boot shows it works; software emulation otherwise."""
    chosen = os.environ.get("KV_GUEST_ACCEL")
    if chosen:
        return chosen
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "tcg"
    start = time.monotonic()
    probe = Guest("kvm probe", "kvm", "kv.mode=probe", None, os.path.join(WORK, "probe.log"))
    try:
        probe.wait("BOOT", 8)  # software emulation boots in about 5 s
        ok = True
    except RuntimeError:
        ok = False
        probe.kill()
    probe.finish(10)
    print(f"kvm probe: {'booted' if ok else 'no boot'} in {time.monotonic() - start:.1f}s", flush=True)
    return "kvm" if ok else "tcg"


def backup(machine, repo, guest=None):
    """One backup; with a guest, how many markers it reported during the copy."""
    before = len(guest.kv("MARK")) if guest else 0
    out = TOOL.run("backup", machine, "--to", repo, "--quiet").stdout.strip()
    during = len(guest.kv("MARK")) - before if guest else 0
    # What each backup stored: after mkfs and fstrim, whose discards are
    # zeros, an increment holds the file system's data, not the volume.
    print(f"  {out}", flush=True)
    return out, during


def compare(a, b):
    p = subprocess.run(["qemu-img", "compare", "-f", "raw", "-F", "raw", a, b], capture_output=True, text=True)
    return p.returncode, (p.stdout + p.stderr).strip()


def scenario(fs, accel, planted):
    name = fs + ("-planted" if planted else "")
    started = time.monotonic()
    case = os.path.join(WORK, name)
    shutil.rmtree(case, ignore_errors=True)
    os.makedirs(case)
    machine = TOOL.init(os.path.join(case, "m"), SIZES[fs])
    image = os.path.join(machine, "volume.img")
    repo = os.path.join(case, "repo")
    counts = {"backups": 0, "restores": 0, "compared": 0, "files": 0, "markers": 0}
    backup(machine, repo)  # the full copy of the empty volume starts tracking
    counts["backups"] += 1
    server = TOOL.serve(machine, plugin=PLANTED if planted else None)
    guest = Guest(name, accel, f"kv.mode=run kv.fs={fs} kv.marks={MARKS_BEFORE_TRIM} kv.stream={STREAM_MIB}", "file=" + server.qemu,
                  os.path.join(WORK, name + "-console.log"))
    try:
        tree = guest.wait("TREE", 180)[0]
        during = []
        for wait_for in ("MARK", "TRIMMED"):
            guest.wait(wait_for, 120)
            during.append(backup(machine, repo, guest)[1])
            counts["backups"] += 1
        # After the live backups: the long file, a few more fsync'd markers,
        # then SIGKILL mid-write.
        guest_alive = guest.proc.poll() is None
        guest.tell("go")
        guest.wait("STREAMED", 120)
        guest.wait("MARK", 60, count=len(guest.kv("MARK")) + 3)
        guest.kill()
        marks = {m[0]: m[1] for m in guest.kv("MARK")}
        if not planted:
            # The first live copy is long (mkfs discarded, so marked, the whole
            # volume); how much the guest wrote during a short one is timing.
            check(during[0] > 0 and guest_alive, f"{name}: the guest kept writing during the live backups "
                                                 f"(markers during each: {during})")
            check(bool(guest.kv("TRIMMED")), f"{name}: fstrim ran")
    finally:
        guest.finish(10)
    final, _ = backup(machine, repo)
    counts["backups"] += 1
    check(server.stop() == 0, f"{name}: the server stopped cleanly")
    counts["writes"] = int(TOOL.run("machine", "status", machine).stdout.split("writes        ")[1].split()[0])

    restored = os.path.join(case, "restored.img")
    TOOL.run("restore", repo, "--to", restored, "--quiet")
    counts["restores"] += 1
    rc, text = compare(restored, image)
    counts["compared"] += 1
    if planted:
        print(f"{name}: qemu-img compare of the last backup's restore: exit {rc}: {text}", flush=True)
        hits = [line for line in server.output().splitlines() if line.startswith("planted:")]
        print("\n".join(hits), flush=True)
        check(rc == 1, f"{name}: the planted unmarked writes ({len(hits)}) fail the byte comparison")
        if os.environ.get("KV_GUEST_KEEP"):
            return counts, time.monotonic() - started
        shutil.rmtree(case)
        return counts, time.monotonic() - started
    check(rc == 0, f"{name}: the last backup's restore is the image byte for byte ({text})")
    # Backups taken while the guest wrote: restorable (every checksum), no instant promised.
    for n in (2, 3):
        other = os.path.join(case, f"restored-{n}.img")
        TOOL.run("restore", repo, "--to", other, "--at", n, "--quiet")
        counts["restores"] += 1
        os.remove(other)

    if fs == "ext4":
        # Once from the last backup served over NBD, not restored: the same
        # listing and files; the journal's replay lands in the server's
        # overlay, never in the repository.
        stored = {n: os.path.getsize(os.path.join(repo, n)) for n in os.listdir(repo)}
        served = TOOL.serve_backup(repo, os.path.join(case, "b.sock"))
        guest = Guest(name + " served", accel, f"kv.mode=check kv.fs={fs}", "file=" + served.qemu,
                      os.path.join(WORK, name + "-served-console.log"))
        try:
            guest.wait("END", 180)
        finally:
            guest.finish(30)
        check(served.stop() == 0, f"{name}: the backup's server stopped cleanly")
        check(guest.kv("LISTING")[0] == tree, f"{name}: booted from the served backup, the guest's listing")
        check(guest.kv("FILES")[0][1] == "0", f"{name}: booted from the served backup, the tree's files match")
        check({n: os.path.getsize(os.path.join(repo, n)) for n in os.listdir(repo)} == stored and
              compare(restored, image)[0] == 0, f"{name}: serving changed neither the repository nor its restore")
        counts["served boots"] = 1

    # The guest's own kernel mounts the restored disk (replaying its journal).
    guest = Guest(name + " check", accel, f"kv.mode=check kv.fs={fs}", f"file={restored}",
                  os.path.join(WORK, name + "-check-console.log"))
    try:
        guest.wait("END", 180)
    finally:
        guest.finish(30)
    listing = guest.kv("LISTING")[0]
    check(listing == tree, f"{name}: the restored listing is the one the guest reported ({listing[0]} files)")
    total, bad = guest.kv("FILES")[0]
    counts["files"] = int(total)
    check(bad == "0", f"{name}: {total} files of the tree match the guest's listing ({bad} differ)")
    found = {m[0]: m[1] for m in guest.kv("MARKER")}
    missing = [n for n, digest in marks.items() if found.get(n) != digest]
    counts["markers"] = len(marks)
    check(not missing, f"{name}: all {len(marks)} fsync'd markers restored with their bytes (wrong: {missing[:5]})")
    check(guest.kv("FSCK")[0] == ["0"], f"{name}: the guest's {'e2fsck -fn' if fs == 'ext4' else 'xfs_repair -n'}"
                                        f" on the restored disk: exit {guest.kv('FSCK')[0][0]}")
    host_check = ["e2fsck", "-fn", restored] if fs == "ext4" else ["xfs_repair", "-n", "-f", restored]
    p = subprocess.run(host_check, capture_output=True, text=True)
    counts["fsck"] = p.returncode
    check(p.returncode == 0, f"{name}: host {' '.join(host_check[:-1])} on the restored copy: exit {p.returncode}"
          + ("" if p.returncode == 0 else "\n" + p.stdout[-2000:] + p.stderr[-2000:]))
    shutil.rmtree(case)
    return counts, time.monotonic() - started


def main():
    global KERNEL, INITRAMFS
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    start = time.monotonic()
    os.makedirs(CACHE, exist_ok=True)
    KERNEL, modules = build_guest.fetch_kernel(CACHE)
    INITRAMFS, files = build_guest.build_initramfs(CACHE, modules, INIT)
    print(f"guest: {os.path.basename(KERNEL)}, initramfs with {files} files of a real tree "
          f"({time.monotonic() - start:.1f}s)", flush=True)
    accel = choose_accel()
    print(f"accelerator: {accel}", flush=True)
    plan = [("ext4", False), ("ext4", True)]
    if os.environ.get("KV_GUEST_XFS", "1") != "0":
        plan.insert(1, ("xfs", False))
    if os.environ.get("KV_GUEST_ONLY"):  # one scenario, by name, while working on it
        plan = [p for p in plan if p[0] + ("-planted" if p[1] else "") == os.environ["KV_GUEST_ONLY"]]
    for fs, planted in plan:
        name = fs + ("-planted" if planted else "")
        try:
            counts, seconds = scenario(fs, accel, planted)
            print(f"{name}: {counts['writes']} writes served, {counts['backups']} backups, {counts['restores']} restores, "
                  f"{counts.get('served boots', 0)} boots from a served backup, {counts['compared']} compared "
                  f"byte for byte, {counts['files']} files and {counts['markers']} markers checked, host fsck exit "
                  f"{counts.get('fsck', '-')}, {seconds:.1f}s", flush=True)
        except (RuntimeError, AssertionError) as e:
            check(False, f"{name}: {e}")
    print(f"guest test: {time.monotonic() - start:.1f}s", flush=True)
    if not failures:
        shutil.rmtree(WORK, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

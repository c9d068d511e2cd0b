#!/usr/bin/env python3
"""A Linux guest on a served machine: QEMU boots Debian's kernel with our
initramfs; its disk is `kestrovan machine serve`'s export. The guest makes a
file system, copies a real tree in and keeps writing (fsync'd markers on the
console), deletes and trims, and is killed with SIGKILL mid-write, while the
host takes backups; once (ext4) the NBD server is killed with SIGKILL in the
middle of the guest's writes and served again, and QEMU's NBD client
reconnects and sends again what was not answered. Checked with tools
nobody here wrote: the last backup (taken once the guest is dead) restores
byte for byte (`qemu-img compare`); the restored file system is mounted by a
second boot of the guest (its kernel replays the journal), its files checked
against the guest's own listing and markers, and checked by e2fsck -fn /
xfs_repair -n in the guest and on the host; the last backup, served over
NBD without a restore, boots the guest once (ext4) and shows its files. Backups taken while the guest
wrote copy the live image, an image of no instant: each is restored (every
checksum), and on ext4 its restore (a copy) is checked on the host by e2fsck
-fn after the journal's replay, then, once e2fsck -fy repaired it, for the
markers the guest had fsync'd before that backup began; what they show is
reported, not asserted, until backups copy a snapshot (see
point_in_time_image). The same run with the planted plugin (every 200th
write unmarked) must fail the byte comparison.

usage: guest_test.py WORK CACHE KESTROVAN PLANTED_PLUGIN
"""
import hashlib
import os
import shutil
import signal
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
    """One backup; with a guest, how many markers it reported during the copy
    and those (name -> md5) it had reported before the copy began."""
    before = {m[0]: m[1] for m in guest.kv("MARK")} if guest else {}
    out = TOOL.run("backup", machine, "--to", repo, "--quiet").stdout.strip()
    during = len(guest.kv("MARK")) - len(before) if guest else 0
    # What each backup stored: after mkfs and fstrim, whose discards are
    # zeros, an increment holds the file system's data, not the volume.
    print(f"  {out}", flush=True)
    return out, during, before


def writes_seen(machine):
    """The writes the machine's driver has counted (its state file, docs/machine.md)."""
    with open(os.path.join(machine, "driver.state"), "rb") as f:
        f.seek(104)
        return int.from_bytes(f.read(8), "little")


def kill_server_mid_write(name, server, machine, plugin, at_least):
    """SIGKILL of the server once `at_least` more writes went through it, then
    the machine served again on the same socket. (writes before the kill, the new server)"""
    deadline = time.monotonic() + 60
    start = writes_seen(machine)
    while writes_seen(machine) < start + at_least:
        if time.monotonic() > deadline:
            raise RuntimeError(f"the guest made no {at_least} writes in 60s to kill the server amid")
        time.sleep(0.01)
    killed_at = writes_seen(machine)
    rc = server.stop(signal.SIGKILL)
    check(rc == -signal.SIGKILL, f"{name}: the server died of SIGKILL (exit {rc}) after {killed_at} writes")
    return killed_at, TOOL.serve(machine, plugin=plugin)


def point_in_time_image(machine, number):
    """The image as at backup `number`'s instant, for `qemu-img compare`
    against its restore. Backups copy the live image today, an image of no
    instant, so there is none: None. Once `kestrovan backup` copies a
    snapshot (`--live` keeping today's copy), return here the image as at
    that snapshot (a copy of the snapshot's view made before it is deleted);
    the scenario then asserts the restore equal to it byte for byte and
    every marker fsync'd before the backup present."""
    return None


def live_restore_markers(restored, marks, case):
    """On a live backup's ext4 restore (a copy): e2fsck -fn's exit status once
    the journal is replayed, and how many of `marks` (name -> md5) are there
    with their bytes once e2fsck -fy repaired what it found (read with
    debugfs)."""
    subprocess.run(["e2fsck", "-E", "journal_only", "-y", restored], capture_output=True, text=True)
    fsck = subprocess.run(["e2fsck", "-fn", restored], capture_output=True, text=True).returncode
    subprocess.run(["e2fsck", "-fy", restored], capture_output=True, text=True)
    out = os.path.join(case, "markers")
    os.makedirs(out, exist_ok=True)
    commands = os.path.join(case, "dump.cmd")
    with open(commands, "w") as f:
        for n in marks:
            f.write(f"dump /marker-{n} {out}/marker-{n}\n")
    subprocess.run(["debugfs", "-f", commands, restored], capture_output=True, text=True)
    present = 0
    for n, digest in marks.items():
        path = os.path.join(out, f"marker-{n}")
        if os.path.exists(path):
            with open(path, "rb") as f:
                present += hashlib.md5(f.read()).hexdigest() == digest
    shutil.rmtree(out)
    return fsck, present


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
    plugin = PLANTED if planted else None
    server = TOOL.serve(machine, plugin=plugin)
    kill_server = fs == "ext4" and not planted
    # A server killed mid-write: QEMU's NBD client holds the guest's requests
    # and connects again (the same socket), sending what was not answered.
    disk = "file=" + server.qemu + (",file.reconnect-delay=60" if kill_server else "")
    guest = Guest(name, accel, f"kv.mode=run kv.fs={fs} kv.marks={MARKS_BEFORE_TRIM} kv.stream={STREAM_MIB}", disk,
                  os.path.join(WORK, name + "-console.log"))
    live = {}  # backup number -> the markers fsync'd before it began
    try:
        tree = guest.wait("TREE", 180)[0]
        during = []
        for wait_for in ("MARK", "TRIMMED"):
            guest.wait(wait_for, 120)
            _, marked_during, before = backup(machine, repo, guest)
            during.append(marked_during)
            counts["backups"] += 1
            live[counts["backups"]] = before
        # After the live backups: the long file (the server killed amid it
        # once), a few more fsync'd markers, then SIGKILL mid-write.
        guest_alive = guest.proc.poll() is None
        guest.tell("go")
        if kill_server:
            killed_at, server = kill_server_mid_write(name, server, machine, plugin, 64)
            counts["server killed"] = killed_at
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
    backup(machine, repo)
    counts["backups"] += 1
    check(server.stop() == 0, f"{name}: the server stopped cleanly")
    counts["writes"] = writes_seen(machine)
    if kill_server:
        after = counts["writes"] - counts["server killed"]
        check(after > 0, f"{name}: the guest wrote on through the server served again ({after} writes after the kill)")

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
    # Backups taken while the guest wrote: restorable (every checksum). What
    # else holds is reported; asserted only against an image of their instant.
    for n, before in live.items():
        other = os.path.join(case, f"restored-{n}.img")
        TOOL.run("restore", repo, "--to", other, "--at", n, "--quiet")
        counts["restores"] += 1
        instant = point_in_time_image(machine, n)
        if instant is not None:
            rc, text = compare(other, instant)
            counts["compared"] += 1
            check(rc == 0, f"{name}: backup {n}'s restore is the image as at its snapshot ({text})")
        if fs == "ext4":
            fsck, present = live_restore_markers(other, before, case)
            print(f"{name}: live backup {n}: e2fsck -fn after the journal's replay: exit {fsck}; {present} of "
                  f"{len(before)} markers fsync'd before it began are in its restore with their bytes", flush=True)
            if instant is not None:
                check(present == len(before), f"{name}: backup {n} holds every marker fsync'd before it")
        else:
            print(f"{name}: live backup {n} restored; not checked further here (only a mount replays xfs's log)",
                  flush=True)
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
                  f"{counts.get('fsck', '-')}"
                  + (f", the server killed after {counts['server killed']} writes and served again"
                     if "server killed" in counts else "") + f", {seconds:.1f}s", flush=True)
        except (RuntimeError, AssertionError) as e:
            check(False, f"{name}: {e}")
    print(f"guest test: {time.monotonic() - start:.1f}s", flush=True)
    if not failures:
        shutil.rmtree(WORK, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

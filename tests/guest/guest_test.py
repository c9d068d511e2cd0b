#!/usr/bin/env python3
"""A Linux guest on a served machine: QEMU boots Debian's kernel with our
initramfs; its disk is `kestrovan machine serve`'s export. The guest makes a
file system, copies a real tree in and keeps writing (fsync'd markers on the
console), deletes and trims, and is killed with SIGKILL mid-write, while the
host takes backups; once (ext4) the NBD server is killed with SIGKILL in the
middle of the guest's writes and served again, and QEMU's NBD client
reconnects and sends again what was not answered. Checked with tools
nobody here wrote:
- each backup taken while the guest wrote keeps its snapshot
  (`backup --keep-snapshot`), whose image the test exports (`machine
  snapshot DIR export`) and deletes: the backup's restore must equal it byte
  for byte (`qemu-img compare`); on ext4 e2fsck -fn must pass on the restore
  (a copy) once e2fsck replayed its journal;
- the last backup (taken once the guest is dead) restores byte for byte
  against the image;
- a second boot of the guest mounts every restore (its kernel replays the
  journal or xfs's log), checks the files against the guest's own listing
  and the markers it had reported fsync'd before that backup began, then
  runs e2fsck -fn / xfs_repair -n; the host runs them again on the copy.
The last backup, served over NBD without a restore, boots the guest once
(ext4) and shows its files.
Planted faults, each a scenario that must fail its comparison: a plugin
that leaves every 200th write unmarked (the last restore against the image),
and backups that copy the live image while the test takes a snapshot made
as each starts for theirs (the restores against the snapshots' images).

usage: guest_test.py WORK CACHE KESTROVAN PLANTED_PLUGIN
"""
import os
import re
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
servers = []  # every server started, stopped at the end if a failure left it running


def check(ok, what):
    print(("ok: " if ok else "FAILED: ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


class Guest:
    """qemu-system-x86_64 with the console on a pipe, read line by line."""

    def __init__(self, name, accel, append, disks, log):
        self.lines, self.cond = [], threading.Condition()
        self.log = open(log, "w")
        args = ["qemu-system-x86_64", "-accel", accel, "-m", "512", "-smp", "2", "-nodefaults", "-display", "none",
                "-serial", "stdio", "-no-reboot", "-kernel", KERNEL, "-initrd", INITRAMFS,
                "-append", "console=ttyS0 panic=-1 quiet " + append]
        for disk in disks:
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
    probe = Guest("kvm probe", "kvm", "kv.mode=probe", [], os.path.join(WORK, "probe.log"))
    try:
        probe.wait("BOOT", 8)  # software emulation boots in about 5 s
        ok = True
    except RuntimeError:
        ok = False
        probe.kill()
    probe.finish(10)
    print(f"kvm probe: {'booted' if ok else 'no boot'} in {time.monotonic() - start:.1f}s", flush=True)
    return "kvm" if ok else "tcg"


def backup(machine, repo, *options):
    """One backup: its number and what it printed."""
    out = TOOL.run("backup", machine, "--to", repo, "--quiet", *options).stdout.strip()
    # What each backup stored: after mkfs and fstrim, whose discards are
    # zeros, an increment holds the file system's data, not the volume.
    print("  " + out.replace("\n", "\n  "), flush=True)
    return int(re.match(r"backup (\d+):", out).group(1)), out


def backup_at_instant(machine, repo, guest, image, plant_live):
    """A backup while the guest writes, and the image as at its snapshot's
    instant exported into `image` (the snapshot kept for it, then deleted).
    (its number, the markers (name -> md5) the guest had reported fsync'd
    before the backup began, how many it reported during it.) With
    plant_live, the planted fault: the backup copies the live image while
    the test takes a snapshot made as it starts for the backup's."""
    before = {m[0]: m[1] for m in guest.kv("MARK")}
    if plant_live:
        made = TOOL.run("machine", "snapshot", machine, "create").stdout
        snapshot = re.match(r"snapshot (\d+) ", made).group(1)
        number, _ = backup(machine, repo, "--live")
    else:
        number, out = backup(machine, repo, "--keep-snapshot")
        snapshot = re.search(r"^kept snapshot (\d+) ", out, re.M).group(1)
    during = len(guest.kv("MARK")) - len(before)
    TOOL.run("machine", "snapshot", machine, "export", snapshot, image)
    TOOL.run("machine", "snapshot", machine, "delete", snapshot)
    return number, before, during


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
    servers.append(TOOL.serve(machine, plugin=plugin))
    return killed_at, servers[-1]


def host_fsck(fs, image):
    """The host's check of a restored copy (xfs: once a mount replayed its log): (exit status, its output)."""
    args = ["e2fsck", "-fn", image] if fs == "ext4" else ["xfs_repair", "-n", "-f", image]
    p = subprocess.run(args, capture_output=True, text=True)
    return p.returncode, p.stdout[-2000:] + p.stderr[-2000:]


def replayed_e2fsck(image):
    """e2fsck -fn on an ext4 restore (a copy) once e2fsck replayed its journal."""
    subprocess.run(["e2fsck", "-E", "journal_only", "-y", image], capture_output=True, text=True)
    p = subprocess.run(["e2fsck", "-fn", image], capture_output=True, text=True)
    return p.returncode, p.stdout[-2000:] + p.stderr[-2000:]


def disks_checked(guest):
    """The check boot's report per disk, in order: listing, files, markers, fsck."""
    disks = []
    for line in guest.lines:
        if not line or not line.startswith("KV-"):
            continue
        word, *fields = line[3:].split()
        if word == "DISK":
            disks.append({"markers": {}})
        elif disks and word in ("LISTING", "FILES", "FSCK"):
            disks[-1][word.lower()] = fields
        elif disks and word == "MARKER":
            disks[-1]["markers"][fields[0]] = fields[1]
    return disks


def compare(a, b):
    p = subprocess.run(["qemu-img", "compare", "-f", "raw", "-F", "raw", a, b], capture_output=True, text=True)
    return p.returncode, (p.stdout + p.stderr).strip()


def scenario(fs, accel, plant):
    """One guest's run; plant: None, "unmarked" (the planted plugin) or "live"
    (backups while the guest writes copy the live image)."""
    name = fs + {None: "", "unmarked": "-planted", "live": "-live"}[plant]
    started = time.monotonic()
    case = os.path.join(WORK, name)
    shutil.rmtree(case, ignore_errors=True)
    os.makedirs(case)
    machine = TOOL.init(os.path.join(case, "m"), SIZES[fs])
    image = os.path.join(machine, "volume.img")
    repo = os.path.join(case, "repo")
    counts = {"backups": 0, "at instant": 0, "restores": 0, "compared": 0, "differ": 0, "files": 0, "markers": 0,
              "fsck": []}
    backup(machine, repo)  # the full copy of the empty volume starts tracking
    counts["backups"] += 1
    plugin = PLANTED if plant == "unmarked" else None
    server = TOOL.serve(machine, plugin=plugin)
    servers.append(server)
    kill_server = fs == "ext4" and plant is None
    # A server killed mid-write: QEMU's NBD client holds the guest's requests
    # and connects again (the same socket), sending what was not answered.
    disk = "file=" + server.qemu + (",file.reconnect-delay=60" if kill_server else "")
    guest = Guest(name, accel, f"kv.mode=run kv.fs={fs} kv.marks={MARKS_BEFORE_TRIM} kv.stream={STREAM_MIB}", [disk],
                  os.path.join(WORK, name + "-console.log"))
    instants = {}  # backup number -> (the markers fsync'd before it began, the image as at its snapshot)
    try:
        tree = guest.wait("TREE", 180)[0]
        during = []
        for wait_for, count in (("MARK", 4), ("TRIMMED", 1)):
            guest.wait(wait_for, 120, count)
            at = os.path.join(case, f"instant-{len(instants)}.img")
            number, before, marked_during = backup_at_instant(machine, repo, guest, at, plant == "live")
            during.append(marked_during)
            counts["backups"] += 1
            counts["at instant"] += 1
            instants[number] = (before, at)
        # After those backups: the long file (the server killed amid it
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
        if plant is None:
            # The first copy is long (mkfs discarded, so marked, the whole
            # volume); how much the guest wrote during a short one is timing.
            check(during[0] > 0 and guest_alive, f"{name}: the guest kept writing during the backups at an instant "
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
    counts["differ"] += rc != 0
    if plant == "unmarked":
        print(f"{name}: qemu-img compare of the last backup's restore: exit {rc}: {text}", flush=True)
        hits = [line for line in server.output().splitlines() if line.startswith("planted:")]
        print("\n".join(hits), flush=True)
        check(rc == 1, f"{name}: the planted unmarked writes ({len(hits)}) fail the byte comparison")
    else:
        check(rc == 0, f"{name}: the last backup's restore is the image byte for byte ({text})")
    # The backups taken while the guest wrote, each against the image as at
    # its snapshot: byte for byte, then (ext4) e2fsck on the restore, a copy,
    # once its journal is replayed.
    disks = [restored]
    mismatched = []
    for n, (before, at) in instants.items():
        other = os.path.join(case, f"restored-{n}.img")
        TOOL.run("restore", repo, "--to", other, "--at", n, "--quiet")
        counts["restores"] += 1
        rc, text = compare(other, at)
        os.remove(at)
        counts["compared"] += 1
        counts["differ"] += rc != 0
        if plant is not None:
            print(f"{name}: backup {n}'s restore against the image as at its snapshot: exit {rc}: {text}", flush=True)
            mismatched += [n] if rc == 1 else []
            os.remove(other)
            continue
        check(rc == 0, f"{name}: backup {n}'s restore is the image as at its snapshot ({text})")
        if fs == "ext4":
            rc, text = replayed_e2fsck(other)
            counts["fsck"].append(rc)
            check(rc == 0, f"{name}: backup {n}: host e2fsck -fn on its restore after the journal's replay: exit {rc}"
                  + ("" if rc == 0 else "\n" + text))
        disks.append(other)
    if plant == "live":
        check(bool(mismatched), f"{name}: the planted live copies differ from the images at their snapshots "
                                f"(backups {mismatched} of {list(instants)})")
    if plant is not None:
        shutil.rmtree(case)
        return counts, time.monotonic() - started

    if fs == "ext4":
        # Once from the last backup served over NBD, not restored: the same
        # listing and files; the journal's replay lands in the server's
        # overlay, never in the repository.
        stored = {n: os.path.getsize(os.path.join(repo, n)) for n in os.listdir(repo)}
        served = TOOL.serve_backup(repo, os.path.join(case, "b.sock"))
        guest = Guest(name + " served", accel, f"kv.mode=check kv.fs={fs}", ["file=" + served.qemu],
                      os.path.join(WORK, name + "-served-console.log"))
        try:
            guest.wait("END", 180)
        finally:
            guest.finish(30)
        check(served.stop() == 0, f"{name}: the backup's server stopped cleanly")
        report = disks_checked(guest)
        check(len(report) == 1 and report[0].get("listing") == tree,
              f"{name}: booted from the served backup, the guest's listing")
        check(len(report) == 1 and report[0].get("files", ["", ""])[1] == "0",
              f"{name}: booted from the served backup, the tree's files match")
        check({n: os.path.getsize(os.path.join(repo, n)) for n in os.listdir(repo)} == stored and
              compare(restored, image)[0] == 0, f"{name}: serving changed neither the repository nor its restore")
        counts["served boots"] = 1

    # The guest's own kernel mounts each restored disk (replaying its journal
    # or log), the last backup's and those at an instant.
    guest = Guest(name + " check", accel, f"kv.mode=check kv.fs={fs} kv.disks={len(disks)}",
                  [f"file={d}" for d in disks], os.path.join(WORK, name + "-check-console.log"))
    try:
        guest.wait("END", 180)
    finally:
        guest.finish(30)
    reports = disks_checked(guest)
    check(len(reports) == len(disks), f"{name}: the check boot reported {len(reports)} of {len(disks)} disks")
    tool = "e2fsck -fn" if fs == "ext4" else "xfs_repair -n"
    for what, path, report, wanted in zip(["the last backup"] + [f"backup {n}" for n in instants], disks, reports,
                                          [marks] + [before for before, _ in instants.values()]):
        listing = report.get("listing")
        check(listing == tree, f"{name}: {what}: the restored listing is the one the guest reported ({listing})")
        total, bad = report.get("files", ["0", "?"])
        counts["files"] += int(total)
        check(bad == "0", f"{name}: {what}: {total} files of the tree match the guest's listing ({bad} differ)")
        found = report["markers"]
        missing = [n for n, digest in wanted.items() if found.get(n) != digest]
        counts["markers"] += len(wanted)
        check(not missing, f"{name}: {what}: all {len(wanted)} markers fsync'd before it restored with their bytes "
                           f"(wrong: {missing[:5]})")
        fsck = report.get("fsck", ["?"])[0]
        check(fsck == "0", f"{name}: {what}: the guest's {tool} on the restored disk: exit {fsck}")
        # After the guest's mount: xfs's log is replayed, so the host's tool reads it too.
        rc, text = host_fsck(fs, path)
        counts["fsck"].append(rc)
        check(rc == 0, f"{name}: {what}: host {tool} on the restored copy: exit {rc}" + ("" if rc == 0 else "\n" + text))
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
    plan = [("ext4", None), ("ext4", "unmarked"), ("ext4", "live")]
    if os.environ.get("KV_GUEST_XFS", "1") != "0":
        plan.insert(1, ("xfs", None))
    names = {None: "", "unmarked": "-planted", "live": "-live"}
    if os.environ.get("KV_GUEST_ONLY"):  # one scenario, by name, while working on it
        plan = [p for p in plan if p[0] + names[p[1]] == os.environ["KV_GUEST_ONLY"]]
    for fs, plant in plan:
        name = fs + names[plant]
        try:
            counts, seconds = scenario(fs, accel, plant)
            print(f"guest {name}: {counts['writes']} writes served, {counts['backups']} backups ({counts['at instant']} while "
                  f"the guest wrote, each against the image at its snapshot), {counts['restores']} restores, "
                  f"{counts.get('served boots', 0)} boots from a served backup, "
                  f"{counts['compared']} compared byte for byte ({counts['differ']} differ), {counts['files']} files and {counts['markers']} "
                  f"markers checked, host fsck exits {counts['fsck']}"
                  + (f", the server killed after {counts['server killed']} writes and served again"
                     if "server killed" in counts else "") + f", {seconds:.1f}s", flush=True)
        except (RuntimeError, AssertionError) as e:
            check(False, f"{name}: {e}")
        finally:
            for server in servers:
                if server.proc.poll() is None:
                    server.stop()
            servers.clear()
    print(f"guest test: {time.monotonic() - start:.1f}s", flush=True)
    if not failures:
        shutil.rmtree(WORK, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

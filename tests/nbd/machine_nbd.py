"""What the NBD tests share: a machine, `kestrovan machine serve` on it, and
the driver's live bitmap read from the state file (docs/machine.md)."""
import os
import signal
import struct
import subprocess
import time


class Tool:
    def __init__(self, kestrovan):
        self.path = os.path.abspath(kestrovan)

    def run(self, *args, check=True, env=None, **kw):
        p = subprocess.run([self.path, *map(str, args)], capture_output=True, text=True, env=env, **kw)
        if check and p.returncode != 0:
            raise AssertionError(f"kestrovan {' '.join(map(str, args))}: exit {p.returncode}\n{p.stdout}{p.stderr}")
        return p

    def init(self, folder, size):
        self.run("machine", "init", folder, "--size", size)
        return folder

    def serve(self, folder, *args, plugin=None):
        return Server(self, folder, args, plugin)

    def serve_backup(self, repo, socket, at=None):
        return BackupServer(self, repo, socket, at)


class Server:
    """`kestrovan machine serve` until stop(); ready once nbdkit wrote its pid."""

    def __init__(self, tool, folder, args, plugin):
        self.folder = folder
        self.socket = os.path.join(folder, "nbd.sock")
        args = [str(a) for a in args]
        for i, a in enumerate(args):
            if a == "--socket":
                self.socket = args[i + 1]
        env = dict(os.environ)
        if plugin:
            env["KESTROVAN_NBD_PLUGIN"] = plugin
        self._start([tool.path, "machine", "serve", folder, *args], env, os.path.join(folder, "serve.log"),
                    os.path.join(folder, "serve.pid"))

    def _start(self, argv, env, log, pidfile, wait=20):
        """Runs argv, its output to `log`, until it wrote its pid to `pidfile`."""
        self.pidfile = pidfile
        self.log = open(log, "w")
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + wait
        # serve becomes nbdkit, which writes its pid once it accepts connections.
        while not self._ready():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"serve did not start (exit {self.proc.poll()}): {self.output()}")
            time.sleep(0.02)

    def _ready(self):
        try:
            with open(self.pidfile) as f:
                return f.read().strip() == str(self.proc.pid)
        except FileNotFoundError:
            return False

    @property
    def uri(self):
        return f"nbd+unix:///?socket={self.socket}"

    @property
    def qemu(self):
        return f"nbd:unix:{self.socket}"

    def output(self):
        with open(self.log.name) as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Signals the server (the process is nbdkit itself); its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError(f"serve did not stop on signal {sig}: {self.output()}")
        self.log.close()
        return rc

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.stop()


class BackupServer(Server):
    """`kestrovan restore REPO --serve` until stop(); ready once nbdkit wrote
    SOCKET.pid (after checking every extent the backup takes)."""

    def __init__(self, tool, repo, socket, at):
        self.folder = os.path.dirname(socket)
        self.socket = socket
        at_args = ["--at", str(at)] if at else []
        self._start([tool.path, "restore", repo, *at_args, "--serve", "--socket", socket], None, socket + ".log",
                    socket + ".pid", wait=60)


def live_bitmap(folder):
    """(granularity in 512-byte units, the live bitmap's bytes)."""
    with open(os.path.join(folder, "driver.state"), "rb") as f:
        head = f.read(4096)
        granularity, epoch = struct.unpack_from("<II", head, 40)
        (size,) = struct.unpack_from("<Q", head, 64)
        assert epoch != 0, "no epoch runs on " + folder
        return granularity, f.read(size)


def set_bits(bitmap):
    return {i * 8 + b for i, byte in enumerate(bitmap) if byte for b in range(8) if byte >> b & 1}


def blocks_of(writes, granularity):
    """The blocks the driver marks for writes [(offset, length)]."""
    unit = 512 * granularity
    out = set()
    for offset, length in writes:
        out.update(range(offset // unit, (offset + length - 1) // unit + 1))
    return out


def qemu_io(target, commands, check=True):
    args = ["qemu-io", "-f", "raw"]
    for c in commands:
        args += ["-c", c]
    p = subprocess.run(args + [target], capture_output=True, text=True)
    if check and (p.returncode != 0 or "error" in p.stdout.lower() or "failed" in p.stdout.lower()):
        raise AssertionError(f"qemu-io failed ({p.returncode}): {p.stdout}{p.stderr}")
    return p.stdout

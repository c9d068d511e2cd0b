#!/usr/bin/env python3
"""A Linux guest for the guest test, cached in CACHE:

- the kernel of Debian's linux-image-amd64, taken from its package
  (`apt-get download`, then only the kernel and the modules needed out of
  `dpkg-deb --fsys-tarfile`; nothing is installed);
- an initramfs of our own: busybox-static, mke2fs/e2fsck and mkfs.xfs/xfs_repair with
  the shared libraries ldd names, the modules for a virtio disk, ext4 and
  xfs (their dependencies read from each module's .modinfo), a tree of real
  files, and INIT as /init.

usage: build_guest.py CACHE INIT   (prints the kernel's and the initramfs's paths)
"""
import glob
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys

# What the guest loads itself: a virtio PCI disk, ext4 and xfs. crc32c is
# asked for by name at run time (no modprobe in the guest), so it is listed.
WANTED = ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4", "xfs"]
MODULE_DIRS = ["drivers/virtio", "drivers/block/virtio_blk.ko", "fs/ext4", "fs/jbd2", "fs/mbcache.ko", "fs/xfs",
               "lib", "crypto", "arch/x86/crypto"]
TOOLS = ["/bin/busybox", "/usr/sbin/mke2fs", "/usr/sbin/e2fsck", "/usr/sbin/mkfs.xfs", "/usr/sbin/xfs_repair"]
TREES = ["/usr/include/linux", "/usr/include/asm-generic", "/usr/include/x86_64-linux-gnu", "/usr/include/c++/12"]


def run(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def fetch_kernel(cache):
    """(vmlinuz, modules folder); downloads once."""
    found = glob.glob(os.path.join(cache, "kernel", "boot", "vmlinuz-*"))
    if not found:
        pkg = os.path.join(cache, "pkg")
        shutil.rmtree(pkg, ignore_errors=True)
        os.makedirs(pkg)
        deps = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True, text=True).stdout
        names = re.findall(r"Depends: (linux-image-\S+-amd64)\b", deps)
        if not names:
            sys.exit("build_guest: apt-cache knows no linux-image-amd64 (apt-get update first)")
        run("apt-get", "download", names[0], cwd=pkg, stdout=subprocess.DEVNULL)
        deb = glob.glob(os.path.join(pkg, "*.deb"))[0]
        staging = os.path.join(cache, "kernel.new")
        shutil.rmtree(staging, ignore_errors=True)
        os.makedirs(staging)
        members = ["./boot/vmlinuz-*"] + [f"./lib/modules/*/kernel/{d}" for d in MODULE_DIRS]
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
        run("tar", "-x", "-C", staging, "--wildcards", *members, stdin=tar.stdout)
        if tar.wait() != 0:
            sys.exit("build_guest: dpkg-deb failed on " + deb)
        shutil.rmtree(os.path.join(cache, "kernel"), ignore_errors=True)
        os.rename(staging, os.path.join(cache, "kernel"))
        shutil.rmtree(pkg)
        found = glob.glob(os.path.join(cache, "kernel", "boot", "vmlinuz-*"))
    version = os.path.basename(found[0])[len("vmlinuz-"):]
    return found[0], os.path.join(cache, "kernel", "lib", "modules", version, "kernel")


def module_order(root):
    """The wanted modules and their dependencies, each after what it needs."""
    paths = {}
    for path in glob.glob(os.path.join(root, "**", "*.ko"), recursive=True):
        paths[os.path.basename(path)[:-3].replace("-", "_")] = path
    order, seen = [], set()

    def visit(name):
        if name in seen:
            return
        seen.add(name)
        if name not in paths:
            sys.exit(f"build_guest: module {name} is not in the kernel's package")
        with open(paths[name], "rb") as f:
            m = re.search(rb"\0depends=([^\0]*)\0", f.read())
        for dep in (m.group(1).decode().split(",") if m and m.group(1) else []):
            visit(dep.replace("-", "_"))
        order.append(name)

    for name in WANTED:
        visit(name)
    return [paths[n] for n in order]


def libraries(tools):
    libs = set()
    for tool in tools:
        out = subprocess.run(["ldd", tool], capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.search(r"(/\S+) \(0x", line)
            if m:
                libs.add(m.group(1))
    return sorted(libs)


class Cpio:
    """newc archive, uncompressed (the kernel unpacks it as it is)."""

    def __init__(self, path):
        self.out = open(path, "wb")
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b""):
        self.ino += 1
        head = "070701" + "".join(f"{v:08x}" for v in (self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0,
                                                         len(name) + 1, 0))
        self.out.write(head.encode() + name.encode() + b"\0")
        self.out.write(b"\0" * (-(110 + len(name) + 1) % 4))
        self.out.write(data)
        self.out.write(b"\0" * (-len(data) % 4))

    def directory(self, name):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d and d not in self.dirs:
                self.dirs.add(d)
                self._entry(d, stat.S_IFDIR | 0o755)

    def file(self, name, source=None, data=None, mode=0o644):
        name = name.strip("/")
        self.directory(os.path.dirname(name))
        if source is not None:
            with open(source, "rb") as f:
                data = f.read()
            mode = os.stat(source).st_mode & 0o777
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        name = name.strip("/")
        self.directory(os.path.dirname(name))
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def close(self):
        self._entry("TRAILER!!!", 0)
        self.out.close()


def build_initramfs(cache, modules_root, init):
    out = os.path.join(cache, "initramfs.cpio")
    cpio = Cpio(out + ".new")
    for d in ["dev", "proc", "sys", "mnt", "tmp", "usr/bin", "usr/sbin", "usr/lib", "usr/lib64"]:
        cpio.directory(d)
    # Debian's merged /usr: the top-level folders are links, as on the host.
    for top in ["bin", "sbin", "lib", "lib64"]:
        cpio.symlink(top, "usr/" + top)
    cpio.file("init", source=init)
    for path in TOOLS + libraries(TOOLS[1:]):
        real = os.path.realpath(path)
        cpio.file(real, source=path)
        # A soname (or the loader's /lib64 name) links to the file.
        link = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
        if link != real:
            cpio.symlink(link, os.path.relpath(real, os.path.dirname(link)))
    cpio.symlink("usr/sbin/mkfs.ext4", "mke2fs")
    if os.path.exists("/etc/mke2fs.conf"):
        cpio.file("etc/mke2fs.conf", source="/etc/mke2fs.conf")
    order = []
    for path in module_order(modules_root):
        cpio.file("modules/" + os.path.basename(path), source=path)
        order.append(os.path.basename(path))
    cpio.file("modules/order", data=("\n".join(order) + "\n").encode())
    files = 0
    for tree in TREES:
        for folder, _, names in os.walk(tree):
            for n in sorted(names):
                path = os.path.join(folder, n)
                if os.path.isfile(path) and not os.path.islink(path):
                    cpio.file("tree" + path, source=path)
                    files += 1
    cpio.close()
    os.replace(out + ".new", out)
    return out, files


def main():
    cache, init = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(cache, exist_ok=True)
    kernel, modules = fetch_kernel(cache)
    initramfs, files = build_initramfs(cache, modules, init)
    print(kernel)
    print(initramfs)
    print(files)


if __name__ == "__main__":
    main()

// nbdkit plugin: a simulated machine's volume as an NBD export
// (`kestrovan machine serve`, docs/machine.md). Every request that changes
// bytes goes through the machine's write path, so the reference driver marks
// it under the machine's lock exactly as `kestrovan machine write` does:
// - pwrite: Machine::Write;
// - zero and trim: Machine::Zero, the driver marks the range and, under the
//   same hold of the lock, the image's range becomes zeros (a punched hole,
//   or written zeros where the file system cannot punch). A trimmed range reads back as zeros,
//   so the image stays a well-defined function of the writes and a restore of
//   a backup is byte-exact; the next backup copies those blocks again.
// - flush, and FUA on any write: fdatasync of the image.
// One Machine per server process, shared by every connection: the driver
// serializes changes (its mutex, then the state file's lock), reads are plain
// positioned reads, so the thread model is fully parallel and a flush on one
// connection covers the writes of all (multi-conn).
#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL
#include <nbdkit-plugin.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "tools/machine_serve.h"

namespace {

std::string g_dir;
std::string g_socket; // removed when the server stops (nbdkit leaves it)
std::unique_ptr<kvtool::Machine> g_machine;
int g_imageFd = -1; // for fdatasync, beside the machine's own handle
int g_lockFd = -1;  // holds kvtool::ServeLockPath(dir) while the server lives

#ifdef KV_NBD_PLANT_UNMARKED_EVERY
// Tests only (the planted plugin): every Nth write lands unmarked.
std::atomic<uint64_t> g_writes{0};
#endif

int Fail(const std::string &what, int err = EIO) {
    nbdkit_error("%s", what.c_str());
    nbdkit_set_error(err);
    return -1;
}

int Config(const char *key, const char *value) {
    if (strcmp(key, "dir") == 0) {
        g_dir = value;
        return 0;
    }
    if (strcmp(key, "socket") == 0) {
        g_socket = value;
        return 0;
    }
    nbdkit_error("unknown parameter '%s' (dir=MACHINE, socket=PATH)", key);
    return -1;
}

int ConfigComplete() {
    if (g_dir.empty()) {
        nbdkit_error("dir=MACHINE is required");
        return -1;
    }
    return 0;
}

// Before the socket opens: the machine, and the lock that says it is served.
int GetReady() {
    std::string error;
    g_lockFd = kvtool::TakeServeLock(g_dir, &error);
    if (g_lockFd < 0) return nbdkit_error("%s", error.c_str()), -1;
    g_machine = kvtool::Machine::Open(g_dir, true, &error);
    if (!g_machine) return nbdkit_error("%s", error.c_str()), -1;
    g_imageFd = open(g_machine->Paths().image.c_str(), O_RDWR | O_CLOEXEC);
    if (g_imageFd < 0) return nbdkit_error("%s: %s", g_machine->Paths().image.c_str(), strerror(errno)), -1;
    return 0;
}

void Unload() {
    g_machine.reset();
    if (g_imageFd >= 0) close(g_imageFd);
    if (g_lockFd < 0) return; // not ours to clean
    if (!g_socket.empty()) unlink(g_socket.c_str());
    kvtool::DropServeLock(g_dir, g_lockFd);
}

int g_handle;
void *Open(int) { return &g_handle; }

int64_t GetSize(void *) { return static_cast<int64_t>(g_machine->VolumeBytes()); }
int Yes(void *) { return 1; }
int No(void *) { return 0; }
int CanFua(void *) { return NBDKIT_FUA_NATIVE; }

int BlockSize(void *, uint32_t *minimum, uint32_t *preferred, uint32_t *maximum) {
    *minimum = 1;
    *preferred = g_machine->SectorBytes() > 4096 ? g_machine->SectorBytes() : 4096;
    *maximum = 0xffffffff;
    return 0;
}

int Durable() {
    if (fdatasync(g_imageFd) != 0) return Fail(std::string("fdatasync: ") + strerror(errno), errno);
    return 0;
}

int Pread(void *, void *buf, uint32_t count, uint64_t offset, uint32_t) {
    std::string error;
    if (!g_machine->Image().ReadAt(offset, buf, count, &error)) return Fail(error);
    return 0;
}

int Pwrite(void *, const void *buf, uint32_t count, uint64_t offset, uint32_t flags) {
    std::string error;
#ifdef KV_NBD_PLANT_UNMARKED_EVERY
    if (++g_writes % KV_NBD_PLANT_UNMARKED_EVERY == 0) {
        fprintf(stderr, "planted: write %llu of %u bytes at %llu left unmarked\n",
                     static_cast<unsigned long long>(g_writes.load()), count, static_cast<unsigned long long>(offset));
        if (!g_machine->Image().WriteAt(offset, buf, count, &error)) return Fail(error);
        return flags & NBDKIT_FLAG_FUA ? Durable() : 0;
    }
#endif
    if (!g_machine->Write(offset, buf, count, &error)) return Fail(error);
    return flags & NBDKIT_FLAG_FUA ? Durable() : 0;
}

// Zeros over [offset, offset + count), marked as one write of that range.
int Zeros(uint32_t count, uint64_t offset, uint32_t flags) {
    if (flags & NBDKIT_FLAG_FAST_ZERO) return nbdkit_set_error(ENOTSUP), -1;
    if (offset > g_machine->VolumeBytes() || count > g_machine->VolumeBytes() - offset)
        return Fail("a zero request past the volume's end", ENOSPC);
    std::string error;
    const bool ok = g_machine->Zero(offset, count, &error);
    if (!ok) return Fail(error);
    return flags & NBDKIT_FLAG_FUA ? Durable() : 0;
}

int Zero(void *, uint32_t count, uint64_t offset, uint32_t flags) { return Zeros(count, offset, flags); }
int Trim(void *, uint32_t count, uint64_t offset, uint32_t flags) {
    return Zeros(count, offset, flags & ~NBDKIT_FLAG_FAST_ZERO);
}
int Flush(void *, uint32_t) { return Durable(); }

nbdkit_plugin MakePlugin() {
    nbdkit_plugin p;
    memset(&p, 0, sizeof p);
    p.name = "kestrovan";
    p.longname = "Kestrovan simulated machine";
    p.version = KV_VERSION;
    p.description = "a simulated machine's volume; every write is marked by its reference driver";
    p.unload = Unload;
    p.config = Config;
    p.config_complete = ConfigComplete;
    p.config_help = "dir=MACHINE  (required) the machine's folder (kestrovan machine init)\n"
                    "socket=PATH  the Unix socket of -U, removed when the server stops";
    p.magic_config_key = "dir";
    p.get_ready = GetReady;
    p.open = Open;
    p.get_size = GetSize;
    p.block_size = BlockSize;
    p.can_write = Yes;
    p.can_flush = Yes;
    p.can_fua = CanFua;
    p.can_trim = Yes;
    p.can_zero = Yes;
    p.can_fast_zero = No;
    p.can_multi_conn = Yes;
    p.is_rotational = No;
    p.pread = Pread;
    p.pwrite = Pwrite;
    p.zero = Zero;
    p.trim = Trim;
    p.flush = Flush;
    p.errno_is_preserved = 0;
    return p;
}

nbdkit_plugin plugin = MakePlugin();

} // namespace

NBDKIT_REGISTER_PLUGIN(plugin)

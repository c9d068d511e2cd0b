// nbdkit plugin: a backup of a repository as an NBD export (`kestrovan restore
// REPO --at N --serve`), so a guest boots or a file system is mounted from a
// backup without restoring it first. Reads give the image the restore would
// write, from the restore's plan (backup/restore.h): each range from the
// newest backup of the chain that holds it, zeros elsewhere; every extent the
// plan takes is checked against its checksum before the export opens.
// Writes land in a throw-away overlay, a file made and unlinked at once in
// the temporary folder: the repository's files are only ever read, and what
// a client wrote goes with the server. Requests run one at a time: the
// overlay's map of written ranges is one structure, and a backup served to
// one guest is not where speed is won.
#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_REQUESTS
#include <nbdkit-plugin.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "backup/restore.h"
#include "hostio/file_io.h"

namespace {

using namespace kvtool;

std::string g_repo, g_socket;
uint32_t g_at = 0;
std::vector<Manifest> g_chain;
std::vector<File> g_data;
std::vector<PlannedRange> g_plan;
uint64_t g_size = 0;
int g_overlay = -1;
// The overlay's written ranges: [start, end) by start, disjoint, merged.
std::map<uint64_t, uint64_t> g_written;

int Fail(const std::string &what, int err = EIO) {
    nbdkit_error("%s", what.c_str());
    nbdkit_set_error(err);
    return -1;
}

int Config(const char *key, const char *value) {
    if (strcmp(key, "repo") == 0) return g_repo = value, 0;
    if (strcmp(key, "socket") == 0) return g_socket = value, 0;
    if (strcmp(key, "at") == 0) {
        char *end = nullptr;
        const unsigned long n = strtoul(value, &end, 10);
        if (*value == '\0' || *end != '\0' || n > UINT32_MAX) return nbdkit_error("at=%s: not a backup number", value), -1;
        g_at = static_cast<uint32_t>(n);
        return 0;
    }
    nbdkit_error("unknown parameter '%s' (repo=REPO, at=N, socket=PATH)", key);
    return -1;
}

int ConfigComplete() {
    if (g_repo.empty()) return nbdkit_error("repo=REPO is required"), -1;
    return 0;
}

// Before the socket opens: the chain checked as a restore checks it, every
// extent it takes read and checked, and the overlay.
int GetReady() {
    const RestoreOutcome opened = OpenChain(g_repo, g_at, &g_chain, &g_data);
    if (opened.status != Status::kOk) return nbdkit_error("%s", opened.error.c_str()), -1;
    g_at = opened.at;
    g_size = opened.volumeBytes;
    g_plan = PlanRestore(g_chain);
    bool damaged = false;
    uint64_t read = 0;
    std::string error;
    if (!ReadPlanned(g_chain, g_data, g_plan, false,
                     [](size_t, uint64_t, const uint8_t *, size_t, std::string *) { return true; }, nullptr, "",
                     &read, &damaged, &error))
        return nbdkit_error("%s", error.c_str()), -1;
    std::string path = files::Join(files::TemporaryFolder(), "kestrovan-overlay-XXXXXX");
    g_overlay = mkstemp(&path[0]);
    if (g_overlay < 0) return nbdkit_error("cannot make the overlay %s: %s", path.c_str(), strerror(errno)), -1;
    unlink(path.c_str());
    if (ftruncate(g_overlay, static_cast<off_t>(g_size)) != 0)
        return nbdkit_error("cannot size the overlay: %s", strerror(errno)), -1;
    return 0;
}

void Unload() {
    if (g_overlay >= 0) close(g_overlay);
    g_data.clear();
    if (!g_socket.empty()) unlink(g_socket.c_str()), unlink((g_socket + ".pid").c_str());
}

int g_handle;
void *Open(int) { return &g_handle; }
int64_t GetSize(void *) { return static_cast<int64_t>(g_size); }
int Yes(void *) { return 1; }
int No(void *) { return 0; }
// Nothing a client writes outlives the server: there is nothing to make durable.
int CanFua(void *) { return NBDKIT_FUA_NATIVE; }
int Flush(void *, uint32_t) { return 0; }

// The backup's bytes of [offset, offset + count).
int ReadBackup(uint8_t *out, uint64_t offset, uint64_t count) {
    const uint64_t end = offset + count;
    auto r = std::upper_bound(g_plan.begin(), g_plan.end(), offset,
                              [](uint64_t at, const PlannedRange &p) { return at < p.offset + p.length; });
    for (uint64_t at = offset; at < end;) {
        if (r == g_plan.end() || r->offset >= end) {
            std::memset(out + (at - offset), 0, static_cast<size_t>(end - at));
            break;
        }
        if (r->offset > at) {
            std::memset(out + (at - offset), 0, static_cast<size_t>(r->offset - at));
            at = r->offset;
        }
        const uint64_t stop = std::min(end, r->offset + r->length);
        const size_t n = static_cast<size_t>(stop - at);
        std::string error;
        if (r->zeros) std::memset(out + (at - offset), 0, n);
        else if (!g_data[r->link].ReadAt(r->dataOffset + (at - r->offset), out + (at - offset), n, &error))
            return Fail(error);
        at = stop;
        ++r;
    }
    return 0;
}

int Pread(void *, void *buf, uint32_t count, uint64_t offset, uint32_t) {
    uint8_t *out = static_cast<uint8_t *>(buf);
    const uint64_t end = offset + count;
    for (uint64_t at = offset; at < end;) {
        auto next = g_written.upper_bound(at);
        if (next != g_written.begin() && std::prev(next)->second > at) {
            // Written by a client: the overlay's bytes.
            const uint64_t stop = std::min(end, std::prev(next)->second);
            const ssize_t got = pread(g_overlay, out + (at - offset), static_cast<size_t>(stop - at), static_cast<off_t>(at));
            if (got != static_cast<ssize_t>(stop - at)) return Fail(std::string("cannot read the overlay: ") + strerror(errno));
            at = stop;
            continue;
        }
        const uint64_t stop = next == g_written.end() ? end : std::min(end, next->first);
        if (ReadBackup(out + (at - offset), at, stop - at) != 0) return -1;
        at = stop;
    }
    return 0;
}

void MarkWritten(uint64_t offset, uint64_t end) {
    auto it = g_written.upper_bound(offset);
    if (it != g_written.begin() && std::prev(it)->second >= offset) --it;
    uint64_t start = offset;
    while (it != g_written.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = g_written.erase(it);
    }
    g_written.emplace(start, end);
}

bool InVolume(uint32_t count, uint64_t offset) { return offset <= g_size && count <= g_size - offset; }

int Pwrite(void *, const void *buf, uint32_t count, uint64_t offset, uint32_t) {
    if (!InVolume(count, offset)) return Fail("a write past the volume's end", ENOSPC);
    const ssize_t put = pwrite(g_overlay, buf, count, static_cast<off_t>(offset));
    if (put != static_cast<ssize_t>(count)) return Fail(std::string("cannot write the overlay: ") + strerror(errno));
    MarkWritten(offset, offset + count);
    return 0;
}

int Zeros(uint32_t count, uint64_t offset, uint32_t flags) {
    if (flags & NBDKIT_FLAG_FAST_ZERO) return nbdkit_set_error(ENOTSUP), -1;
    if (!InVolume(count, offset)) return Fail("a zero request past the volume's end", ENOSPC);
    if (fallocate(g_overlay, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), count) != 0) {
        static const std::vector<char> zeros(1 << 20);
        for (uint64_t done = 0; done < count;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), count - done));
            if (pwrite(g_overlay, zeros.data(), n, static_cast<off_t>(offset + done)) != static_cast<ssize_t>(n))
                return Fail(std::string("cannot write the overlay: ") + strerror(errno));
            done += n;
        }
    }
    MarkWritten(offset, offset + count);
    return 0;
}

int Zero(void *, uint32_t count, uint64_t offset, uint32_t flags) { return Zeros(count, offset, flags); }
int Trim(void *, uint32_t count, uint64_t offset, uint32_t flags) {
    return Zeros(count, offset, flags & ~NBDKIT_FLAG_FAST_ZERO);
}

nbdkit_plugin MakePlugin() {
    nbdkit_plugin p;
    memset(&p, 0, sizeof p);
    p.name = "kestrovan-backup";
    p.longname = "Kestrovan backup";
    p.version = KV_VERSION;
    p.description = "a backup of a Kestrovan repository; writes go to a throw-away overlay";
    p.unload = Unload;
    p.config = Config;
    p.config_complete = ConfigComplete;
    p.config_help = "repo=REPO    (required) the repository\n"
                    "at=N         the backup (default: the last)\n"
                    "socket=PATH  the Unix socket of -U, removed when the server stops";
    p.magic_config_key = "repo";
    p.get_ready = GetReady;
    p.open = Open;
    p.get_size = GetSize;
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

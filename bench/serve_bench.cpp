// `kestrovan machine serve` against nbdkit's own file plugin on the same
// image: writes over one connection with 16 in flight (libnbd's async API),
// tracking on, so every write of ours is marked under the machine's lock;
// round by round (paired_rows.h), each run from a warm image with nothing
// dirty. And what an increment stores after mkfs.ext4 of a 1 GiB volume:
// mkfs's own calls, traced on a scratch file, replayed in order through the
// export (writes, discards and zero requests), then a backup.
#include <libnbd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired_rows.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kVolume = 64ull << 20;
constexpr int kDepth = 16;

struct Server {
    pid_t pid = -1;
    nbd_handle *nbd = nullptr;
};

pid_t Spawn(const std::vector<std::string> &args) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard output is the benchmark's JSON.
        dup2(2, 1);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

bool Run(const std::vector<std::string> &args) {
    const pid_t pid = Spawn(args);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A tracked machine, served: the tool's server on a socket of its own.
struct Served {
    std::string machine;
    Server server;
};

// Started once, stopped at exit: the machine (tracking on), our server and
// nbdkit's file plugin on the machine's image; for the mkfs case, a 1 GiB
// machine of its own, served.
struct Bench {
    fs::path dir;
    std::string tool;
    Served ours;
    Server file;
    std::string error;

    Bench() {
        const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
        tool = (bin / "kestrovan").string();
        dir = fs::temp_directory_path() / ("kv-serve-bench-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        ours = Serve("m", kVolume);
        if (!error.empty()) return;
        file = Start({"nbdkit", "--foreground", "--pidfile", (dir / "file.pid").string(), "--unix",
                      (dir / "file.sock").string(), "file", "file=" + ours.machine + "/volume.img"},
                     dir / "file.sock", dir / "file.pid");
    }

    // A machine of `bytes` in dir/name, its full copy in dir/name.repo
    // (tracking on), served on dir/name.sock.
    Served Serve(const std::string &name, uint64_t bytes) {
        Served s;
        s.machine = (dir / name).string();
        if (!Run({tool, "machine", "init", s.machine, "--size", std::to_string(bytes)}) ||
            !Run({tool, "backup", s.machine, "--to", s.machine + ".repo", "--quiet"})) {
            error = "cannot make a tracked machine with " + tool;
            return s;
        }
        const std::string socket = s.machine + ".sock";
        s.server = Start({tool, "machine", "serve", s.machine, "--socket", socket}, socket,
                         fs::path(s.machine) / "serve.pid");
        return s;
    }

    Server Start(const std::vector<std::string> &args, const fs::path &socket, const fs::path &pidfile) {
        Server s;
        s.pid = Spawn(args);
        for (int i = 0; i < 500 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s.nbd = nbd_create();
        if (!s.nbd || nbd_connect_unix(s.nbd, socket.c_str()) != 0) {
            error = std::string("cannot connect to ") + socket.string() + ": " + (nbd_get_error() ? nbd_get_error() : "");
            if (s.nbd) nbd_close(s.nbd), s.nbd = nullptr;
        }
        return s;
    }

    static void Stop(Server *s) {
        if (s->nbd) nbd_shutdown(s->nbd, 0), nbd_close(s->nbd), s->nbd = nullptr;
        if (s->pid > 0) kill(s->pid, SIGTERM), waitpid(s->pid, nullptr, 0), s->pid = -1;
    }

    ~Bench() {
        Stop(&ours.server);
        Stop(&file);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Bench &Shared() {
    static Bench bench;
    return bench;
}

int Completed(void *user, int *) {
    --*static_cast<int *>(user);
    return 1; // retired
}

// `count` writes of `size` bytes, kDepth in flight: at random aligned offsets
// (4 KiB) or in order (1 MiB).
void Writes(nbd_handle *nbd, size_t size, int count, std::mt19937_64 &rng, const std::vector<char> &data) {
    int inFlight = 0, issued = 0;
    nbd_completion_callback done;
    done.callback = Completed;
    done.user_data = &inFlight;
    done.free = nullptr;
    uint64_t next = 0;
    while (issued < count || inFlight > 0) {
        while (inFlight < kDepth && issued < count) {
            uint64_t offset;
            if (size < (1u << 20)) {
                offset = rng() % (kVolume / size) * size;
            } else {
                offset = next;
                next = (next + size) % kVolume;
            }
            if (nbd_aio_pwrite(nbd, data.data(), size, offset, done, 0) < 0) throw kvbench::RowError{nbd_get_error()};
            ++inFlight, ++issued;
        }
        if (nbd_poll(nbd, -1) < 0) throw kvbench::RowError{nbd_get_error()};
    }
}

// --- mkfs.ext4's calls, traced and replayed ---------------------------------

struct Call {
    enum Kind { kWrite, kTrim, kZero } kind;
    uint64_t offset, length;
};

// mkfs.ext4 of a sparse file of `bytes` under strace: its writes, discards
// (a punched hole, as on a device that discards) and zero requests on that
// file, in order. Any other call that writes to it would go unseen: refused.
std::vector<Call> TraceMkfs(const fs::path &dir, uint64_t bytes) {
    const std::string image = (dir / "mkfs.img").string(), trace = (dir / "mkfs.trace").string();
    {
        std::ofstream(image).close();
        fs::resize_file(image, bytes);
    }
    if (!Run({"strace", "-f", "-y", "-s", "0", "-o", trace, "-e",
              "trace=write,pwrite64,writev,pwritev,pwritev2,fallocate,ioctl,copy_file_range,sendfile,mmap",
              "mkfs.ext4", "-q", "-F", image}))
        throw kvbench::RowError{"mkfs.ext4 under strace failed (are strace and e2fsprogs installed?)"};
    const std::regex pwrite(R"(pwrite64\(\d+<([^>]*)>, [^,]*, (\d+), (\d+)\) = (\d+))");
    const std::regex falloc(R"(fallocate\(\d+<([^>]*)>, ([A-Z_|0-9x]+), (\d+), (\d+)\) = 0)");
    std::vector<Call> calls;
    std::ifstream in(trace);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (line.find("<" + image + ">") == std::string::npos) continue;
        if (std::regex_search(line, m, pwrite) && m[1] == image) {
            if (m[2] != m[4]) throw kvbench::RowError{"a short write in mkfs's trace: " + line};
            calls.push_back({Call::kWrite, std::stoull(m[3]), std::stoull(m[2])});
        } else if (std::regex_search(line, m, falloc) && m[1] == image) {
            const std::string mode = m[2];
            const Call::Kind kind = mode.find("PUNCH_HOLE") != std::string::npos ? Call::kTrim : Call::kZero;
            if (kind == Call::kZero && mode.find("ZERO_RANGE") == std::string::npos)
                throw kvbench::RowError{"a fallocate mode the replay does not know: " + line};
            calls.push_back({kind, std::stoull(m[3]), std::stoull(m[4])});
        } else if (line.find("ioctl(") == std::string::npos && line.find("mmap(") == std::string::npos) {
            throw kvbench::RowError{"a call on the image the replay does not make: " + line};
        } else if (line.find("mmap(") != std::string::npos && line.find("PROT_WRITE") != std::string::npos &&
                   line.find("MAP_SHARED") != std::string::npos) {
            throw kvbench::RowError{"mkfs mapped the image for writing: " + line};
        }
    }
    if (calls.empty()) throw kvbench::RowError{"no write of mkfs.ext4 in its trace"};
    return calls;
}

// The calls made again through the export, in order: a write carries the
// bytes mkfs left there (the last call on a byte decides what it holds, so
// the image ends as mkfs's own), a discard is a trim, a zero range a zero
// request; then a flush.
void Replay(nbd_handle *nbd, const std::vector<Call> &calls, const std::string &image) {
    std::ifstream in(image, std::ios::binary);
    std::vector<char> bytes;
    for (const Call &c : calls) {
        int rc = 0;
        if (c.kind == Call::kWrite) {
            bytes.resize(c.length);
            in.seekg(static_cast<std::streamoff>(c.offset));
            in.read(bytes.data(), static_cast<std::streamsize>(c.length));
            rc = nbd_pwrite(nbd, bytes.data(), c.length, c.offset, 0);
        } else if (c.kind == Call::kTrim) {
            rc = nbd_trim(nbd, c.length, c.offset, 0);
        } else {
            rc = nbd_zero(nbd, c.length, c.offset, 0);
        }
        if (rc != 0) throw kvbench::RowError{std::string("replay: ") + nbd_get_error()};
    }
    if (nbd_flush(nbd, 0) != 0) throw kvbench::RowError{std::string("replay: ") + nbd_get_error()};
}

constexpr uint64_t kMkfsVolume = 1ull << 30;

// mkfs's calls, traced once, and the 1 GiB machine they are replayed on.
struct Mkfs {
    Served served;
    std::vector<Call> calls;
    uint64_t touched = 0; // the bytes of mkfs's calls, summed (overlaps counted each time)

    explicit Mkfs(Bench &b) {
        if (!b.error.empty()) throw kvbench::RowError{b.error};
        calls = TraceMkfs(b.dir, kMkfsVolume);
        for (const Call &c : calls) touched += c.length;
        served = b.Serve("mkfs", kMkfsVolume);
        if (!b.error.empty()) {
            Bench::Stop(&served.server);
            throw kvbench::RowError{b.error};
        }
    }
    ~Mkfs() { Bench::Stop(&served.server); }
    Mkfs(const Mkfs &) = delete;
    Mkfs &operator=(const Mkfs &) = delete;
};

Mkfs &MkfsCase() {
    static Mkfs mkfs(Shared());
    return mkfs;
}

// The bytes the newest backup of `repo` stored: its data file and manifest.
double StoredBytes(const std::string &repo) {
    fs::path newest;
    for (const auto &entry : fs::directory_iterator(repo)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("backup-", 0) == 0 && entry.path().extension() == ".manifest" &&
            (newest.empty() || name > newest.filename().string()))
            newest = entry.path();
    }
    if (newest.empty()) throw kvbench::RowError{"no backup in " + repo};
    fs::path data = newest;
    data.replace_extension(".data");
    return static_cast<double>(fs::file_size(newest) + (fs::exists(data) ? fs::file_size(data) : 0));
}

} // namespace

int main(int argc, char **argv) {
    kvbench::Rows rows;
    // Speed at least 0.8x nbdkit's file plugin for 4 KiB writes, 0.9x for 1 MiB.
    struct Size {
        const char *name;
        size_t bytes;
        int count;
        const char *goal;
    };
    for (const Size &size : {Size{"serve/write4k", 4096, 512, "goal<=1.25"}, Size{"serve/write1m", 1u << 20, 32, "goal<=1.11"}}) {
        auto writes = [size](bool ours) {
            return [size, ours] {
                Bench &b = Shared();
                if (!b.error.empty()) throw kvbench::RowError{b.error};
                static std::mt19937_64 rng(size.bytes);
                const std::vector<char> data(size.bytes, 0x5a);
                Writes(ours ? b.ours.server.nbd : b.file.nbd, size.bytes, size.count, rng, data);
            };
        };
        rows.Add(size.name)
            .Warm({Shared().ours.machine + "/volume.img"})
            .Bytes(static_cast<double>(size.bytes) * size.count)
            .Case(writes(true))
            .Baseline(std::string(size.goal) + " nbdkit's file plugin, 16 in flight", writes(false));
    }
    // What mkfs.ext4 of a 1 GiB volume costs the next increment: its calls
    // through the export (mkfs discards the whole volume, so every block is
    // marked), then the backup. At most 1 % of the volume stored.
    rows.Add("serve/mkfs_ext4_1GiB")
        .Case(
            [](kvbench::Counters &c) {
                Mkfs &m = MkfsCase();
                Replay(m.served.server.nbd, m.calls, (Shared().dir / "mkfs.img").string());
                if (!Run({Shared().tool, "backup", m.served.machine, "--to", m.served.machine + ".repo", "--quiet"}))
                    throw kvbench::RowError{"the backup after mkfs failed"};
                const double stored = StoredBytes(m.served.machine + ".repo");
                c["stored_mib"] = stored / (1 << 20);
                c["stored_pct"] = stored * 100 / static_cast<double>(kMkfsVolume);
                c["mkfs_calls"] = static_cast<double>(m.calls.size());
                c["mkfs_mib"] = static_cast<double>(m.touched) / (1 << 20);
            },
            "mkfs's calls replayed through the export, then a backup check:stored_pct<=1");
    return rows.Main(argc, argv);
}

// `kestrovan machine serve` against nbdkit's own file plugin on the same
// image: writes over one connection with 16 in flight (libnbd's async API),
// tracking on, so every write of ours is marked under the machine's lock.
#include <benchmark/benchmark.h>
#include <libnbd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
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

// Started once, stopped at exit: the machine (tracking on), our server and
// nbdkit's file plugin on the machine's image.
struct Bench {
    fs::path dir;
    Server ours, file;
    std::string error;

    Bench() {
        const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
        const std::string tool = (bin / "kestrovan").string();
        dir = fs::temp_directory_path() / ("kv-serve-bench-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string machine = (dir / "m").string();
        if (!Run({tool, "machine", "init", machine, "--size", std::to_string(kVolume)}) ||
            !Run({tool, "backup", machine, "--to", (dir / "repo").string(), "--quiet"})) {
            error = "cannot make a tracked machine with " + tool;
            return;
        }
        ours = Start({tool, "machine", "serve", machine, "--socket", (dir / "ours.sock").string()},
                     dir / "ours.sock", fs::path(machine) / "serve.pid");
        file = Start({"nbdkit", "--foreground", "--pidfile", (dir / "file.pid").string(), "--unix",
                      (dir / "file.sock").string(), "file", "file=" + machine + "/volume.img"},
                     dir / "file.sock", dir / "file.pid");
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

    ~Bench() {
        for (Server *s : {&ours, &file}) {
            if (s->nbd) nbd_shutdown(s->nbd, 0), nbd_close(s->nbd);
            if (s->pid > 0) kill(s->pid, SIGTERM), waitpid(s->pid, nullptr, 0);
        }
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
bool Writes(nbd_handle *nbd, size_t size, int count, std::mt19937_64 &rng, const std::vector<char> &data) {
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
            if (nbd_aio_pwrite(nbd, data.data(), size, offset, done, 0) < 0) return false;
            ++inFlight, ++issued;
        }
        if (nbd_poll(nbd, -1) < 0) return false;
    }
    return true;
}

void Serve(benchmark::State &state, bool ours, size_t size, int count, const char *label) {
    Bench &b = Shared();
    if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
    nbd_handle *nbd = ours ? b.ours.nbd : b.file.nbd;
    std::mt19937_64 rng(size);
    std::vector<char> data(size, 0x5a);
    for (auto _ : state)
        if (!Writes(nbd, size, count, rng, data)) return state.SkipWithError(nbd_get_error());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * static_cast<int64_t>(size));
    if (label) state.SetLabel(label);
}

// Speed at least 0.8x nbdkit's file plugin for 4 KiB writes, 0.9x for 1 MiB.
const bool registered = [] {
    benchmark::RegisterBenchmark("serve/write4k", Serve, true, size_t{4096}, 512, nullptr)->UseRealTime();
    benchmark::RegisterBenchmark("serve/write4k:baseline", Serve, false, size_t{4096}, 512,
                                 "goal<=1.25 nbdkit's file plugin, 16 in flight")
        ->UseRealTime();
    benchmark::RegisterBenchmark("serve/write1m", Serve, true, size_t{1} << 20, 32, nullptr)->UseRealTime();
    benchmark::RegisterBenchmark("serve/write1m:baseline", Serve, false, size_t{1} << 20, 32,
                                 "goal<=1.11 nbdkit's file plugin, 16 in flight")
        ->UseRealTime();
    return true;
}();

} // namespace

// The module's own cost, natively, against the platform calls it has to make.
// The volume's device is an instant driver, so what is left is the module and
// the stand-in's calls; a baseline makes the same calls itself in the same run.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "bench/direct_calls.h"
#include "bench/instant_driver.h"
#include "bench/paired_runs.h"
#include "kestrovan/kestrovan.h"
#include "kvwin32_test.h"
#include "frame/objects.h"
#include "frame/result.h"
#include "monitor/driver/records.h"

// Every malloc of the process, counted: the stand-in and the C++ runtime
// allocate through it, the module through HeapAlloc (counted by the stand-in).
// Not under AddressSanitizer, which owns the allocator there.
namespace {
std::atomic<unsigned long> mallocs{0};
}
#ifndef __SANITIZE_ADDRESS__
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *malloc(size_t bytes) {
    mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(bytes);
}
extern "C" void *calloc(size_t count, size_t bytes) {
    mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, bytes);
}
extern "C" void *realloc(void *block, size_t bytes) {
    mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, bytes);
}
#endif

namespace {

using kvbench::kFile;
using kvbench::kLargest;
using kvbench::kPath;

class InstantTarget : public kvw::DeviceControlTarget {
public:
    kvbench::InstantDriver driver;
    BOOL Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD *returned,
                 DWORD *error) override {
        uint32_t got = 0;
        const bool ok = driver.Control(code, in, inSize, out, outSize, &got);
        *returned = got;
        *error = ok ? 0 : ERROR_INVALID_FUNCTION;
        return ok ? TRUE : FALSE;
    }
};

// Drive Q: on a fresh folder, its device the instant driver.
struct Volume {
    std::string root;
    InstantTarget target;

    explicit Volume(uint64_t sectors) {
        // tmpfs where there is one: the disk's own noise stays out.
        char pattern[] = "/dev/shm/kv-bench-XXXXXX";
        char fallback[] = "/tmp/kv-bench-XXXXXX";
        const char *made = mkdtemp(pattern);
        root = made != nullptr ? made : mkdtemp(fallback);
        target.driver.sectors = sectors;
        kvw::VolumeConfig config;
        config.letter = 'Q';
        config.rootDir = root;
        config.device = &target;
        kvw::MountVolume(config);
    }
    ~Volume() {
        kvw::UnmountAll();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

IDiskMonitor *NewMonitor() {
    void *creator = nullptr;
    if (VXCreateObject(0x10000, 0x16400, &creator) != 0) return nullptr;
    auto *made = static_cast<CVxBaseCreator<IDiskMonitor> *>(creator);
    IDiskMonitor *monitor = made->CreateInstance();
    made->Release();
    return monitor;
}

// Sectors for a bitmap of `bytes` bytes at granularity 1 (below 0x80000).
uint64_t SectorsFor(uint32_t bytes) { return uint64_t{bytes} * 8 - 8; }

void *Aligned(size_t bytes) {
    void *block = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
    memset(block, 0, bytes);
    return block;
}

const char *const kCounted[] = {"CreateFileA",    "DeviceIoControl", "GetDiskFreeSpaceA", "SetFilePointer",
                                "ReadFile",       "WriteFile",       "DeleteFileA",       "CloseHandle",
                                "GetLastError",   "HeapAlloc",       "HeapFree",          "GetProcessHeap",
                                "OutputDebugStringA", "_vsnprintf"};

// The calls of one more run of `body`, one counter per function and their sum.
template <class Body>
void CountCalls(benchmark::State &state, Body body) {
    kvw::ResetCounters();
    body();
    unsigned long total = 0;
    for (const char *name : kCounted) {
        const unsigned long n = kvw::CallCount(name);
        total += n;
        if (n != 0) state.counters[name] = static_cast<double>(n);
    }
    state.counters["calls"] = static_cast<double>(total);
}

// --- OpenVolume -----------------------------------------------------------
// "fresh": no bitmap file on the volume; "own": the module's file from the
// run before, deleted and written anew. Both close the volume opened before.

void RemoveFile(benchmark::State &state, bool fresh) {
    if (!fresh) return;
    state.PauseTiming();
    DeleteFileA(kFile);
    state.ResumeTiming();
}

void OpenVolumeCase(benchmark::State &state, bool fresh) {
    const uint32_t bytes = static_cast<uint32_t>(state.range(0));
    Volume volume(SectorsFor(bytes));
    IDiskMonitor *monitor = NewMonitor();
    ResultCode result = monitor->OpenVolume(kPath);
    for (auto _ : state) {
        RemoveFile(state, fresh);
        result |= monitor->OpenVolume(kPath);
    }
    if (fresh) DeleteFileA(kFile);
    CountCalls(state, [&] { result |= monitor->OpenVolume(kPath); });
    if (result != 0) state.SkipWithError("OpenVolume failed");
    // The calls of one open, as the module has always made them.
    state.SetLabel(fresh ? "check:calls==19" : "check:calls==23");
    monitor->Release();
}

void OpenVolumeBaseline(benchmark::State &state, bool fresh, bool minimal) {
    const uint32_t bytes = static_cast<uint32_t>(state.range(0));
    Volume volume(SectorsFor(bytes));
    kvbench::DirectOpen open(&DeviceIoControl, minimal);
    const char *failed = open.Run();
    for (auto _ : state) {
        RemoveFile(state, fresh);
        if (const char *now = open.Run()) failed = now;
    }
    if (fresh) DeleteFileA(kFile);
    CountCalls(state, [&] {
        if (const char *now = open.Run()) failed = now;
    });
    if (failed != nullptr) state.SkipWithError(failed);
    state.SetLabel(minimal ? "goal<=1.3" : "goal<=1.05");
}

void OpenFresh(benchmark::State &state) { OpenVolumeCase(state, true); }
void OpenFreshZeroed(benchmark::State &state) { OpenVolumeBaseline(state, true, false); }
void OpenFreshMinimal(benchmark::State &state) { OpenVolumeBaseline(state, true, true); }
void OpenOwn(benchmark::State &state) { OpenVolumeCase(state, false); }
void OpenOwnZeroed(benchmark::State &state) { OpenVolumeBaseline(state, false, false); }
void OpenOwnMinimal(benchmark::State &state) { OpenVolumeBaseline(state, false, true); }


// --- GetMonitorBitmap -----------------------------------------------------

// The driver's bitmap at a 32-bit address, as the record carries it.
void *LowBitmap(size_t bytes) {
    void *at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    memset(at, 0x5A, bytes);
    return at;
}

// One source and one destination per size, shared by the case and its
// baselines, so that all copy between the same addresses.
struct Buffers {
    void *source;
    void *buffer;
};
Buffers BuffersFor(uint32_t bytes) {
    static std::map<uint32_t, Buffers> made;
    auto found = made.find(bytes);
    if (found != made.end()) return found->second;
    Buffers b{LowBitmap(bytes), Aligned(bytes)};
    made[bytes] = b;
    return b;
}

struct BitmapSetup {
    uint32_t bytes;
    Volume volume;
    void *source;
    void *buffer;

    explicit BitmapSetup(benchmark::State &state)
        : bytes(static_cast<uint32_t>(state.range(0))), volume(SectorsFor(kLargest - 1)) {
        const Buffers b = BuffersFor(bytes);
        source = b.source;
        buffer = b.buffer;
        volume.target.driver.bitmap = source;
        volume.target.driver.bitmapBytes = bytes;
    }
};

void AllocationsPerCall(benchmark::State &state, unsigned long mallocsBefore, unsigned long heapBefore) {
    const double calls = static_cast<double>(state.iterations());
    state.counters["allocs"] =
        static_cast<double>(mallocs.load() - mallocsBefore + kvw::CallCount("HeapAlloc") - heapBefore) / calls;
}

void GetBitmapCase(benchmark::State &state) {
    BitmapSetup setup(state);
    IDiskMonitor *monitor = NewMonitor();
    ResultCode result = monitor->OpenVolume(kPath);
    kvw::ResetCounters();
    const unsigned long before = mallocs.load();
    for (auto _ : state) {
        result |= monitor->GetMonitorBitmap(setup.buffer, setup.bytes);
        benchmark::ClobberMemory();
    }
    AllocationsPerCall(state, before, 0);
    CountCalls(state, [&] { result |= monitor->GetMonitorBitmap(setup.buffer, setup.bytes); });
    if (result != 0) state.SkipWithError("GetMonitorBitmap failed");
    state.SetLabel("check:allocs==0");
    state.SetBytesProcessed(state.iterations() * int64_t{setup.bytes});
    monitor->Release();
}

void GetBitmapMemcpy(benchmark::State &state) {
    BitmapSetup setup(state);
    for (auto _ : state) {
        memcpy(setup.buffer, setup.source, setup.bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t{setup.bytes});
    if (setup.bytes >= kLargest - 1) state.SetLabel("goal<=1.053"); // at least 0.95x memcpy's speed
}

// Request 2, the line, the copy and request 3, made directly.
void GetBitmapCalls(benchmark::State &state) {
    BitmapSetup setup(state);
    HANDLE volume = kvbench::OpenDevice();
    auto once = [&] { kvbench::DirectBitmap(&DeviceIoControl, volume, setup.buffer, setup.bytes); };
    for (auto _ : state) {
        once();
        benchmark::ClobberMemory();
    }
    CountCalls(state, once);
    CloseHandle(volume);
    state.SetBytesProcessed(state.iterations() * int64_t{setup.bytes});
    state.SetLabel("goal<=1.1");
}

} // namespace

// Each case runs right beside its baselines in every round (paired_runs.h).
int main(int argc, char **argv) {
    const std::vector<kvbench::Family> families = {
        {"module/OpenVolume.fresh", OpenFresh},
        {"module/OpenVolume.fresh:baseline.zeroed", OpenFreshZeroed},
        {"module/OpenVolume.fresh:baseline.minimal", OpenFreshMinimal},
        {"module/OpenVolume.own", OpenOwn},
        {"module/OpenVolume.own:baseline.zeroed", OpenOwnZeroed},
        {"module/OpenVolume.own:baseline.minimal", OpenOwnMinimal},
        {"module/GetMonitorBitmap", GetBitmapCase},
        {"module/GetMonitorBitmap:baseline.memcpy", GetBitmapMemcpy},
        {"module/GetMonitorBitmap:baseline.calls", GetBitmapCalls},
    };
    return kvbench::RunPaired(argc, argv, families, {4096, 65536, kLargest - 1});
}

// The module's own cost, natively, against the platform calls it has to make.
// The volume's device is an instant driver, so what is left is the module and
// the stand-in's calls; a baseline makes the same calls itself in the same run.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "bench/instant_driver.h"
#include "kestrovan/kestrovan.h"
#include "kvwin32_test.h"
#include "module/objects.h"
#include "module/result.h"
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

constexpr char kDevice[] = "\\\\.\\Q:";
constexpr char kRoot[] = "\\\\.\\Q:\\";
constexpr char kFile[] = "\\\\.\\Q:\\QZMONBMP.SYS";
constexpr uint32_t kLargest = 524288;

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
    ResultCode result = monitor->OpenVolume("Q:\\");
    for (auto _ : state) {
        RemoveFile(state, fresh);
        result |= monitor->OpenVolume("Q:\\");
    }
    if (fresh) DeleteFileA(kFile);
    CountCalls(state, [&] { result |= monitor->OpenVolume("Q:\\"); });
    if (result != 0) state.SkipWithError("OpenVolume failed");
    // The calls of one open, as the module has always made them.
    state.SetLabel(fresh ? "check:calls==19" : "check:calls==23");
    monitor->Release();
}

// The required calls made directly; the data buffer is the cheapest zeroed
// block the platform gives, or (minimal) a static buffer and no name buffer.
struct DirectOpen {
    HANDLE volume = INVALID_HANDLE_VALUE;
    bool minimal;

    explicit DirectOpen(bool minimal) : minimal(minimal) {}
    ~DirectOpen() {
        if (volume != INVALID_HANDLE_VALUE) CloseHandle(volume);
    }

    uint64_t Length() {
        kv::MonitorLengthRecord record{};
        record.magic = kv::kRecordMagic;
        DWORD returned = 0;
        DeviceIoControl(volume, kv::kRequest5Length, &record, sizeof record, &record, sizeof record, &returned,
                        nullptr);
        return record.volumeLength;
    }

    bool Run() {
        alignas(64) static uint8_t staticData[kLargest + 4096] = {'Q', 'Z', 'M', 'N'};
        if (volume != INVALID_HANDLE_VALUE) CloseHandle(volume);
        volume = CreateFileA(kDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (volume == INVALID_HANDLE_VALUE) return false;
        const uint64_t length = Length();
        char *name = nullptr;
        if (!minimal) {
            name = static_cast<char *>(HeapAlloc(GetProcessHeap(), 0, sizeof kDevice + 260));
            memcpy(name, kFile, sizeof kFile);
        }
        const char *path = minimal ? kFile : name;
        HANDLE existing =
            CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (existing != INVALID_HANDLE_VALUE) {
            if (!minimal) {
                LONG high = 0;
                SetFilePointer(existing, 0, &high, FILE_BEGIN);
                uint32_t head = 0;
                DWORD read = 0;
                ReadFile(existing, &head, sizeof head, &read, nullptr);
            }
            CloseHandle(existing);
            DeleteFileA(path);
        }
        if (!minimal) GetLastError();
        HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        if (!minimal) {
            USHORT format = COMPRESSION_FORMAT_NONE;
            DWORD returned = 0;
            DeviceIoControl(file, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned, nullptr);
            HeapFree(GetProcessHeap(), 0, name);
        }
        DWORD sectorsPerCluster = 0, sectorBytes = 0, freeClusters = 0, totalClusters = 0;
        GetDiskFreeSpaceA(kRoot, &sectorsPerCluster, &sectorBytes, &freeClusters, &totalClusters);
        const uint64_t again = minimal ? length : Length();
        const uint32_t bitmapBytes = static_cast<uint32_t>((again + 1 + 7) / 8);
        const uint32_t size = ((bitmapBytes + sectorBytes - 1) / sectorBytes + 1) * sectorBytes;
        uint8_t *data = staticData;
        if (!minimal) {
            data = static_cast<uint8_t *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
            memcpy(data, &kv::kRecordMagic, sizeof kv::kRecordMagic);
        }
        DWORD written = 0;
        const BOOL ok = WriteFile(file, data, size, &written, nullptr);
        if (!minimal) HeapFree(GetProcessHeap(), 0, data);
        CloseHandle(file);
        return ok != FALSE;
    }
};

void OpenVolumeBaseline(benchmark::State &state, bool fresh, bool minimal) {
    const uint32_t bytes = static_cast<uint32_t>(state.range(0));
    Volume volume(SectorsFor(bytes));
    DirectOpen open(minimal);
    bool ok = open.Run();
    for (auto _ : state) {
        RemoveFile(state, fresh);
        ok &= open.Run();
    }
    if (fresh) DeleteFileA(kFile);
    CountCalls(state, [&] { ok &= open.Run(); });
    if (!ok) state.SkipWithError("a call failed");
    state.SetLabel(minimal ? "goal<=1.3" : "goal<=1.05");
}

void OpenFresh(benchmark::State &state) { OpenVolumeCase(state, true); }
void OpenFreshZeroed(benchmark::State &state) { OpenVolumeBaseline(state, true, false); }
void OpenFreshMinimal(benchmark::State &state) { OpenVolumeBaseline(state, true, true); }
void OpenOwn(benchmark::State &state) { OpenVolumeCase(state, false); }
void OpenOwnZeroed(benchmark::State &state) { OpenVolumeBaseline(state, false, false); }
void OpenOwnMinimal(benchmark::State &state) { OpenVolumeBaseline(state, false, true); }

#define KV_SIZES ->Arg(4096)->Arg(65536)->Arg(kLargest - 1)->UseRealTime()
BENCHMARK(OpenFresh)->Name("module/OpenVolume.fresh") KV_SIZES;
BENCHMARK(OpenFreshZeroed)->Name("module/OpenVolume.fresh:baseline.zeroed") KV_SIZES;
BENCHMARK(OpenFreshMinimal)->Name("module/OpenVolume.fresh:baseline.minimal") KV_SIZES;
BENCHMARK(OpenOwn)->Name("module/OpenVolume.own") KV_SIZES;
BENCHMARK(OpenOwnZeroed)->Name("module/OpenVolume.own:baseline.zeroed") KV_SIZES;
BENCHMARK(OpenOwnMinimal)->Name("module/OpenVolume.own:baseline.minimal") KV_SIZES;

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
    ResultCode result = monitor->OpenVolume("Q:\\");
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

// The trace line as the module must send it: the prefix, the message
// formatted behind it in a zeroed 500-byte line, one debugger call.
void TraceLine(const char *format, ...) {
    char line[500];
    memset(line, 0, sizeof line);
    memcpy(line, "Kestrovan", 9);
    va_list args;
    va_start(args, format);
    _vsnprintf(line + 9, sizeof line - 10, format, args);
    va_end(args);
    OutputDebugStringA(line);
}

// Request 2, the line, the copy and request 3, made directly.
void GetBitmapCalls(benchmark::State &state) {
    BitmapSetup setup(state);
    HANDLE volume = CreateFileA(kDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    auto once = [&] {
        kv::MonitorBitmapRecord record{};
        record.magic = kv::kRecordMagic;
        DWORD returned = 0;
        DeviceIoControl(volume, kv::kRequest2TakeBitmap, &record, sizeof record, &record, sizeof record, &returned,
                        nullptr);
        TraceLine("GetMonitorBitmap sys=%I64u,buf=%u\n", static_cast<unsigned long long>(record.bitmapSize),
                  setup.bytes);
        memcpy(setup.buffer, reinterpret_cast<const void *>(uintptr_t{record.bitmapAddress}), setup.bytes);
        DeviceIoControl(volume, kv::kRequest3ReturnBitmap, &record, sizeof record, nullptr, 0, &returned, nullptr);
    };
    for (auto _ : state) {
        once();
        benchmark::ClobberMemory();
    }
    CountCalls(state, once);
    CloseHandle(volume);
    state.SetBytesProcessed(state.iterations() * int64_t{setup.bytes});
    state.SetLabel("goal<=1.1");
}

BENCHMARK(GetBitmapCase)->Name("module/GetMonitorBitmap") KV_SIZES;
BENCHMARK(GetBitmapMemcpy)->Name("module/GetMonitorBitmap:baseline.memcpy") KV_SIZES;
BENCHMARK(GetBitmapCalls)->Name("module/GetMonitorBitmap:baseline.calls") KV_SIZES;

} // namespace

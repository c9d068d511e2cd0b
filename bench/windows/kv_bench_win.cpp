// The module's cost under Windows: the real Kestrovan.dll, its driver requests
// answered at once through its DeviceIoControl import, every other call the
// system's. Each case runs beside baselines that make the required calls
// themselves, interleaved, in the same process. Prints Google Benchmark's JSON
// shape (median aggregates) for scripts/bench-table.
//
//   kv_bench_win.exe [--repetitions=N] [--min_time=SECONDS] [--filter=TEXT]
//
// --filter keeps the cases whose name holds TEXT, with their baselines.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bitmap_maps.h"
#include "bench/direct_calls.h"
#include "bench/instant_driver.h"
#include "kestrovan/hostkit_bits.h"
#include "kestrovan/kestrovan.h"
#include "monitor/driver/records.h"
#include "refdriver/low_memory.h"
#include "refdriver/monitor_driver.h"
#include "testkit/import_patch.h"
#include "testkit/testkit.h"

namespace {

using kvbench::kFile;
using kvbench::kLargest;
using kvbench::kPath;

[[noreturn]] void Fatal(const std::string &what) {
    fprintf(stderr, "kv_bench_win: %s (error %lu)\n", what.c_str(), GetLastError());
    exit(1);
}

// --- the instant driver behind the DLL's DeviceIoControl ------------------

kvbench::InstantDriver instant;
kvtk::ImportPatch devicePatch;
using DeviceIoControlFn = BOOL(WINAPI *)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
DeviceIoControlFn systemDeviceIoControl = &DeviceIoControl;

BOOL WINAPI InstantDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                   LPDWORD returned, LPOVERLAPPED overlapped) {
    if (kvbench::InstantDriver::IsDriverCode(code)) {
        uint32_t got = 0;
        instant.Control(code, in, inSize, out, outSize, &got);
        if (returned != nullptr) *returned = got;
        return TRUE;
    }
    return systemDeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
}

// --- the DLL --------------------------------------------------------------

HMODULE dll;
VXCreateObjectFn createObject;

void LoadModule() {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string name(path, length);
    name.erase(name.find_last_of("\\/") + 1);
    name += "Kestrovan.dll";
    dll = LoadLibraryA(name.c_str());
    if (dll == nullptr) Fatal("cannot load " + name);
    createObject = reinterpret_cast<VXCreateObjectFn>(reinterpret_cast<void (*)()>(GetProcAddress(dll, "VXCreateObject")));
    if (createObject == nullptr) Fatal("no VXCreateObject");
}

IDiskMonitor *NewMonitor() {
    void *out = nullptr;
    if (createObject(0x10000, 0x16400, &out) != 0 || out == nullptr) Fatal("VXCreateObject");
    auto *creator = static_cast<CVxBaseCreator<IDiskMonitor> *>(out);
    IDiskMonitor *monitor = creator->CreateInstance();
    creator->Release();
    return monitor;
}

uint64_t SectorsFor(uint32_t bytes) { return uint64_t{bytes} * 8 - 8; }

// --- a small timing loop: medians of repetitions, interleaved -------------

struct Bench {
    std::string name;  // as Google Benchmark would name it
    std::string label; // goals and checks (bench/README.md)
    std::function<void()> setup;   // untimed, before each batch of calls; may be empty
    std::function<void()> prepare; // untimed, before each timed call; may be empty
    std::function<void()> op;
    std::map<std::string, double> counters;
    long iterations = 0;
    std::vector<double> samples; // ns per call
};

double Now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart);
}

// Total ns of n timed calls.
double Time(Bench &b, long n) {
    if (b.setup) b.setup();
    if (!b.prepare) {
        const double start = Now();
        for (long i = 0; i < n; ++i) b.op();
        return Now() - start;
    }
    double total = 0;
    for (long i = 0; i < n; ++i) {
        b.prepare();
        const double start = Now();
        b.op();
        total += Now() - start;
    }
    return total;
}

void Calibrate(Bench &b, double minNs) {
    long n = 1;
    for (;;) {
        const double ns = Time(b, n);
        if (ns >= minNs || n >= (1L << 24)) break;
        const double scale = ns > 0 ? minNs / ns * 1.2 : 10;
        n = std::max(n + 1, static_cast<long>(static_cast<double>(n) * std::min(scale, 10.0)));
    }
    b.iterations = n;
}

std::string Escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

void PrintJson(const std::vector<Bench *> &benches, int repetitions) {
    printf("{\n  \"context\": {\"executable\": \"kv_bench_win.exe\", \"host\": \"wine\"},\n  \"benchmarks\": [\n");
    for (size_t i = 0; i < benches.size(); ++i) {
        Bench &b = *benches[i];
        std::vector<double> sorted = b.samples;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        printf("    {\"name\": \"%s_median\", \"run_name\": \"%s\", \"run_type\": \"aggregate\", "
               "\"aggregate_name\": \"median\", \"repetitions\": %d, \"iterations\": %ld, \"real_time\": %.3f, "
               "\"cpu_time\": %.3f, \"time_unit\": \"ns\", \"label\": \"%s\"",
               Escape(b.name).c_str(), Escape(b.name).c_str(), repetitions, b.iterations, median, median,
               Escape(b.label).c_str());
        // Round by round, beside the same rounds of its baselines: the table's spread.
        printf(", \"rounds_ns\": [");
        for (size_t r = 0; r < b.samples.size(); ++r) printf("%s%.3f", r ? ", " : "", b.samples[r]);
        printf("]");
        for (const auto &counter : b.counters) printf(", \"%s\": %.6g", Escape(counter.first).c_str(), counter.second);
        printf("}%s\n", i + 1 < benches.size() ? "," : "");
    }
    printf("  ]\n}\n");
}

// The case a bench belongs to: its name without the ":baseline..." part.
std::string CaseOf(std::string name) {
    const size_t colon = name.find(':');
    if (colon != std::string::npos) name.erase(colon, name.find('/', colon) - colon);
    return name;
}

// --- counting the DLL's calls (the test kit, with the reference driver) -----

const char *const kCounted[] = {"CreateFileA", "ReadFile",        "WriteFile",          "SetFilePointer",
                                "DeleteFileA", "CloseHandle",     "DeviceIoControl",    "GetDiskFreeSpaceA",
                                "OutputDebugStringA", "HeapAlloc", "HeapFree"};

std::map<std::string, double> CountedCalls(const std::function<void()> &run) {
    kvtk::ResetCounters();
    run();
    std::map<std::string, double> counts;
    double total = 0;
    for (const char *name : kCounted) {
        const unsigned long n = kvtk::CallCount(name);
        total += n;
        if (n != 0) counts[name] = n;
    }
    counts["calls"] = total;
    return counts;
}

// Where the bitmap cases leave their results, so that none is optimized away.
volatile uint64_t sink;

// What the cases hold while they run, freed after the last repetition.
struct Held {
    std::vector<IDiskMonitor *> monitors;
    std::vector<kvbench::DirectOpen *> opens;
    std::vector<void *> blocks;
    std::vector<std::pair<uint8_t *, size_t>> lowBlocks;
    HANDLE volume = INVALID_HANDLE_VALUE;

    ~Held() {
        if (volume != INVALID_HANDLE_VALUE) CloseHandle(volume);
        for (IDiskMonitor *monitor : monitors) monitor->Release();
        for (kvbench::DirectOpen *open : opens) delete open;
        for (void *block : blocks) _aligned_free(block);
        for (auto &[block, size] : lowBlocks) kvref::FreeLow(block, size);
    }
};

const uint32_t kSizes[] = {4096, 65536, kLargest - 1};

using Counted = std::map<std::string, std::map<std::string, double>>;

// The calls the DLL makes, counted once by the test kit with the reference
// driver behind the volume, before the instant driver is patched in.
Counted CountModuleCalls() {
    Counted counted;
    if (!kvtk::Attach(dll)) Fatal("the test kit cannot attach");
    kvref::MonitorDriver driver(SectorsFor(kLargest - 1));
    kvtk::SetDriver(&driver, 'Q');
    IDiskMonitor *monitor = NewMonitor();
    DeleteFileA(kFile);
    counted["fresh"] = CountedCalls([&] { monitor->OpenVolume(kPath); });
    counted["own"] = CountedCalls([&] { monitor->OpenVolume(kPath); });
    uint32_t value = 0;
    monitor->MonitorRequest1(1, 0, &value);
    MonitorBitmapInfo info{};
    monitor->GetMonitorBitmapInfo(&info);
    std::vector<uint8_t> buffer(static_cast<size_t>(info.bitmapSize));
    counted["bitmap"] = CountedCalls([&] {
        if (monitor->GetMonitorBitmap(buffer.data(), static_cast<uint32_t>(buffer.size())) != 0)
            Fatal("GetMonitorBitmap with the reference driver");
    });
    monitor->Release();
    kvtk::Detach();
    return counted;
}

// OpenVolume. The instant driver's length decides the file's size; every
// bench sets it before its call.
void AddOpenVolume(std::vector<Bench> &all, Counted &counted, Held &held) {
    for (const char *kind : {"fresh", "own"}) {
        const bool fresh = strcmp(kind, "fresh") == 0;
        for (uint32_t size : kSizes) {
            const uint64_t sectors = SectorsFor(size);
            std::function<void()> setup = [sectors] { instant.sectors = sectors; };
            std::function<void()> prepare;
            if (fresh) prepare = [] { DeleteFileA(kFile); };
            const std::string base = std::string("module/OpenVolume.") + kind;
            const std::string args = "/" + std::to_string(size);

            IDiskMonitor *monitor = NewMonitor();
            held.monitors.push_back(monitor);
            Bench c;
            c.name = base + args;
            c.setup = setup;
            c.prepare = prepare;
            c.op = [monitor] {
                if (monitor->OpenVolume(kPath) != 0) Fatal("OpenVolume");
            };
            c.counters = counted[kind];
            c.label = fresh ? "check:calls==13" : "check:calls==18";
            all.push_back(c);

            for (bool minimal : {false, true}) {
                auto *open = new kvbench::DirectOpen(&InstantDeviceIoControl, minimal);
                held.opens.push_back(open);
                Bench b;
                b.name = base + (minimal ? ":baseline.minimal" : ":baseline.zeroed") + args;
                b.setup = setup;
                b.prepare = prepare;
                b.op = [open] {
                    if (const char *failed = open->Run()) Fatal(failed);
                };
                b.label = minimal ? "goal<=1.3" : "goal<=1.05";
                all.push_back(b);
            }
        }
    }
}

// GetMonitorBitmap: one monitor, opened once; the instant driver hands out
// a bitmap of the bench's size.
void AddGetMonitorBitmap(std::vector<Bench> &all, Counted &counted, Held &held) {
    IDiskMonitor *bitmapMonitor = NewMonitor();
    held.monitors.push_back(bitmapMonitor);
    instant.sectors = SectorsFor(kLargest - 1);
    if (bitmapMonitor->OpenVolume(kPath) != 0) Fatal("OpenVolume for GetMonitorBitmap");
    held.volume = kvbench::OpenDevice();
    if (held.volume == INVALID_HANDLE_VALUE) Fatal("cannot open the volume");
    const HANDLE volume = held.volume;
    for (uint32_t size : kSizes) {
        // The driver's bitmap goes out as a 32-bit address: below 4 GiB.
        uint8_t *source = kvref::AllocateLow(size);
        uint8_t *buffer = static_cast<uint8_t *>(_aligned_malloc(size, 64));
        if (source == nullptr || reinterpret_cast<uintptr_t>(source) > UINT32_MAX) Fatal("no bitmap below 4 GiB");
        memset(source, 0x5A, size);
        memset(buffer, 0, size);
        held.lowBlocks.push_back({source, size});
        held.blocks.push_back(buffer);
        auto setup = [source, size] {
            instant.bitmap = source;
            instant.bitmapBytes = size;
        };
        const std::string args = "/" + std::to_string(size);
        Bench c;
        c.name = "module/GetMonitorBitmap" + args;
        c.setup = setup;
        c.op = [buffer, size, bitmapMonitor] {
            if (bitmapMonitor->GetMonitorBitmap(buffer, size) != 0) Fatal("GetMonitorBitmap");
        };
        c.counters = counted["bitmap"];
        c.label = "check:HeapAlloc==0";
        c.counters["HeapAlloc"] = c.counters.count("HeapAlloc") ? c.counters["HeapAlloc"] : 0;
        all.push_back(c);

        Bench m;
        m.name = "module/GetMonitorBitmap:baseline.memcpy" + args;
        m.setup = setup;
        m.op = [buffer, source, size] {
            memcpy(buffer, source, size);
            __asm__ __volatile__("" ::: "memory");
        };
        all.push_back(m);

        Bench d;
        d.name = "module/GetMonitorBitmap:baseline.calls" + args;
        d.setup = setup;
        d.op = [buffer, size, volume] { kvbench::DirectBitmap(&InstantDeviceIoControl, volume, buffer, size); };
        d.label = "goal<=1.1";
        all.push_back(d);
    }
}

// The host library's bitmap calls in this process's architecture, against
// the floors of the native rows (bench/bitmap_maps.h): its extents, with
// and without merging, against one pass over the map's words; its bit
// count against a plain popcount loop.
void AddHostKit(std::vector<Bench> &all) {
    static std::vector<std::vector<uint8_t>> maps;
    maps.reserve(16);
    for (size_t bytes : {size_t{65536}, size_t{524288}}) {
        for (int fill : {kvbench::kSparse, kvbench::kDense, kvbench::kRandom, kvbench::kFull}) {
            maps.push_back(kvbench::MakeMap(bytes, static_cast<kvbench::Fill>(fill)));
            const std::vector<uint8_t> *map = &maps.back();
            const std::string args = "/" + std::to_string(bytes) + "/" + std::to_string(fill);
            for (uint64_t gap : {uint64_t{0}, uint64_t{64}}) {
                const std::string group = gap == 0 ? "hostkit/extents" : "hostkit/extents_merged";
                Bench e;
                e.name = group + args;
                e.op = [map, gap] {
                    static kvhk_extent out[1024];
                    kvhk_extents it;
                    kvhk_extents_begin(&it, map->data(), map->size(), 8, uint64_t{map->size()} * 8 * 8 * 512 - 1000, gap);
                    uint64_t n = 0, got;
                    while ((got = kvhk_extents_next(&it, out, 1024)) != 0) n += got + out[0].length;
                    sink = n;
                };
                all.push_back(e);
                Bench p;
                p.name = group + ":baseline" + args;
                p.op = [map] { sink = kvbench::PassOverWords(*map); };
                p.label = "goal<=2";
                all.push_back(p);
            }
        }
    }
    for (size_t bytes : {size_t{4096}, size_t{65536}, size_t{524288}}) {
        maps.push_back(kvbench::MakeMap(bytes, kvbench::kRandom));
        const std::vector<uint8_t> *map = &maps.back();
        const std::string args = "/" + std::to_string(bytes) + "/" + std::to_string(int{kvbench::kRandom});
        Bench c;
        c.name = "hostkit/count" + args;
        c.op = [map] { sink = kvhk_count_bits(map->data(), map->size()); };
        c.label = kvhk_tier_kernels(kvhk_best_tier())->name;
        all.push_back(c);
        Bench p;
        p.name = "hostkit/count:baseline" + args;
        p.op = [map] { sink = kvbench::PopcountLoop(*map); };
        p.label = "goal<=1.2 a plain loop of the popcnt instruction over the words";
        all.push_back(p);
    }
}

// Warm up and calibrate, then the repetitions. A case and its baselines run
// back to back in every repetition, so that they share whatever state the
// machine is in (the load of a shared host comes and goes over seconds); the
// groups and the order inside each are drawn anew every time, so that no
// bench always follows the same one.
void RunInterleaved(std::vector<Bench> &all, int repetitions, double minTime) {
    for (Bench &b : all) Calibrate(b, minTime * 1e9);
    std::map<std::string, std::vector<Bench *>> byCase;
    for (Bench &b : all) byCase[CaseOf(b.name)].push_back(&b);
    std::vector<std::vector<Bench *>> groups;
    for (auto &entry : byCase) groups.push_back(entry.second);
    std::mt19937 random(9);
    for (int r = 0; r < repetitions; ++r) {
        std::shuffle(groups.begin(), groups.end(), random);
        for (std::vector<Bench *> &group : groups) {
            std::shuffle(group.begin(), group.end(), random);
            for (Bench *b : group) b->samples.push_back(Time(*b, b->iterations) / static_cast<double>(b->iterations));
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    int repetitions = 7;
    double minTime = 0.1;
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--repetitions=", 14) == 0) repetitions = atoi(argv[i] + 14);
        else if (strncmp(argv[i], "--min_time=", 11) == 0) minTime = atof(argv[i] + 11);
        else if (strncmp(argv[i], "--filter=", 9) == 0) filter = argv[i] + 9;
        else Fatal(std::string("unknown argument ") + argv[i]);
    }
    LoadModule();
    DeleteFileA(kFile);

    Counted counted = CountModuleCalls();
    if (!devicePatch.Install(dll, "KERNEL32.dll", "DeviceIoControl", reinterpret_cast<void *>(&InstantDeviceIoControl)))
        Fatal("cannot patch DeviceIoControl");
    systemDeviceIoControl = reinterpret_cast<DeviceIoControlFn>(devicePatch.Original());
    instant.sectors = SectorsFor(kLargest - 1);

    std::vector<Bench> all;
    all.reserve(128);
    {
        Held held;
        AddOpenVolume(all, counted, held);
        AddGetMonitorBitmap(all, counted, held);
        AddHostKit(all);
        if (!filter.empty())
            all.erase(std::remove_if(all.begin(), all.end(),
                                     [&](const Bench &b) { return CaseOf(b.name).find(filter) == std::string::npos; }),
                      all.end());
        RunInterleaved(all, repetitions, minTime);
        std::vector<Bench *> order;
        for (Bench &b : all) order.push_back(&b);
        PrintJson(order, repetitions);
    }
    devicePatch.Restore();
    DeleteFileA(kFile);
    return 0;
}

// Load: threads racing the first VXCreateObject of a freshly loaded module,
// reference counting from many threads, monitors working side by side on
// volumes of their own, and unload/reload cycles that must not grow anything.
// The module is loaded by the test itself (dlopen natively, LoadLibrary under
// Windows), so each load is a fresh one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kestrovan/kestrovan.h"
#include "refdriver/monitor_driver.h"

#ifdef _WIN32
#include <windows.h>
#include "testkit/testkit.h"
#else
#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>
#include <filesystem>
#include <memory>
#include "kvwin32_test.h"
#include "refdriver/stand_in_target.h"
#endif

#ifndef _WIN32
// Live heap bytes: the sanitizer's allocator where one runs, else malloc's.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
#endif

namespace {

// ---- the module, loaded and unloaded by the test ---------------------------

struct Module {
#ifdef _WIN32
    HMODULE handle = nullptr;
#else
    void *handle = nullptr;
#endif
    VXCreateObjectFn create = nullptr;
    VXCanUnloadNowFn canUnload = nullptr;
};

#ifdef _WIN32
std::string ModulePath() {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string dll(path, length);
    dll.erase(dll.find_last_of("\\/") + 1);
    return dll + "Kestrovan.dll";
}

Module Load() {
    Module m;
    m.handle = LoadLibraryA(ModulePath().c_str());
    if (m.handle == nullptr) return m;
    m.create = reinterpret_cast<VXCreateObjectFn>(reinterpret_cast<void (*)()>(GetProcAddress(m.handle, "VXCreateObject")));
    m.canUnload =
        reinterpret_cast<VXCanUnloadNowFn>(reinterpret_cast<void (*)()>(GetProcAddress(m.handle, "VXCanUnloadNow")));
    return m;
}

void Unload(Module &m) {
    FreeLibrary(m.handle);
    m = Module();
}

bool StillLoaded() { return GetModuleHandleA("Kestrovan.dll") != nullptr; }
#else
Module Load() {
    Module m;
    m.handle = dlopen(KV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr) {
        ADD_FAILURE() << dlerror();
        return m;
    }
    m.create = reinterpret_cast<VXCreateObjectFn>(dlsym(m.handle, "VXCreateObject"));
    m.canUnload = reinterpret_cast<VXCanUnloadNowFn>(dlsym(m.handle, "VXCanUnloadNow"));
    return m;
}

void Unload(Module &m) {
    dlclose(m.handle);
    m = Module();
}

bool StillLoaded() {
    void *h = dlopen(KV_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}
#endif

CVxBaseCreator<IDiskMonitor> *Creator(const Module &m) {
    void *out = nullptr;
    if (m.create(VX_VERSION, VX_IID_DISK_MONITOR, &out) != 0) return nullptr;
    return static_cast<CVxBaseCreator<IDiskMonitor> *>(out);
}

// A monitor's own count: the field behind its table pointer.
LONG RefCount(IDiskMonitor *monitor) { return reinterpret_cast<const int32_t *>(monitor)[sizeof(void *) / 4]; }

// Starts `count` threads that run body(i) together, after all have started.
template <class Body>
void Together(int count, Body body) {
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            arrived.fetch_add(1);
            while (arrived.load() < count) std::this_thread::yield();
            body(i);
        });
    for (std::thread &t : threads) t.join();
}

// ---- volumes ---------------------------------------------------------------

constexpr uint64_t kSectors = 2048; // bitmap of 256 bytes at granularity 1
constexpr uint32_t kBitmapBytes = kSectors / 8;

#ifndef _WIN32
// Volume `letter` of the stand-in: a fresh folder and a driver of its own.
struct TestVolume {
    explicit TestVolume(char letter) : driver(kSectors), target(&driver) {
        char pattern[] = "/tmp/kv-load-XXXXXX";
        root = mkdtemp(pattern);
        kvw::VolumeConfig config;
        config.letter = letter;
        config.rootDir = root;
        config.device = &target;
        kvw::MountVolume(config);
    }
    ~TestVolume() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string root;
    kvref::MonitorDriver driver;
    kvref::StandInTarget target;
};
#endif

// The host's whole job once on an opened monitor.
void Job(IDiskMonitor *m, char letter, uint32_t tag) {
    ASSERT_EQ(m->OpenDrive(letter), 0u);
    uint32_t value = 0;
    ASSERT_EQ(m->MonitorRequest1(tag, 0, &value), 0u);
    MonitorBitmapInfo info;
    ASSERT_EQ(m->GetMonitorBitmapInfo(&info), 0u);
    ASSERT_EQ(info.bitmapSize, kBitmapBytes);
    std::vector<uint8_t> bitmap(kBitmapBytes);
    ASSERT_EQ(m->GetMonitorBitmap(bitmap.data(), kBitmapBytes), 0u);
    ASSERT_EQ(m->CloseVolume(), 0u);
}

// ---- the tests -------------------------------------------------------------

TEST(Load, SixteenThreadsRacingTheFirstCreateObjectGetOneCreator) {
    constexpr int kThreads = 16;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_FALSE(StillLoaded()) << "each round needs a fresh load";
        Module m = Load();
        ASSERT_NE(m.create, nullptr);
        std::vector<void *> got(kThreads, nullptr);
        std::vector<ResultCode> codes(kThreads, 1);
        std::vector<uint32_t> ids(kThreads, 0);
        std::vector<int> monitors(kThreads, 0);
        // Each thread uses its creator at once: one handed out before it is
        // fully built shows here (a wrong identifier, no monitor, a crash, or
        // a report under ThreadSanitizer), not only in the pointers' values.
        Together(kThreads, [&](int i) {
            codes[i] = m.create(VX_VERSION, VX_IID_DISK_MONITOR, &got[i]);
            if (codes[i] != 0 || got[i] == nullptr) return;
            auto *mine = static_cast<CVxBaseCreator<IDiskMonitor> *>(got[i]);
            ids[i] = mine->GetInterfaceId();
            if (IDiskMonitor *monitor = mine->CreateInstance()) {
                monitors[i] = RefCount(monitor);
                monitor->Release();
            }
        });
        for (int i = 0; i < kThreads; ++i) {
            SCOPED_TRACE("thread " + std::to_string(i));
            EXPECT_EQ(codes[i], 0u);
            EXPECT_EQ(got[i], got[0]) << "another creator";
            EXPECT_EQ(ids[i], VX_IID_DISK_MONITOR);
            EXPECT_EQ(monitors[i], 1) << "a monitor with one reference";
        }
        ASSERT_NE(got[0], nullptr);
        auto *creator = static_cast<CVxBaseCreator<IDiskMonitor> *>(got[0]);
        EXPECT_EQ(creator->GetInterfaceId(), VX_IID_DISK_MONITOR);
        EXPECT_EQ(m.canUnload(), 0);
        Together(kThreads, [&](int) { creator->Release(); });
        EXPECT_EQ(m.canUnload(), 1);
        Unload(m);
    }
}

TEST(Load, EightThreadsAddAndReleaseReferences) {
    constexpr int kThreads = 8, kRounds = 100000;
    Module m = Load();
    ASSERT_NE(m.create, nullptr);
    CVxBaseCreator<IDiskMonitor> *creator = Creator(m);
    ASSERT_NE(creator, nullptr);
    IDiskMonitor *monitor = creator->CreateInstance();
    ASSERT_NE(monitor, nullptr);
    // Each thread holds a few references at a time, so the counts go up and
    // down across threads, never to 0 for the monitor.
    Together(kThreads, [&](int) {
        for (int i = 0; i < kRounds; ++i) {
            monitor->AddRef();
            creator->AddRef();
            monitor->AddRef();
            monitor->Release();
            creator->Release();
            monitor->Release();
        }
    });
    EXPECT_EQ(RefCount(monitor), 1);
    EXPECT_EQ(m.canUnload(), 0);
    monitor->Release();
    EXPECT_EQ(m.canUnload(), 0) << "the creator's reference";
    creator->Release();
    EXPECT_EQ(m.canUnload(), 1);
    Unload(m);
}

#ifndef _WIN32
// Under Windows the harness has one drive for the tests; natively each thread
// has a volume of its own.
TEST(Load, EightMonitorsWorkSideBySideOnVolumesOfTheirOwn) {
    constexpr int kThreads = 8, kCycles = 400;
    kvw::ResetAll();
    std::vector<std::unique_ptr<TestVolume>> volumes;
    for (int i = 0; i < kThreads; ++i) volumes.push_back(std::make_unique<TestVolume>(static_cast<char>('A' + i)));
    Module m = Load();
    ASSERT_NE(m.create, nullptr);
    CVxBaseCreator<IDiskMonitor> *creator = Creator(m);
    ASSERT_NE(creator, nullptr);
    std::atomic<int> done{0};
    Together(kThreads, [&](int i) {
        IDiskMonitor *monitor = creator->CreateInstance();
        ASSERT_NE(monitor, nullptr);
        for (int c = 0; c < kCycles; ++c) {
            Job(monitor, static_cast<char>('A' + i), static_cast<uint32_t>(c + 1));
            if (::testing::Test::HasFatalFailure()) break;
            done.fetch_add(1);
        }
        monitor->Release();
    });
    EXPECT_EQ(done.load(), kThreads * kCycles);
    creator->Release();
    EXPECT_EQ(m.canUnload(), 1);
    EXPECT_EQ(kvw::OpenHandleCount(), 0u);
    EXPECT_EQ(kvw::LiveAllocations(), 0u);
    printf("side by side: %d jobs (open, request 1, info, bitmap, close) on %d volumes\n", done.load(), kThreads);
    Unload(m);
    kvw::UnmountAll();
}
#endif

// ---- unload and reload ---------------------------------------------------

struct Usage {
    long long handles;
    long long memory; // bytes
};

#ifdef _WIN32
// Handles: the value of a new handle, which grows when handles leak (the table
// hands out the lowest free entry). Memory: the busy bytes of the process heap,
// where the module's blocks live.
Usage Measure() {
    HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const long long handles = static_cast<long long>(reinterpret_cast<uintptr_t>(probe));
    CloseHandle(probe);
    long long busy = 0;
    HANDLE heap = GetProcessHeap();
    HeapLock(heap);
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heap, &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData;
    HeapUnlock(heap);
    return {handles, busy};
}
#else
Usage Measure() {
    const size_t heap = __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes()
                                                                : mallinfo2().uordblks;
    return {static_cast<long long>(kvw::OpenHandleCount()), static_cast<long long>(heap)};
}
#endif

TEST(Load, AThousandUnloadReloadCyclesGrowNothing) {
    constexpr int kCycles = 1000, kWarmUp = 50;
#ifdef _WIN32
    kvref::MonitorDriver driver(kSectors);
#else
    kvw::ResetAll();
    TestVolume volume('Q');
#endif
    Usage start{};
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle == kWarmUp) start = Measure();
        Module m = Load();
        ASSERT_NE(m.create, nullptr) << "cycle " << cycle;
#ifdef _WIN32
        ASSERT_TRUE(kvtk::Attach(m.handle));
        kvtk::SetDriver(&driver, 'Q');
#endif
        CVxBaseCreator<IDiskMonitor> *creator = Creator(m);
        ASSERT_NE(creator, nullptr);
        IDiskMonitor *monitor = creator->CreateInstance();
        ASSERT_NE(monitor, nullptr);
        Job(monitor, 'Q', static_cast<uint32_t>(cycle + 1));
        monitor->Release();
        creator->Release();
        ASSERT_EQ(m.canUnload(), 1) << "cycle " << cycle;
#ifdef _WIN32
        ASSERT_EQ(kvtk::OpenHandleCount(), 0u) << "cycle " << cycle;
        ASSERT_EQ(kvtk::LiveAllocations(), 0u) << "cycle " << cycle;
        kvtk::Detach();
#else
        ASSERT_EQ(kvw::OpenHandleCount(), 0u) << "cycle " << cycle;
        ASSERT_EQ(kvw::LiveAllocations(), 0u) << "cycle " << cycle;
#endif
        Unload(m);
        ASSERT_FALSE(StillLoaded()) << "cycle " << cycle;
        // The driver keeps every record it received, for tests: not the module's.
#ifdef _WIN32
        driver.ClearLog();
#else
        volume.driver.ClearLog();
#endif
    }
    const Usage end = Measure();
    printf("%d unload/reload cycles: handles %lld -> %lld, memory %lld -> %lld bytes\n", kCycles, start.handles,
           end.handles, start.memory, end.memory);
    EXPECT_LE(end.handles, start.handles);
    // Allocator and loader bookkeeping moves a little; a leak of one block a
    // cycle would show as 950 blocks.
    EXPECT_LT(end.memory - start.memory, 64 * 1024);
#ifdef _WIN32
    DeleteFileA("Q:\\QZMONBMP.SYS");
#else
    kvw::UnmountAll();
#endif
}

} // namespace

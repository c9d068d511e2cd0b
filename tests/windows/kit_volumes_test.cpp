// A host with a thread per volume, as hosts ship them: two volumes (Q: and M:
// of the prefix), two threads, the real Kestrovan.dll and the kit's C API, no
// lock of the host's. Each volume has its own driver, so no round ever fails
// and each bitmap holds exactly that volume's writes.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kestrovan/kestrovan.h"
#include "kestrovan/testkit.h"

namespace {

constexpr unsigned long long kSectors = 1ull << 17; // 64 MiB: granularity 1, a 16 KiB bitmap
constexpr int kRounds = 150;

struct Tally {
    std::atomic<int> rounds{0}, failures{0};
    std::atomic<uint32_t> firstCode{0};
    void Fail(uint32_t code) {
        uint32_t none = 0;
        firstCode.compare_exchange_strong(none, code);
        ++failures;
    }
};

void Host(VXCreateObjectFn create, char letter, uint32_t tag, Tally *tally) {
    void *made = nullptr;
    if (create(VX_VERSION, VX_IID_DISK_MONITOR, &made) != 0) return tally->Fail(1);
    auto *creator = static_cast<VxCreator *>(made);
    VxDiskMonitor *m = creator->vtbl->CreateInstance(creator VX_EDX_ARG);
    creator->vtbl->Release(creator);
    if (m == nullptr) return tally->Fail(2);
    ResultCode r = m->vtbl->OpenDrive(m VX_EDX_ARG, letter);
    uint32_t epoch = 0;
    if (r == 0) r = m->vtbl->MonitorRequest1(m VX_EDX_ARG, tag, 0, &epoch);
    if (r != 0) {
        tally->Fail(r);
    } else {
        const char volume[] = {letter, ':', '\0'};
        std::vector<uint8_t> bitmap;
        for (int i = 0; i < kRounds; ++i) {
            const unsigned block = static_cast<unsigned>(i * 7 % 1000);
            kvtk_record_volume_write(volume, block * 512ull, 512);
            MonitorBitmapInfo info;
            r = m->vtbl->GetMonitorBitmapInfo(m VX_EDX_ARG, &info);
            if (r == 0 && info.driverQword1 != tag) r = 3; // another volume's epoch
            if (r == 0) {
                bitmap.assign(static_cast<size_t>(info.bitmapSize), 0);
                r = m->vtbl->GetMonitorBitmap(m VX_EDX_ARG, bitmap.data(), static_cast<uint32_t>(bitmap.size()));
            }
            // Exactly this round's block: the other volume's writes never show here.
            size_t set = 0;
            for (uint8_t byte : bitmap) set += static_cast<size_t>(__builtin_popcount(byte));
            if (r == 0 && (set != 1 || !(bitmap[block / 8] >> (block % 8) & 1))) r = 4;
            if (r != 0) tally->Fail(r);
            ++tally->rounds;
        }
    }
    m->vtbl->CloseVolume(m VX_EDX_ARG);
    m->vtbl->Release(m);
}

// And whatever the driver does with a bitmap's memory once it has it back
// (kept, scrambled, freed), the DLL has copied it before: no round sees it.
TEST(KitVolumes, AThreadPerVolumeNeverFails) {
    HMODULE dll = LoadLibraryA("Kestrovan.dll");
    ASSERT_NE(dll, nullptr);
    auto create = reinterpret_cast<VXCreateObjectFn>(reinterpret_cast<void *>(GetProcAddress(dll, "VXCreateObject")));
    ASSERT_NE(create, nullptr);
    for (int release : {KVTK_BITMAP_KEEP, KVTK_BITMAP_SCRAMBLE, KVTK_BITMAP_FREE}) {
        SCOPED_TRACE(release);
        ASSERT_EQ(kvtk_attach(dll, kSectors), 1);
        ASSERT_EQ(kvtk_driver_bitmap_release(release), 1);
        Tally tally;
        std::thread q(Host, create, 'Q', 0x51u, &tally), m(Host, create, 'M', 0x4Du, &tally);
        q.join();
        m.join();
        EXPECT_EQ(tally.failures.load(), 0) << "first failure: 0x" << std::hex << tally.firstCode.load();
        EXPECT_EQ(tally.rounds.load(), 2 * kRounds);
        std::printf("kit: 2 volumes, 2 threads, bitmap release mode %d, %d bitmap reads through the DLL, %d failures\n",
                    release, tally.rounds.load(), tally.failures.load());
        EXPECT_EQ(kvtk_open_handle_count(), 0u);
        kvtk_detach();
    }
    for (const char *file : {"Q:\\QZMONBMP.SYS", "M:\\QZMONBMP.SYS"}) {
        SetFileAttributesA(file, FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(file);
    }
    FreeLibrary(dll);
}

// The kit must know each volume handle from the moment CreateFileA returns it
// until CloseHandle: a value another thread's close gives back to the system
// and this thread's open gets at once is a new handle, not a forgotten one.
void OpenAndClose(VXCreateObjectFn create, char letter, int cycles, Tally *tally) {
    void *made = nullptr;
    if (create(VX_VERSION, VX_IID_DISK_MONITOR, &made) != 0) return tally->Fail(1);
    auto *creator = static_cast<VxCreator *>(made);
    VxDiskMonitor *m = creator->vtbl->CreateInstance(creator VX_EDX_ARG);
    creator->vtbl->Release(creator);
    if (m == nullptr) return tally->Fail(2);
    for (int i = 0; i < cycles; ++i) {
        const ResultCode r = m->vtbl->OpenDrive(m VX_EDX_ARG, letter);
        if (r != 0) tally->Fail(r);
        m->vtbl->CloseVolume(m VX_EDX_ARG);
        ++tally->rounds;
    }
    m->vtbl->Release(m);
}

TEST(KitVolumes, OpensOnTwoThreadsNeverLoseAHandle) {
    constexpr int kCycles = 5000;
    HMODULE dll = LoadLibraryA("Kestrovan.dll");
    ASSERT_NE(dll, nullptr);
    auto create = reinterpret_cast<VXCreateObjectFn>(reinterpret_cast<void *>(GetProcAddress(dll, "VXCreateObject")));
    ASSERT_NE(create, nullptr);
    ASSERT_EQ(kvtk_attach(dll, kSectors), 1);
    Tally tally;
    std::thread q(OpenAndClose, create, 'Q', kCycles, &tally), m(OpenAndClose, create, 'M', kCycles, &tally);
    q.join();
    m.join();
    std::printf("kit: 2 volumes, 2 threads, %d OpenDrive/CloseVolume cycles, %d failures\n", tally.rounds.load(),
                tally.failures.load());
    EXPECT_EQ(tally.failures.load(), 0) << "first failure: 0x" << std::hex << tally.firstCode.load();
    EXPECT_EQ(tally.rounds.load(), 2 * kCycles);
    EXPECT_EQ(kvtk_open_handle_count(), 0u);
    kvtk_detach();
    for (const char *file : {"Q:\\QZMONBMP.SYS", "M:\\QZMONBMP.SYS"}) {
        SetFileAttributesA(file, FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(file);
    }
    FreeLibrary(dll);
}

} // namespace

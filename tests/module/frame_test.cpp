// Result codes, the exports, the creator and the monitor's reference counting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/objects.h"
#include "tests/module/monitor_fixture.h"

namespace {

using kvtest::CanUnloadNow;
using kvtest::CreateObject;

// First in the program, so that under Windows the creator is not built yet.
TEST(Concurrency, FirstCallsRaceForOneCreator) {
#ifndef _WIN32
    kv::DestroyModuleCreator(); // as after an unload: the next call builds it
#endif
    constexpr int kThreads = 8;
    // Both vectors get their full size before the threads start, so each thread writes only its
    // own element and needs no lock.
    std::vector<void *> creators(kThreads, nullptr);
    std::vector<uint32_t> ids(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // A starting gate: each thread reports itself and spins until all eight have, so that
            // the calls to CreateObject overlap as closely as possible. Without it the first
            // thread could finish building the creator before the last one starts.
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            EXPECT_EQ(CreateObject()(0x10000, 0x16400, &creators[i]), 0u);
            // Used at once: a creator handed out before it is built fails here.
            if (creators[i] != nullptr) ids[i] = static_cast<CVxBaseCreator<IDiskMonitor> *>(creators[i])->GetInterfaceId();
        });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(creators[i], creators[0]);
        EXPECT_EQ(ids[i], 0x16400u) << "thread " << i;
    }
    // The eight calls gave eight references, and the same number of releases must bring the count
    // to exactly zero. An increment lost in the race would leave it below zero, which also answers
    // 0.
    EXPECT_EQ(CanUnloadNow()(), 0);
    for (void *creator : creators) static_cast<CVxBaseCreator<IDiskMonitor> *>(creator)->Release();
    EXPECT_EQ(CanUnloadNow()(), 1);
}

// What FindCode and the hosts' VxFindResult rely on, and the form the header
// promises: every value and name distinct, none 0 or the module's internal
// marker, each with bit 16 set and bit 17 clear.
TEST(ResultCodes, EveryCodeIsComposedAndDistinct) {
    unsigned count = 0;
    const kv::CodeInfo *codes = kv::CodeTable(&count);
    ASSERT_GT(count, 0u);
    // With both values in the set from the start, the insert below fails for a code equal to
    // either of them, not just for a duplicate in the table.
    std::set<ResultCode> values = {kv::kOk, kv::kOwnFileUnreadable};
    std::set<std::string> names;
    for (unsigned i = 0; i < count; ++i) {
        const ResultCode code = codes[i].code;
        SCOPED_TRACE(codes[i].name);
        EXPECT_TRUE(values.insert(code).second) << "the value of another code, or 0, or the internal marker";
        EXPECT_TRUE(names.insert(codes[i].name).second) << "a name used twice";
        EXPECT_EQ(code & 0x30000u, 0x10000u);
        // Addresses are compared, so the lookup must return the table's own entry and not a copy.
        EXPECT_EQ(kv::FindCode(code), &codes[i]);
        EXPECT_NE(codes[i].operation[0], '\0');
        EXPECT_NE(codes[i].check[0], '\0');
        EXPECT_NE(codes[i].text[0], '\0');
    }
    EXPECT_EQ(kv::FindCode(VX_IID_DISK_MONITOR), nullptr) << "the identifier is no result";
    EXPECT_EQ(kv::FindCode(0), nullptr);
}

// The site is the part above bit 17, the group is bits 8 to 15 and the kind is the low byte. The
// other way round, 13 << 18 = 0x340000, plus bit 16 and 0x6409, gives 0x356409.
TEST(ResultCodes, DecomposeIntoFields) {
    EXPECT_EQ(VX_RESULT_SITE(0x25D6696u), 151u);
    EXPECT_EQ(VX_RESULT_GROUP(0x25D6696u), 0x66u);
    EXPECT_EQ(VX_RESULT_KIND(0x25D6696u), 0x96u);
    EXPECT_EQ(VX_RESULT_SITE(0x219650Du), 134u);
    EXPECT_EQ(VX_RESULT_GROUP(0x219650Du), 0x65u);
    EXPECT_EQ(VX_RESULT_KIND(0x219650Du), 0x0Du);
    EXPECT_EQ(kv::MakeCode(13, 0x64, 0x09), 0x356409u);
}

// kestrovan/codes.h is generated from the same list as the module's table: the
// same codes in the same order, each under its VX_E_ name with its text.
TEST(ResultCodes, HostHeaderHasEveryCodeWithItsText) {
    unsigned count = 0, hostCount = 0;
    const kv::CodeInfo *codes = kv::CodeTable(&count);
    const VxResultInfo *host = VxResultTable(&hostCount);
    // The loop below indexes both tables with one counter, so a difference in size has to end the
    // test before it reads past the shorter one.
    ASSERT_EQ(hostCount, count);
    EXPECT_EQ(VX_RESULT_COUNT, count);
    for (unsigned i = 0; i < count; ++i) {
        SCOPED_TRACE(codes[i].name);
        EXPECT_EQ(host[i].code, codes[i].code);
        EXPECT_EQ(VxFindResult(codes[i].code), &host[i]);
        EXPECT_STREQ(host[i].operation, codes[i].operation);
        EXPECT_STREQ(VxResultText(codes[i].code), codes[i].text);
        EXPECT_STREQ(VxResultOperation(codes[i].code), codes[i].operation);
        const std::string name = host[i].name;
        // With 0 as the position, rfind can match only at the very start, which makes this a test
        // of the prefix.
        EXPECT_EQ(name.rfind("VX_E_", 0), 0u) << name;
        EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::string::npos) << name;
        // Texts speak to host developers: no names from inside the module.
        for (const char *internal : {"ChooseGranularity", "NormalizeVolumePath", "PrepareBitmapFile", "BitmapFileSize",
                                     "IsOwnBitmapFile", "ReturnMonitorBitmap", "volumeHandle", "opened is",
                                     "ERROR_", "returned 0", "WriteFile", "CreateFile", "DeviceIoControl"})
            EXPECT_EQ(std::strstr(codes[i].text, internal), nullptr) << codes[i].text;
    }
    // The constants under the names hosts write, each the entry named so.
    struct Named {
        ResultCode constant, code;
        const char *name;
    } named[] = {
        {VX_E_OPEN_NO_GRANULARITY, kv::kOpenNoGranularity, "VX_E_OPEN_NO_GRANULARITY"},
        {VX_E_FILE_ACCESS_DENIED, kv::kFileAccessDenied, "VX_E_FILE_ACCESS_DENIED"},
        {VX_E_REQUEST4_FAILED, kv::kRequest4Failed, "VX_E_REQUEST4_FAILED"},
        {VX_E_REQUEST1_NO_TAG, kv::kRequest1NoTag, "VX_E_REQUEST1_NO_TAG"},
        {VX_E_CREATE_OBJECT_NO_OUT, kv::kCreateObjectNoOut, "VX_E_CREATE_OBJECT_NO_OUT"},
    };
    for (const Named &n : named) {
        EXPECT_EQ(n.constant, n.code) << n.name;
        // An ASSERT, because the next line reads through the pointer and would crash on null.
        ASSERT_NE(VxFindResult(n.code), nullptr) << n.name;
        EXPECT_STREQ(VxFindResult(n.code)->name, n.name);
    }
    std::set<std::string> hostNames;
    for (unsigned i = 0; i < hostCount; ++i) EXPECT_TRUE(hostNames.insert(host[i].name).second) << host[i].name;
    EXPECT_EQ(VX_OK, kv::kOk);
    EXPECT_STREQ(VxResultText(VX_OK), "success");
    EXPECT_EQ(VxFindResult(VX_OK), nullptr);
    EXPECT_EQ(VxFindResult(VX_IID_DISK_MONITOR), nullptr);
    // 0x12345 has the form of a code, with bit 16 set and bit 17 clear, but no entry in the table.
    // The text functions still return strings for it, so a host can print the answer without a
    // null check.
    EXPECT_STREQ(VxResultText(0x12345u), "not a result code of Kestrovan");
    EXPECT_STREQ(VxResultOperation(0x12345u), "");
    // The text is compared in full, so a new wording in the list has to be repeated here.
    EXPECT_STREQ(VxResultText(VX_E_OPEN_NO_GRANULARITY),
                 "no driver answered the length request, or the volume is too large to track (16 TiB or more in "
                 "512-byte units): check that the monitor driver is attached to this volume");
}

// The count behind CanUnloadNow belongs to the whole module and lasts from test to test. Each test
// must therefore give back every reference it takes; TearDown checks this, so the bodies need not
// end with the same check. A failure in SetUp skips the body, which keeps one leak from being
// blamed on the next test.
class Exports : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CanUnloadNow()(), 1) << "an earlier test kept a reference"; }
    void TearDown() override { EXPECT_EQ(CanUnloadNow()(), 1); }
};

TEST_F(Exports, CreateObjectRefusesBadArgumentsInOrder) {
    // Pairs of bad arguments show the order of the checks. A missing out pointer wins over a bad
    // version, and a bad version wins over a bad identifier. In the last row version 0 passes, so
    // it is the identifier that is refused.
    struct Case {
        bool out;
        uint32_t version;
        uint32_t id;
        ResultCode expected;
    } cases[] = {
        {false, 0x10000, 0x16400, 0x356409}, {false, 0x10001, 0x16401, 0x356409},
        {true, 0x10001, 0x16400, 0x356402},  {true, 0xFFFFFFFF, 0x16401, 0x356402},
        {true, 0x10000, 0x16401, 0x3D6406},  {true, 0, 0, 0x3D6406},
    };
    for (const Case &c : cases) {
        // A value no call would produce shows that a refused call leaves the out pointer alone and
        // does not even set it to null.
        void *sentinel = reinterpret_cast<void *>(uintptr_t{0x5A5A5A5A});
        void *place = sentinel;
        EXPECT_EQ(CreateObject()(c.version, c.id, c.out ? &place : nullptr), c.expected)
            << std::hex << c.version << " " << c.id;
        EXPECT_EQ(place, sentinel);
        EXPECT_EQ(CanUnloadNow()(), 1);
    }
}

TEST_F(Exports, OneCreatorCountedPerCall) {
    void *first = nullptr, *second = nullptr;
    ASSERT_EQ(CreateObject()(0x10000, 0x16400, &first), 0u);
    EXPECT_EQ(CanUnloadNow()(), 0);
    // An older version number, even 0, is accepted, and the call adds a second reference to the
    // same object.
    ASSERT_EQ(CreateObject()(0, 0x16400, &second), 0u);
    EXPECT_EQ(first, second);
    auto *creator = static_cast<CVxBaseCreator<IDiskMonitor> *>(first);
    // Release answers 0 although one reference is left, so its return value is not the count.
    // CanUnloadNow is what shows the difference.
    EXPECT_EQ(creator->Release(), 0u);
    EXPECT_EQ(CanUnloadNow()(), 0);
    EXPECT_EQ(creator->Release(), 0u);
    EXPECT_EQ(CanUnloadNow()(), 1);
    EXPECT_EQ(creator->GetInterfaceId(), 0x16400u) << "the creator outlives its references";
    EXPECT_EQ(creator->AddRef(), 0u);
    EXPECT_EQ(CanUnloadNow()(), 0);
    creator->Release();
}

TEST_F(Exports, MoreCreatorReleasesThanReferencesAnswerNo) {
    void *out = nullptr;
    ASSERT_EQ(CreateObject()(0x10000, 0x16400, &out), 0u);
    auto *creator = static_cast<CVxBaseCreator<IDiskMonitor> *>(out);
    creator->Release();
    // One call gave one reference, so this second Release takes the count to -1.
    creator->Release();
    EXPECT_EQ(CanUnloadNow()(), 0) << "a negative count is not zero";
    // Brings the count from -1 back to 0; otherwise TearDown and the later tests of this fixture
    // would fail.
    creator->AddRef();
}

TEST_F(Exports, QueryInterfaceHandsOutNothing) {
    void *out = nullptr;
    ASSERT_EQ(CreateObject()(0x10000, 0x16400, &out), 0u);
    auto *creator = static_cast<CVxBaseCreator<IDiskMonitor> *>(out);
    IDiskMonitor *monitor = creator->CreateInstance();
    ASSERT_NE(monitor, nullptr);
    // Even the identifier that CreateObject accepts is refused. A null out pointer has a code of
    // its own, which comes before any look at the identifier, and the creator's codes differ from
    // the monitor's.
    for (uint32_t id : {0u, 0x16400u, 0xFFFFFFFFu}) {
        void *sentinel = reinterpret_cast<void *>(uintptr_t{0x1234});
        void *place = sentinel;
        EXPECT_EQ(creator->QueryInterface(id, &place), 0x1116406u);
        EXPECT_EQ(creator->QueryInterface(id, nullptr), 0x10D640Au);
        EXPECT_EQ(monitor->QueryInterface(id, &place), 0xBD6406u);
        EXPECT_EQ(monitor->QueryInterface(id, nullptr), 0xB5640Au);
        EXPECT_EQ(place, sentinel);
    }
    // A refused query must not add a reference, or the single Release below would leave the
    // monitor alive.
    EXPECT_EQ(kvtest::Fields(monitor).refCount, 1);
    monitor->Release();
    creator->Release();
}

TEST_F(Exports, MonitorsAreIndependentAndDieWithTheirLastReference) {
    void *out = nullptr;
    ASSERT_EQ(CreateObject()(0x10000, 0x16400, &out), 0u);
    auto *creator = static_cast<CVxBaseCreator<IDiskMonitor> *>(out);
    // Counted once the creator exists, so the differences below come from the monitors alone, one
    // block each.
    const size_t blocksBefore = kvtest::LiveAllocations();
    IDiskMonitor *a = creator->CreateInstance();
    IDiskMonitor *b = creator->CreateInstance();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(kvtest::LiveAllocations(), blocksBefore + 2);
    // This refers to the live object, which is why the new count shows through it after AddRef. It
    // must not be read after the last Release of that monitor, which frees the block.
    const kvtest::MonitorFields &fields = kvtest::Fields(a);
    EXPECT_EQ(fields.refCount, 1);
    EXPECT_EQ(fields.volumeHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fields.opened, 0u);
    EXPECT_EQ(fields.granularity, 0u);
    EXPECT_EQ(std::vector<char>(fields.devicePath, fields.devicePath + 260), std::vector<char>(260, 0));

    creator->Release(); // the monitors hold the module, not the creator
    EXPECT_EQ(a->AddRef(), 0u);
    EXPECT_EQ(fields.refCount, 2);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(kvtest::LiveAllocations(), blocksBefore + 2) << "one reference left";
    EXPECT_EQ(CanUnloadNow()(), 0);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(kvtest::LiveAllocations(), blocksBefore + 1);
    EXPECT_EQ(CanUnloadNow()(), 0) << "b still counts";
    b->Release();
    EXPECT_EQ(kvtest::LiveAllocations(), blocksBefore);
}

// The module count must not keep a monitor that was never made. After the creator's release only
// such a leftover could make TearDown fail.
TEST_F(Exports, FailedAllocationGivesNullAndCountsNothing) {
    void *out = nullptr;
    ASSERT_EQ(CreateObject()(0x10000, 0x16400, &out), 0u);
    auto *creator = static_cast<CVxBaseCreator<IDiskMonitor> *>(out);
    kvtest::FailCall("HeapAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(creator->CreateInstance(), nullptr);
    kvtest::ClearFaults();
    creator->Release();
}

// Slots as a host built with the platform compiler finds them, read off
// GCC's member pointers (a virtual member's pointer holds 1 + its byte offset
// in the table).
template <class F>
size_t SlotOf(F member) {
    // Mirrors the two words of a member pointer in GCC's C++ ABI. The language allows no cast from
    // one to an integer, so the bytes are copied instead.
    struct Raw {
        uintptr_t pointer;
        ptrdiff_t adjust;
    } raw;
    static_assert(sizeof member == sizeof raw, "member pointer layout");
    memcpy(&raw, &member, sizeof raw);
    // With 8-byte pointers the second slot has offset 8 and is stored as 9, and (9 - 1) / 8 = 1.
    return (raw.pointer - 1) / sizeof(void *);
}

// Hosts call by position, so moving or inserting a virtual method breaks them without any compile
// error. Slots 0 to 3 are common to all the interfaces; the creator and the monitor each go on
// from 4 with their own methods.
TEST(Tables, SlotsAreWhereHostsCallThem) {
    EXPECT_EQ(SlotOf(&IVXCommon::Release), 0u);
    EXPECT_EQ(SlotOf(&IVXCommon::AddRef), 1u);
    EXPECT_EQ(SlotOf(&IVXCommon::QueryInterface), 2u);
    EXPECT_EQ(SlotOf(&IVXCommon::DeletingDestructor), 3u);
    EXPECT_EQ(SlotOf(&CVxBaseCreator<IDiskMonitor>::GetInterfaceId), 4u);
    EXPECT_EQ(SlotOf(&CVxBaseCreator<IDiskMonitor>::CreateInstance), 5u);
    EXPECT_EQ(SlotOf(&IDiskMonitor::OpenDrive), 4u);
    EXPECT_EQ(SlotOf(&IDiskMonitor::OpenVolume), 5u);
    EXPECT_EQ(SlotOf(&IDiskMonitor::CloseVolume), 6u);
    EXPECT_EQ(SlotOf(&IDiskMonitor::MonitorRequest1), 7u);
    EXPECT_EQ(SlotOf(&IDiskMonitor::MonitorRequest8), 8u);
    EXPECT_EQ(SlotOf(&IDiskMonitor::GetMonitorBitmapInfo), 9u);
    EXPECT_EQ(SlotOf(&IDiskMonitor::GetMonitorBitmap), 10u);
    EXPECT_EQ(SlotOf(&IDiskMonitor::MonitorRequest7), 11u);
    EXPECT_EQ(SlotOf(&IDiskMonitor::GetVolumeLength), 12u);
    EXPECT_EQ(SlotOf(&IDiskMonitor::MonitorRequest4), 13u);
}

TEST(Tables, TheCViewCallsTheLiveObjects) {
    void *out = nullptr;
    ASSERT_EQ(CreateObject()(0x10000, 0x16400, &out), 0u);
    auto *creator = static_cast<VxCreator *>(out);
    EXPECT_EQ(creator->vtbl->GetInterfaceId(creator VX_EDX_ARG), 0x16400u);
    VxDiskMonitor *monitor = creator->vtbl->CreateInstance(creator VX_EDX_ARG);
    ASSERT_NE(monitor, nullptr);
    // No volume is open, so the call fails, and the 7 shows that it left the caller's variable
    // alone.
    uint64_t length = 7;
    EXPECT_EQ(monitor->vtbl->GetVolumeLength(monitor VX_EDX_ARG, &length), 0x5B16405u);
    EXPECT_EQ(length, 7u);
    // '1' is not a drive letter and is refused.
    EXPECT_EQ(monitor->vtbl->OpenDrive(monitor VX_EDX_ARG, '1'), 0x1596645u);
    EXPECT_EQ(monitor->vtbl->MonitorRequest4(monitor VX_EDX_ARG), 0x7F96405u);
    EXPECT_EQ(monitor->vtbl->AddRef(monitor), 0u);
    // CreateInstance gave one reference and AddRef a second, so it takes two calls of Release to
    // destroy the monitor.
    EXPECT_EQ(monitor->vtbl->Release(monitor), 0u);
    EXPECT_EQ(monitor->vtbl->Release(monitor), 0u);
    EXPECT_EQ(creator->vtbl->Release(creator), 0u);
    // This test does not use the Exports fixture, so it has to check the balance itself.
    EXPECT_EQ(CanUnloadNow()(), 1);
}

TEST(Concurrency, ReferencesFromManyThreadsBalance) {
    IDiskMonitor *monitor = kvtest::NewMonitor();
    ASSERT_NE(monitor, nullptr);
    void *out = nullptr;
    ASSERT_EQ(CreateObject()(0x10000, 0x16400, &out), 0u);
    auto *creator = static_cast<CVxBaseCreator<IDiskMonitor> *>(out);
    // Each count goes up and down 8 * 20000 = 160000 times, enough for updates that are not atomic
    // to get lost. The references held by the main thread keep both counts above zero throughout,
    // so no thread can destroy the monitor under another.
    constexpr int kThreads = 8, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                monitor->AddRef();
                creator->AddRef();
                monitor->Release();
                creator->Release();
            }
        });
    for (std::thread &t : threads) t.join();
    // Read only after the threads are joined; back at 1, no increment or decrement was lost.
    EXPECT_EQ(kvtest::Fields(monitor).refCount, 1);
    creator->Release();
    // The creator's reference is gone, but the monitor still holds the module.
    EXPECT_EQ(CanUnloadNow()(), 0);
    monitor->Release();
    EXPECT_EQ(CanUnloadNow()(), 1);
}

// The one creator serves several threads at once: each CreateInstance is a
// new monitor with one reference, and the module's count comes back to 0.
TEST(Concurrency, OneCreatorMakesMonitorsOnManyThreadsAtOnce) {
    void *out = nullptr;
    ASSERT_EQ(CreateObject()(0x10000, 0x16400, &out), 0u);
    auto *creator = static_cast<CVxBaseCreator<IDiskMonitor> *>(out);
    constexpr int kThreads = 8, kRounds = 2000;
    std::vector<std::vector<IDiskMonitor *>> made(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int r = 0; r < kRounds; ++r) made[i].push_back(creator->CreateInstance());
        });
    for (std::thread &t : threads) t.join();
    std::set<IDiskMonitor *> distinct;
    for (const std::vector<IDiskMonitor *> &monitors : made)
        for (IDiskMonitor *monitor : monitors) {
            ASSERT_NE(monitor, nullptr);
            EXPECT_EQ(kvtest::Fields(monitor).refCount, 1);
            distinct.insert(monitor);
        }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kRounds));
    creator->Release();
    EXPECT_EQ(CanUnloadNow()(), 0);
    for (IDiskMonitor *monitor : distinct) monitor->Release();
    EXPECT_EQ(CanUnloadNow()(), 1);
}

} // namespace

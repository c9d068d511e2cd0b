// Every file call and allocation of every journal operation failed in turn,
// countdown style: the nth call of one function fails with an error it really
// gives, for n = 1, 2, ... until a run injects nothing. A run that fails must
// answer KVHK_E_IO (with the platform's error) or KVHK_E_MEMORY, refuse
// every later call but close, leave nothing open, and the journal opened
// again must read back the state before the operation or after it (a
// hand-back cut short: UNRECORDED), never less. Natively the faults come from
// the stand-in's call table; under Windows from the journal's own table of
// calls (hostkit/journal_calls.h), hooked here.
#include <algorithm>
#include <functional>

#include "hostkit/journal_calls.h"
#include "tests/journal/journal_fixture.h"

namespace kvjtest {
namespace {

struct Fallible {
    const char *function;
    DWORD error; // one it really gives
};

// CloseHandle and HeapFree are left out: on a valid handle or block the
// platform does not fail them, and the stand-in's failure keeps it alive.
const Fallible kFallible[] = {
    {"CreateFileA", ERROR_ACCESS_DENIED}, {"ReadFile", ERROR_READ_FAULT},
    {"WriteFile", ERROR_DISK_FULL},       {"FlushFileBuffers", ERROR_WRITE_FAULT},
    {"SetFilePointerEx", ERROR_NEGATIVE_SEEK}, {"GetFileSizeEx", ERROR_GEN_FAILURE},
    {"MoveFileExA", ERROR_ACCESS_DENIED}, {"HeapAlloc", ERROR_NOT_ENOUGH_MEMORY},
};

#ifdef _WIN32
// The journal's table, each entry counted and failed by countdown.
struct Countdown {
    unsigned long calls = 0;
    long remaining = 0; // fails when it reaches 0
    DWORD error = 0;
};
Countdown g_count[sizeof kFallible / sizeof kFallible[0]];
kvhk_file_calls g_real;

bool Fire(int index) {
    Countdown &c = g_count[index];
    ++c.calls;
    if (c.remaining > 0 && --c.remaining == 0) {
        SetLastError(c.error);
        return true;
    }
    return false;
}

HANDLE WINAPI HookCreateFileA(LPCSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g) {
    return Fire(0) ? INVALID_HANDLE_VALUE : g_real.CreateFileA(a, b, c, d, e, f, g);
}
BOOL WINAPI HookReadFile(HANDLE a, LPVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e) {
    return Fire(1) ? FALSE : g_real.ReadFile(a, b, c, d, e);
}
BOOL WINAPI HookWriteFile(HANDLE a, LPCVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e) {
    return Fire(2) ? FALSE : g_real.WriteFile(a, b, c, d, e);
}
BOOL WINAPI HookFlushFileBuffers(HANDLE a) { return Fire(3) ? FALSE : g_real.FlushFileBuffers(a); }
BOOL WINAPI HookSetFilePointerEx(HANDLE a, LARGE_INTEGER b, PLARGE_INTEGER c, DWORD d) {
    return Fire(4) ? FALSE : g_real.SetFilePointerEx(a, b, c, d);
}
BOOL WINAPI HookGetFileSizeEx(HANDLE a, PLARGE_INTEGER b) { return Fire(5) ? FALSE : g_real.GetFileSizeEx(a, b); }
BOOL WINAPI HookMoveFileExA(LPCSTR a, LPCSTR b, DWORD c) { return Fire(6) ? FALSE : g_real.MoveFileExA(a, b, c); }
LPVOID WINAPI HookHeapAlloc(HANDLE a, DWORD b, SIZE_T c) { return Fire(7) ? nullptr : g_real.HeapAlloc(a, b, c); }

void Hook() {
    kvhk_journal_platform_calls(&g_real);
    kvhk_file_calls calls = g_real;
    calls.CreateFileA = HookCreateFileA;
    calls.ReadFile = HookReadFile;
    calls.WriteFile = HookWriteFile;
    calls.FlushFileBuffers = HookFlushFileBuffers;
    calls.SetFilePointerEx = HookSetFilePointerEx;
    calls.GetFileSizeEx = HookGetFileSizeEx;
    calls.MoveFileExA = HookMoveFileExA;
    calls.HeapAlloc = HookHeapAlloc;
    kvhk_journal_use_calls(&calls);
}
void Unhook() { kvhk_journal_use_calls(nullptr); }
void Arm(size_t index, long nth, DWORD error) { g_count[index].remaining = nth, g_count[index].error = error; }
void Disarm() {
    for (Countdown &c : g_count) c.remaining = 0;
}
unsigned long Calls(size_t index) { return g_count[index].calls; }
size_t OpenHandles() { return 0; } // not counted on the platform
#else
void Hook() {}
void Unhook() {}
void Arm(size_t index, long nth, DWORD error) { kvw::FailCall(kFallible[index].function, static_cast<int>(nth), error); }
void Disarm() { kvw::ClearFaults(); }
unsigned long Calls(size_t index) { return kvw::CallCount(kFallible[index].function); }
size_t OpenHandles() { return kvw::OpenHandleCount(); }
#endif

int Close(kvhk_journal **j) {
    kvhk_journal_close(*j);
    *j = nullptr;
    return KVHK_OK;
}

struct Operation {
    const char *name;
    std::function<void(JournalTest &)> setup;      // with the journal open, no faults
    std::function<int(kvhk_journal **)> operation; // the calls swept
    std::vector<int> reasons;                      // reasons the journal may read back after a failure
    std::vector<uint8_t> required;                 // bits it must then hold when it vouches
};

class FaultSweep : public JournalTest {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        Hook();
    }
    void TearDown() override {
        Disarm();
        Unhook();
        JournalTest::TearDown();
    }

    // The journal on the disk: r1 acknowledged, r2 pending.
    void Prepare(unsigned extraRecords) {
        RemoveHostFile(file);
        RemoveHostFile(file + ".new");
        Open();
        RecordAndAcknowledge(Info(), Bits({1}));
        ASSERT_EQ(Record(Info(), Bits({2})), KVHK_OK);
        for (unsigned i = 0; i < extraRecords; ++i) ASSERT_EQ(Record(Info(), Bits({2})), KVHK_OK);
    }

    void Sweep(const Operation &op) {
        size_t runs = 0;
        for (size_t f = 0; f < sizeof kFallible / sizeof kFallible[0]; ++f) {
            for (long nth = 1;; ++nth) {
                SCOPED_TRACE(std::string(op.name) + ": " + kFallible[f].function + " call " + std::to_string(nth));
                op.setup(*this);
                const size_t handles = OpenHandles();
                const unsigned long before = Calls(f);
                Arm(f, nth, kFallible[f].error);
                const int status = op.operation(&journal);
                const bool fired = Calls(f) - before >= static_cast<unsigned long>(nth);
                Disarm();
                if (!fired) {
                    EXPECT_EQ(status, KVHK_OK);
                    Close(&journal);
                    break;
                }
                ++runs;
                EXPECT_TRUE(status == KVHK_E_IO || status == KVHK_E_MEMORY) << status;
                if (status == KVHK_E_IO && journal != nullptr) {
                    EXPECT_EQ(kvhk_journal_error(journal), kFallible[f].error);
                }
                if (journal != nullptr) {
                    kvhk_pending p;
                    EXPECT_EQ(kvhk_journal_pending(journal, &p), KVHK_E_BROKEN);
                    EXPECT_EQ(kvhk_journal_begin(journal), KVHK_E_BROKEN);
                }
                kvhk_journal_close(journal);
                journal = nullptr;
                EXPECT_LE(OpenHandles(), handles);
                Open();
                const kvhk_pending p = Pending();
                EXPECT_NE(std::find(op.reasons.begin(), op.reasons.end(), p.reason), op.reasons.end())
                    << kvhk_reason_text(p.reason);
                if (p.reason == KVHK_REASON_NONE) {
                    EXPECT_TRUE(Covers(p.bitmap, p.bitmap_bytes, op.required));
                }
                kvhk_journal_close(journal);
                journal = nullptr;
                if (nth > 64) {
                    ADD_FAILURE() << "the countdown does not end";
                    break;
                }
            }
        }
        EXPECT_GT(runs, 0u);
    }
};

TEST_F(FaultSweep, MakingAJournal) {
    Sweep({"open of a missing journal",
           [this](JournalTest &) {
               RemoveHostFile(file);
               RemoveHostFile(file + ".new");
           },
           [this](kvhk_journal **j) { return kvhk_journal_open(path.c_str(), j); },
           {KVHK_REASON_NO_JOURNAL},
           {}});
}

TEST_F(FaultSweep, OpeningAJournal) {
    Sweep({"open", [this](JournalTest &) { Prepare(0), Close(&journal); },
           [this](kvhk_journal **j) { return kvhk_journal_open(path.c_str(), j); }, {KVHK_REASON_NONE}, Bits({2})});
}

TEST_F(FaultSweep, OpeningAJournalThatMustRewriteItself) {
    Sweep({"open after a lost hand-back",
           [this](JournalTest &) {
               Prepare(0);
               ASSERT_EQ(kvhk_journal_begin(journal), KVHK_OK);
               Close(&journal);
           },
           [this](kvhk_journal **j) { return kvhk_journal_open(path.c_str(), j); }, {KVHK_REASON_UNRECORDED}, {}});
}

TEST_F(FaultSweep, Begin) {
    Sweep({"begin", [this](JournalTest &) { Prepare(0); }, [](kvhk_journal **j) { return kvhk_journal_begin(*j); },
           {KVHK_REASON_NONE, KVHK_REASON_UNRECORDED}, Bits({2})});
}

TEST_F(FaultSweep, RecordAppended) {
    const auto bits = Bits({3});
    const MonitorBitmapInfo info = Info();
    Sweep({"record",
           [this](JournalTest &) {
               Prepare(0);
               ASSERT_EQ(kvhk_journal_begin(journal), KVHK_OK);
           },
           [&](kvhk_journal **j) { return kvhk_journal_record(*j, &info, bits.data(), static_cast<uint32_t>(bits.size())); },
           {KVHK_REASON_NONE, KVHK_REASON_UNRECORDED}, Bits({2, 3})});
}

TEST_F(FaultSweep, RecordThatRewritesTheJournal) {
    const auto bits = Bits({3});
    const MonitorBitmapInfo info = Info();
    Sweep({"record with a rewrite",
           [this](JournalTest &) {
               Prepare(14); // the 32nd append after the STATE rewrites
               ASSERT_EQ(kvhk_journal_begin(journal), KVHK_OK);
           },
           [&](kvhk_journal **j) { return kvhk_journal_record(*j, &info, bits.data(), static_cast<uint32_t>(bits.size())); },
           {KVHK_REASON_NONE, KVHK_REASON_UNRECORDED}, Bits({2, 3})});
}

TEST_F(FaultSweep, Acknowledge) {
    Sweep({"acknowledge", [this](JournalTest &) { Prepare(0); },
           [this](kvhk_journal **j) { return kvhk_journal_acknowledge(*j, Pending().sequence); }, {KVHK_REASON_NONE},
           {}});
}

} // namespace
} // namespace kvjtest

// The Win32 stand-in: the call table with its counters and faults, the last
// error, interlocked operations, the debugger line and the process heap.
// Files, volumes and device control are in kvfiles.cpp, _vsnprintf in
// kvformat.cpp.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fault_engine.h"
#include "kvwin32_internal.h"
#include "kvwin32_test.h"

namespace kvw {
namespace detail {

namespace {

// One entry per function, as SQLite's OS layer keeps one per system call.
// Constant-initialized, so that calls made during static construction or
// destruction of other modules find it intact.
struct Entry {
    const char *name;
    bool canFail; // false: the platform's function has no failure value
    std::atomic<unsigned long> calls{0};
    std::atomic<unsigned> armed{0}; // ArmedFaults().Armed(this entry), read without the lock
};

Entry table[] = {
#define KV_CALL(id, name, canFail, kit) {name, canFail != 0},
#include "calls.def"
#undef KV_CALL
};

std::mutex faultLock;

using Faults = kvfault::FaultTable<static_cast<size_t>(Call::Count), DWORD>;
// Under faultLock; never destroyed.
Faults &ArmedFaults() {
    static Faults *faults = new Faults;
    return *faults;
}

size_t Index(const Entry &entry) { return static_cast<size_t>(&entry - table); }

thread_local DWORD lastError = 0;

Entry &Find(const std::string &function) {
    for (Entry &entry : table)
        if (function == entry.name) return entry;
    throw std::invalid_argument("kvw: the stand-in has no function named \"" + function + "\"");
}

} // namespace

bool Enter(Call call) {
    Entry &entry = table[static_cast<unsigned>(call)];
    entry.calls.fetch_add(1, std::memory_order_relaxed);
    if (entry.armed.load(std::memory_order_acquire) == 0) return false;

    std::lock_guard<std::mutex> hold(faultLock);
    DWORD error = 0;
    const bool fails = ArmedFaults().Take(Index(entry), &error);
    entry.armed.store(static_cast<unsigned>(ArmedFaults().Armed(Index(entry))), std::memory_order_release);
    if (fails) lastError = error;
    return fails;
}

namespace {
std::atomic<bool> recording{false};
std::mutex recordLock;
std::vector<RecordedCall> &Recorded() {
    static auto *calls = new std::vector<RecordedCall>; // never destroyed
    return *calls;
}
} // namespace

bool Recording() { return recording.load(std::memory_order_acquire); }

void Record(RecordedCall call) {
    std::lock_guard<std::mutex> hold(recordLock);
    Recorded().push_back(std::move(call));
}

void SetError(DWORD error) { lastError = error; }
DWORD Error() { return lastError; }

} // namespace detail

using detail::Call;
using detail::Dispatch;

// ---------------------------------------------------------------------------
// Test controls: faults and counters.

void FailCall(const std::string &function, int nth, DWORD error, bool persistent) {
    detail::Entry &entry = detail::Find(function);
    if (!entry.canFail) throw std::invalid_argument("kvw: " + function + " cannot fail on the platform");
    std::lock_guard<std::mutex> hold(detail::faultLock);
    detail::ArmedFaults().Arm(detail::Index(entry), nth, error, persistent);
    entry.armed.store(static_cast<unsigned>(detail::ArmedFaults().Armed(detail::Index(entry))),
                      std::memory_order_release);
}

unsigned long CallCount(const std::string &function) {
    return detail::Find(function).calls.load(std::memory_order_relaxed);
}

void ClearFaults() {
    std::lock_guard<std::mutex> hold(detail::faultLock);
    detail::ArmedFaults().Clear();
    for (detail::Entry &entry : detail::table) entry.armed.store(0, std::memory_order_release);
}

void RecordCalls(bool on) {
    std::lock_guard<std::mutex> hold(detail::recordLock);
    detail::Recorded().clear();
    detail::recording.store(on, std::memory_order_release);
}

std::vector<RecordedCall> RecordedCalls() {
    std::lock_guard<std::mutex> hold(detail::recordLock);
    return detail::Recorded();
}

void ResetCounters() {
    for (detail::Entry &entry : detail::table) entry.calls.store(0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// The debugger line.

namespace {

std::mutex &SinkLock() {
    static std::mutex *lock = new std::mutex; // outlives every static destructor
    return *lock;
}
DebugSink &Sink() {
    static DebugSink *sink = new DebugSink;
    return *sink;
}

} // namespace

void SetDebugSink(DebugSink sink) {
    std::lock_guard<std::mutex> hold(SinkLock());
    Sink() = std::move(sink);
}

void ResetAll() {
    detail::ResetFiles(); // unmounts, forgets denials; handles stay open
    ClearFaults();
    ResetCounters();
    RecordCalls(false);
    SetDebugSink(nullptr);
}

DeviceControlTarget::~DeviceControlTarget() = default;

// ---------------------------------------------------------------------------
// The process heap: real blocks, counted, so that a test sees leaks.

namespace {

struct Heap {
    std::mutex lock;
    std::unordered_set<void *> live;
};

Heap &ProcessHeap() {
    static Heap *heap = new Heap;
    return *heap;
}

// The target is a 32-bit process: no block reaches 2 GiB there.
constexpr SIZE_T kLargestBlock = 0x7FFFFFFF;
constexpr unsigned char kHeapJunk = 0xBE; // fill of blocks not asked to be zeroed

} // namespace

size_t LiveAllocations() {
    Heap &heap = ProcessHeap();
    std::lock_guard<std::mutex> hold(heap.lock);
    return heap.live.size();
}

} // namespace kvw

using kvw::detail::Call;
using kvw::detail::Dispatch;

KV_PLATFORM_API DWORD GetLastError(void) {
    kvw::detail::Enter(Call::GetLastError);
    return kvw::detail::lastError;
}

KV_PLATFORM_API void SetLastError(DWORD error) {
    kvw::detail::Enter(Call::SetLastError);
    kvw::detail::lastError = error;
}

// Increment and decrement answer the new value, exchange and compare-exchange
// the old one, as on the platform.
KV_PLATFORM_API LONG InterlockedIncrement(LONG volatile *target) {
    kvw::detail::Enter(Call::InterlockedIncrement);
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}

KV_PLATFORM_API LONG InterlockedDecrement(LONG volatile *target) {
    kvw::detail::Enter(Call::InterlockedDecrement);
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}

KV_PLATFORM_API LONG InterlockedExchange(LONG volatile *target, LONG value) {
    kvw::detail::Enter(Call::InterlockedExchange);
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

KV_PLATFORM_API LONG InterlockedCompareExchange(LONG volatile *target, LONG exchange, LONG comparand) {
    kvw::detail::Enter(Call::InterlockedCompareExchange);
    LONG seen = comparand;
    __atomic_compare_exchange_n(target, &seen, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return seen; // the old value, whether or not it was replaced
}

KV_PLATFORM_API void OutputDebugStringA(LPCSTR text) {
    if (kvw::detail::Enter(Call::OutputDebugStringA)) return;
    kvw::DebugSink sink;
    {
        std::lock_guard<std::mutex> hold(kvw::SinkLock());
        sink = kvw::Sink();
    }
    // No debugger attached: the line is lost, as on the platform. The sink
    // runs outside the lock so that it may call the stand-in itself.
    if (sink && text != nullptr) sink(text);
}

KV_PLATFORM_API BOOL DisableThreadLibraryCalls(HMODULE) {
    return Dispatch(Call::DisableThreadLibraryCalls, FALSE, [] { return TRUE; });
}

KV_PLATFORM_API HANDLE GetProcessHeap(void) {
    return Dispatch(Call::GetProcessHeap, HANDLE(nullptr), [] { return HANDLE(&kvw::ProcessHeap()); });
}

KV_PLATFORM_API LPVOID HeapAlloc(HANDLE heapHandle, DWORD flags, SIZE_T bytes) {
    if (kvw::detail::Recording()) kvw::detail::Record({"HeapAlloc", "", {flags, bytes}, {}});
    return Dispatch(Call::HeapAlloc, LPVOID(nullptr), [&]() -> LPVOID {
        kvw::Heap &heap = kvw::ProcessHeap();
        if (heapHandle != &heap) {
            kvw::detail::SetError(ERROR_INVALID_HANDLE); // only the process heap exists
            return nullptr;
        }
        void *block = nullptr;
        if (bytes <= kvw::kLargestBlock) {
            const size_t size = bytes == 0 ? 1 : bytes; // a zero-byte block is still a distinct block
            block = (flags & HEAP_ZERO_MEMORY) != 0 ? calloc(1, size) : malloc(size);
            // Not asked to zero: junk, as a debug heap gives, so that code
            // that relies on zeros it did not ask for shows.
            if (block != nullptr && (flags & HEAP_ZERO_MEMORY) == 0) memset(block, kvw::kHeapJunk, size);
        }
        if (block == nullptr) {
            kvw::detail::SetError(ERROR_NOT_ENOUGH_MEMORY); // Wine sets it, though MSDN says nothing
            return nullptr;
        }
        std::lock_guard<std::mutex> hold(heap.lock);
        heap.live.insert(block);
        return block;
    });
}

KV_PLATFORM_API BOOL HeapFree(HANDLE heapHandle, DWORD, LPVOID memory) {
    return Dispatch(Call::HeapFree, FALSE, [&]() -> BOOL {
        kvw::Heap &heap = kvw::ProcessHeap();
        if (heapHandle != &heap) {
            kvw::detail::SetError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (memory == nullptr) return TRUE; // observed under Wine
        std::lock_guard<std::mutex> hold(heap.lock);
        // The platform corrupts its heap on a foreign or twice freed block;
        // the stand-in refuses it so that the test sees the mistake.
        if (heap.live.erase(memory) == 0) {
            kvw::detail::SetError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        free(memory);
        return TRUE;
    });
}

/*
 * Runs queued tasks on a fixed set of threads, over Windows or standard C++ primitives behind the
 * same small Lock and Signal classes. Post counts a task in its group and queues it, a thread in
 * Loop takes it and runs it unlocked, and Wait sleeps until the group's count is back to zero. One
 * lock guards the queue, the stop flag and the groups' counts.
 */
#include "backup/workers.h"

#include <deque>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace kvtool {

namespace {

#ifdef _WIN32
class Lock {
public:
    Lock() { InitializeSRWLock(&lock_); }
    void Acquire() { AcquireSRWLockExclusive(&lock_); }
    void Release() { ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK *Native() { return &lock_; }

private:
    SRWLOCK lock_;
};
class Signal {
public:
    Signal() { InitializeConditionVariable(&cv_); }
    void Wait(Lock &lock) { SleepConditionVariableSRW(&cv_, lock.Native(), INFINITE, 0); }
    void All() { WakeAllConditionVariable(&cv_); }
    void One() { WakeConditionVariable(&cv_); }

private:
    CONDITION_VARIABLE cv_;
};
#else
class Lock {
public:
    void Acquire() { mutex_.lock(); }
    void Release() { mutex_.unlock(); }
    std::mutex &Native() { return mutex_; }

private:
    std::mutex mutex_;
};
class Signal {
public:
    void Wait(Lock &lock) {
        // The caller already holds the lock, so it is adopted; release() then keeps the destructor
        // from unlocking it, and the caller still holds it on return.
        std::unique_lock<std::mutex> held(lock.Native(), std::adopt_lock);
        cv_.wait(held);
        held.release();
    }
    void All() { cv_.notify_all(); }
    void One() { cv_.notify_one(); }

private:
    std::condition_variable cv_;
};
#endif

} // namespace

struct Workers::State {
    Lock lock;
    Signal work, done;
    std::deque<std::pair<Group *, std::function<void()>>> queue;
    bool stopping = false;
#ifdef _WIN32
    std::vector<HANDLE> threads;
#else
    std::vector<std::thread> threads;
#endif

    void Loop() {
        lock.Acquire();
        for (;;) {
            while (queue.empty() && !stopping) work.Wait(lock);
            // Stopping ends a thread only once the queue is empty, so tasks already posted still
            // run.
            if (queue.empty()) break;
            std::pair<Group *, std::function<void()>> next = std::move(queue.front());
            queue.pop_front();
            lock.Release();
            next.second();
            lock.Acquire();
            // Groups share this signal, so all waiters wake and recheck their own count. next is
            // destroyed with the lock still held, before a waiter can return, so destructors of
            // captured objects must not call Post or Wait on this pool.
            if (--next.first->pending == 0) done.All();
        }
        lock.Release();
    }
};

#ifdef _WIN32
namespace {
// A thread of CreateThread starts on a stack aligned to 4 bytes in a 32-bit
// process; the compiler keeps SSE values on the stack assuming 16.
#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
DWORD WINAPI RunLoop(void *state) {
    static_cast<Workers::State *>(state)->Loop();
    return 0;
}
} // namespace
#endif

Workers::Workers(unsigned count) : s_(new State), count_(count) {
    for (unsigned i = 0; i < count; ++i) {
#ifdef _WIN32
        HANDLE thread = CreateThread(nullptr, 0, RunLoop, s_, 0, nullptr);
        if (thread == nullptr) break;
        s_->threads.push_back(thread);
#else
        s_->threads.emplace_back([this] { s_->Loop(); });
#endif
    }
    // Counts the threads that really started; if none did, Post runs tasks itself.
    count_ = static_cast<unsigned>(s_->threads.size());
}

Workers::~Workers() {
    s_->lock.Acquire();
    // Set under the lock, so a thread about to sleep can't miss the wake-up.
    s_->stopping = true;
    s_->work.All();
    s_->lock.Release();
#ifdef _WIN32
    for (HANDLE thread : s_->threads) WaitForSingleObject(thread, INFINITE), CloseHandle(thread);
#else
    for (std::thread &thread : s_->threads) thread.join();
#endif
    delete s_;
}

void Workers::Post(Group *group, std::function<void()> task, bool urgent) {
    if (count_ == 0) {
        // pending is left alone, so a later Wait returns at once.
        task();
        return;
    }
    s_->lock.Acquire();
    ++group->pending;
    // Of two urgent tasks still queued, the later one runs first.
    if (urgent) s_->queue.emplace_front(group, std::move(task));
    else s_->queue.emplace_back(group, std::move(task));
    s_->work.One();
    s_->lock.Release();
}

void Workers::Wait(Group *group) {
    // A task must not wait for its own group: its count drops only after it returns.
    s_->lock.Acquire();
    while (group->pending != 0) s_->done.Wait(s_->lock);
    s_->lock.Release();
}

// 8 cores give 4 threads, 3 give 2, and 1 gives none, so tasks then run inside Post.
Workers &Workers::Shared() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const unsigned cores = info.dwNumberOfProcessors;
#else
    const unsigned cores = std::thread::hardware_concurrency();
#endif
    // One for reads, the rest hash: enough to keep up with the writes.
    static Workers shared(cores >= 5 ? 4 : cores > 1 ? cores - 1 : 0);
    return shared;
}

Workers &Workers::Serial() {
    static Workers serial(1);
    return serial;
}

} // namespace kvtool

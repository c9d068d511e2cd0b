// A few threads that take tasks off one queue: the copy engine hashes and
// reads on them while its own thread writes. The platform's threads (the
// MinGW runtime the Windows build uses has no std::thread).
#pragma once

#include <cstddef>
#include <functional>

namespace kvtool {

class Workers {
public:
    // count 0: every task runs in Post, on the caller's thread.
    explicit Workers(unsigned count);
    ~Workers(); // waits for the queue to empty, then ends the threads
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // A group of tasks to wait for together.
    struct Group {
        size_t pending = 0;
    };
    // Queues task, counted in group; an urgent one goes before the rest.
    void Post(Group *group, std::function<void()> task, bool urgent = false);
    // Until every task of group has run.
    void Wait(Group *group);
    unsigned Count() const { return count_; }

    // The pool the copy engine shares: a few threads, fewer on a small machine.
    static Workers &Shared();
    // One thread of its own, so its tasks run one at a time, in order, and
    // never wait behind the shared pool's.
    static Workers &Serial();

    struct State; // the queue and the threads

private:
    State *s_;
    unsigned count_;
};

} // namespace kvtool

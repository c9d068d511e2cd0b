// Faults armed on calls, for the Win32 stand-in and the test kit alike: each
// a countdown to the call it fails (1: the next), once or on every call from
// then on; when several fire on one call, the earliest armed gives the error.
// Not locked: its owner holds its own lock around every member.
#pragma once

#include <cstddef>
#include <vector>

namespace kvfault {

template <size_t Calls, class Error>
class FaultTable {
public:
    void Arm(size_t call, long nth, Error error, bool persistent) {
        faults_[call].push_back(Fault{nth < 1 ? 1 : nth, error, persistent});
    }

    // Counts one call against every fault armed on it. True when one fires,
    // with *error set to the earliest armed one's.
    bool Take(size_t call, Error *error) {
        std::vector<Fault> &faults = faults_[call];
        bool fails = false;
        size_t kept = 0;
        for (Fault fault : faults) {
            if (fault.remaining > 0) --fault.remaining;
            const bool fires = fault.remaining == 0;
            if (fires && !fails) {
                fails = true;
                *error = fault.error;
            }
            if (!fires || fault.persistent) faults[kept++] = fault;
        }
        faults.erase(faults.begin() + static_cast<std::ptrdiff_t>(kept), faults.end());
        return fails;
    }

    size_t Armed(size_t call) const { return faults_[call].size(); }

    void Clear() {
        for (std::vector<Fault> &faults : faults_) faults.clear();
    }

private:
    struct Fault {
        long remaining; // calls until it fires; 0 once it has (a persistent one stays)
        Error error;
        bool persistent;
    };
    std::vector<Fault> faults_[Calls];
};

} // namespace kvfault

// A disk in memory behind the journal's public call table
// (kvhk_journal_calls): one folder of files, each with what a crash keeps
// (its content at its last flush) and what is in flight since (its writes,
// as 512-byte sector pieces, and its truncations); names made or moved
// since the folder's last flush (MoveFileExA with MOVEFILE_WRITE_THROUGH)
// are in flight too. Crash() builds the disk a power loss at that moment
// can leave: any subset of the pieces in flight (a sector of zeros with the
// one before it), any leading part of the names. Every file call is counted; one can be made the point where the
// process stops (each later call fails and changes nothing) or fail with an
// error of its own. The same on both builds: the calls are the test's, only
// the heap is the platform's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kestrovan/hostkit.h"
#include "tests/platform/platform_fixture.h" // the platform's types (LARGE_INTEGER)

namespace kvjtest {

class MemoryDisk {
public:
    struct Piece {
        bool truncate;
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    struct File {
        std::vector<uint8_t> now;     // what the process reads
        std::vector<uint8_t> durable; // what a crash keeps for certain
        std::vector<Piece> flight;    // since the last flush, in order
    };
    struct Rename { // a name made (from empty) or moved
        std::string from, to;
        uint64_t file;
    };

    std::map<uint64_t, File> files;
    std::map<std::string, uint64_t> names, durableNames;
    std::vector<Rename> renames; // since the folder's last flush

    // Counting and faults.
    uint64_t calls = 0;        // file calls so far
    uint64_t stopAt = ~0ull;   // the call at which the process stops
    bool stopped = false;
    const char *failName = nullptr; // the failNth call of this function fails with failError
    uint64_t failNth = 0;
    kvhk_dword failError = 0;
    std::map<std::string, uint64_t> made; // calls per function
    uint64_t sleeps = 0;
    uint64_t releaseHolderAfter = ~0ull; // sleeps after which the other holder lets go

    // The table: the disk's calls and the platform's heap.
    static kvhk_journal_calls Calls();
    // Makes this the disk the table's calls reach.
    void Use() { current_ = this; }

    // Another process's handle on `name` (no sharing but reads), as a killed
    // agent's lives on for a moment.
    void Hold(const std::string &name) { holder_ = Key(OpenNew(names.at(name), kRead | kWrite, 1)); }
    void ReleaseHolder() {
        handles_.erase(holder_);
        holder_ = 0;
    }

    // The disk a power loss now can leave; `random` chooses what in flight lands.
    MemoryDisk Crash(std::mt19937_64 &random) const {
        MemoryDisk out;
        out.durableNames = durableNames;
        const size_t keepNames = renames.empty() ? 0 : random() % (renames.size() + 1);
        for (size_t i = 0; i < keepNames; ++i) Move(out.durableNames, renames[i]);
        const int mode = static_cast<int>(random() % 4); // none, all, or any subset (twice as often)
        for (const auto &entry : files) {
            File f;
            f.durable = entry.second.durable;
            // A sector of zeros lands with the one before it in its write
            // order (it only makes the file longer by zeros), as in the
            // crash test; every other piece is a choice of its own.
            bool landed = false;
            for (size_t i = 0; i < entry.second.flight.size(); ++i) {
                const Piece &piece = entry.second.flight[i];
                const bool zeros = !piece.truncate && i > 0 &&
                                   std::all_of(piece.bytes.begin(), piece.bytes.end(), [](uint8_t b) { return b == 0; });
                if (!zeros) landed = mode == 1 || (mode >= 2 && (random() & 1));
                if (landed) Apply(f.durable, piece);
            }
            f.now = f.durable;
            out.files[entry.first] = f;
        }
        out.names = out.durableNames;
        out.next_ = next_;
        return out;
    }
    // Everything in flight lands (a flush of every file and the folder).
    MemoryDisk Settled() const {
        MemoryDisk out;
        out.names = out.durableNames = names;
        for (const auto &entry : files) out.files[entry.first] = File{entry.second.now, entry.second.now, {}};
        out.next_ = next_;
        return out;
    }
    std::vector<uint8_t> *Content(const std::string &name) {
        auto found = names.find(name);
        return found == names.end() ? nullptr : &files[found->second].now;
    }
    size_t OpenHandles() const { return handles_.size(); }

private:
    enum { kRead = 1, kWrite = 2 };
    struct Handle {
        uint64_t file;
        int rights;
        kvhk_dword share;
        uint64_t position;
    };

    static void Apply(std::vector<uint8_t> &data, const Piece &piece) {
        if (piece.truncate) {
            data.clear();
            return;
        }
        if (data.size() < piece.offset + piece.bytes.size()) data.resize(piece.offset + piece.bytes.size(), 0);
        std::copy(piece.bytes.begin(), piece.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(piece.offset));
    }
    static void Move(std::map<std::string, uint64_t> &names, const Rename &r) {
        if (!r.from.empty()) {
            auto found = names.find(r.from);
            if (found == names.end() || found->second != r.file) return; // its making was lost
            names.erase(found);
        }
        names[r.to] = r.file;
    }

    static MemoryDisk *current_;
    static kvhk_dword lastError_;

    // A call of the table: false when the process has stopped or this call fails.
    bool Enter(const char *function) {
        const uint64_t n = calls++;
        const uint64_t nth = ++made[function];
        if (n == stopAt) stopped = true;
        if (stopped) {
            lastError_ = 31; // ERROR_GEN_FAILURE: nobody reads it
            return false;
        }
        if (failName != nullptr && std::string(failName) == function && nth == failNth) {
            lastError_ = failError;
            return false;
        }
        return true;
    }
    bool Fail(kvhk_dword error) {
        lastError_ = error;
        return false;
    }
    void *OpenNew(uint64_t file, int rights, kvhk_dword share) {
        const uint64_t h = ++nextHandle_; // across disks: a handle of one is none of another's
        handles_[h] = Handle{file, rights, share, 0};
        return reinterpret_cast<void *>(static_cast<uintptr_t>(h * 16));
    }
    static uint64_t Key(void *handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)) / 16; }
    Handle *Find(void *handle) {
        auto found = handles_.find(Key(handle));
        return found == handles_.end() ? nullptr : &found->second;
    }

    static void *KVHK_WINAPI CreateFileA(const char *name, kvhk_dword access, kvhk_dword share,
                                         KVHK_SECURITY_ATTRIBUTES *, kvhk_dword disposition, kvhk_dword,
                                         void *) {
        MemoryDisk &d = *current_;
        void *const invalid = reinterpret_cast<void *>(static_cast<intptr_t>(-1));
        if (!d.Enter("CreateFileA")) return invalid;
        const int rights = ((access & 0x80000000ul) ? kRead : 0) | ((access & 0x40000000ul) ? kWrite : 0);
        auto found = d.names.find(name);
        if (found != d.names.end()) {
            for (const auto &held : d.handles_) {
                if (held.second.file != found->second) continue;
                const bool conflict = ((rights & kRead) && !(held.second.share & 1)) ||
                                      ((rights & kWrite) && !(held.second.share & 2)) ||
                                      ((held.second.rights & kRead) && !(share & 1)) ||
                                      ((held.second.rights & kWrite) && !(share & 2));
                if (conflict) {
                    d.Fail(32); // ERROR_SHARING_VIOLATION
                    return invalid;
                }
            }
        }
        if (disposition == 3) { // OPEN_EXISTING
            if (found == d.names.end()) {
                d.Fail(2); // ERROR_FILE_NOT_FOUND
                return invalid;
            }
            return d.OpenNew(found->second, rights, share);
        }
        // CREATE_ALWAYS
        if (found != d.names.end()) {
            File &f = d.files[found->second];
            f.now.clear();
            f.flight.push_back(Piece{true, 0, {}});
            return d.OpenNew(found->second, rights, share);
        }
        const uint64_t file = ++d.next_;
        d.files[file];
        d.names[name] = file;
        d.renames.push_back(Rename{"", name, file});
        return d.OpenNew(file, rights, share);
    }
    static int KVHK_WINAPI ReadFile(void *handle, void *buffer, kvhk_dword bytes, kvhk_dword *done,
                                    KVHK_OVERLAPPED *) {
        MemoryDisk &d = *current_;
        if (!d.Enter("ReadFile")) return 0;
        Handle *h = d.Find(handle);
        if (h == nullptr) return d.Fail(6);
        const std::vector<uint8_t> &data = d.files[h->file].now;
        const uint64_t from = std::min<uint64_t>(h->position, data.size());
        const uint64_t n = std::min<uint64_t>(bytes, data.size() - from);
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(from + n),
                  static_cast<uint8_t *>(buffer));
        h->position += n;
        *done = static_cast<kvhk_dword>(n);
        return 1;
    }
    static int KVHK_WINAPI WriteFile(void *handle, const void *buffer, kvhk_dword bytes, kvhk_dword *done,
                                     KVHK_OVERLAPPED *) {
        MemoryDisk &d = *current_;
        if (!d.Enter("WriteFile")) return 0;
        Handle *h = d.Find(handle);
        if (h == nullptr || !(h->rights & kWrite)) return d.Fail(5);
        File &f = d.files[h->file];
        const uint8_t *src = static_cast<const uint8_t *>(buffer);
        Piece whole{false, h->position, std::vector<uint8_t>(src, src + bytes)};
        Apply(f.now, whole);
        // Torn at sectors: each sector's part lands or not.
        for (uint64_t at = h->position; at < h->position + bytes;) {
            const uint64_t end = std::min<uint64_t>((at / 512 + 1) * 512, h->position + bytes);
            f.flight.push_back(Piece{false, at, std::vector<uint8_t>(src + (at - h->position), src + (end - h->position))});
            at = end;
        }
        h->position += bytes;
        *done = bytes;
        return 1;
    }
    static int KVHK_WINAPI FlushFileBuffers(void *handle) {
        MemoryDisk &d = *current_;
        if (!d.Enter("FlushFileBuffers")) return 0;
        Handle *h = d.Find(handle);
        if (h == nullptr) return d.Fail(6);
        File &f = d.files[h->file];
        f.durable = f.now;
        f.flight.clear();
        return 1;
    }
    static int KVHK_WINAPI SetFilePointerEx(void *handle, KVHK_LARGE_INTEGER distance, KVHK_LARGE_INTEGER *position,
                                            kvhk_dword method) {
        MemoryDisk &d = *current_;
        if (!d.Enter("SetFilePointerEx")) return 0;
        Handle *h = d.Find(handle);
        if (h == nullptr) return d.Fail(6);
        const int64_t base = method == 0 ? 0 : method == 1 ? static_cast<int64_t>(h->position)
                                                             : static_cast<int64_t>(d.files[h->file].now.size());
        const int64_t to = base + static_cast<int64_t>(distance.QuadPart);
        if (to < 0) return d.Fail(131); // ERROR_NEGATIVE_SEEK
        h->position = static_cast<uint64_t>(to);
        if (position != nullptr) position->QuadPart = to;
        return 1;
    }
    static int KVHK_WINAPI GetFileSizeEx(void *handle, KVHK_LARGE_INTEGER *size) {
        MemoryDisk &d = *current_;
        if (!d.Enter("GetFileSizeEx")) return 0;
        Handle *h = d.Find(handle);
        if (h == nullptr) return d.Fail(6);
        size->QuadPart = static_cast<int64_t>(d.files[h->file].now.size());
        return 1;
    }
    static int KVHK_WINAPI MoveFileExA(const char *from, const char *to, kvhk_dword flags) {
        MemoryDisk &d = *current_;
        if (!d.Enter("MoveFileExA")) return 0;
        auto source = d.names.find(from);
        if (source == d.names.end()) return d.Fail(2);
        auto target = d.names.find(to);
        if (target != d.names.end()) {
            if (!(flags & 1)) return d.Fail(183); // ERROR_ALREADY_EXISTS
            for (const auto &held : d.handles_)
                if (held.second.file == target->second) return d.Fail(5); // ERROR_ACCESS_DENIED: open
        }
        const Rename r{from, to, source->second};
        Move(d.names, r);
        d.renames.push_back(r);
        if (flags & 8) { // MOVEFILE_WRITE_THROUGH: on the disk, with every name before it
            d.durableNames = d.names;
            d.renames.clear();
        }
        return 1;
    }
    static int KVHK_WINAPI CloseHandle(void *handle) {
        MemoryDisk &d = *current_;
        if (d.calls++ == d.stopAt) d.stopped = true;
        if (d.stopped) return 1; // the process is gone: its handles with it
        auto found = d.handles_.find(Key(handle));
        if (found == d.handles_.end()) return d.Fail(6);
        d.handles_.erase(found);
        return 1;
    }
    static kvhk_dword KVHK_WINAPI GetLastError() { return lastError_; }
    static void KVHK_WINAPI Sleep(kvhk_dword) {
        MemoryDisk &d = *current_;
        if (++d.sleeps == d.releaseHolderAfter) d.ReleaseHolder();
    }

    std::map<uint64_t, Handle> handles_;
    static uint64_t nextHandle_;
    uint64_t next_ = 0; // the last file made
    uint64_t holder_ = 0;
};

inline MemoryDisk *MemoryDisk::current_ = nullptr;
inline kvhk_dword MemoryDisk::lastError_ = 0;
inline uint64_t MemoryDisk::nextHandle_ = 0;

inline kvhk_journal_calls MemoryDisk::Calls() {
    kvhk_journal_calls calls;
    kvhk_journal_platform_calls(&calls); // the heap
    calls.CreateFileA = CreateFileA;
    calls.ReadFile = ReadFile;
    calls.WriteFile = WriteFile;
    calls.FlushFileBuffers = FlushFileBuffers;
    calls.SetFilePointerEx = SetFilePointerEx;
    calls.GetFileSizeEx = GetFileSizeEx;
    calls.MoveFileExA = MoveFileExA;
    calls.CloseHandle = CloseHandle;
    calls.GetLastError = GetLastError;
    calls.Sleep = Sleep;
    return calls;
}

} // namespace kvjtest

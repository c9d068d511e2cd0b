// A record of the file calls that change what is on the storage, for tests
// that cut the power at every point of a run: creates, positioned writes with
// their bytes, sizes, flushes, renames, folder flushes, removals and new
// folders, in the order they returned. Off unless a test starts it; off, each
// call site costs one branch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvtool {
namespace filerecord {

struct Event {
    enum Kind {
        kCreate,      // a new empty file `file` named `path`
        kOpen,        // `file` is what `path` names (a file made before the record)
        kWrite,       // `bytes` at `offset` of `file`
        kSetSize,     // `file` cut or grown to `offset` bytes
        kFlush,       // `file`'s data and size reached the storage
        kRename,      // `path` now names `to` (what `to` named is gone)
        kLink,        // `to` names `path`'s file too
        kRemove,      // the name `path` is gone
        kMakeFolder,  // a new folder `path`
        kFolderFlush, // the names in the folder `path` reached the storage
    } kind = kCreate;
    uint64_t file = 0;    // a number per file, from 1
    std::string path, to; // '/' between names on every platform
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
    // A rename the platform made durable before it returned
    // (MOVEFILE_WRITE_THROUGH): as if its folder was flushed.
    bool durable = false;
    uint64_t mark = 0; // what the test's mark function gave when it was noted
};

extern std::atomic<bool> g_on;
inline bool On() { return g_on.load(std::memory_order_relaxed); }

// Starts an empty record; `mark` (may be null) runs as each event is noted.
void Start(uint64_t (*mark)() = nullptr);
// Ends it and hands over what it holds.
std::vector<Event> Stop();

// Each returns the file's number. A path that names no file of the record
// yet is taken for a file made before it (a kOpen event is noted first).
uint64_t Created(const std::string &path);
uint64_t Opened(const std::string &path);
void Wrote(uint64_t file, uint64_t offset, const void *data, size_t bytes);
void SizeSet(uint64_t file, uint64_t bytes);
void Flushed(uint64_t file);
void Renamed(const std::string &from, const std::string &to, bool durable);
void Linked(const std::string &from, const std::string &to);
void Removed(const std::string &path);
void MadeFolder(const std::string &dir);
void FolderFlushed(const std::string &dir);

} // namespace filerecord
} // namespace kvtool

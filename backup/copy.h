// The copy engine of backup and restore: large reads into a fixed set of
// buffers, so memory does not grow with the volume, the checksum of each
// extent computed on worker threads while a thread of its own writes.
//
// An extent's checksum is the SHA-256 of the SHA-256 digests of its 64 KiB
// pieces, one after the other (the last piece may be shorter): pieces hash in
// parallel, and the result is still one SHA-256 per extent.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "hostio/file_io.h"
#include "backup/repository.h"

namespace kvtool {

constexpr size_t kCopyBufferBytes = 4u << 20; // one read or write

// The extent checksum of `bytes` bytes, on this thread.
std::string ExtentChecksum(const void *data, size_t bytes);

struct ByteRange {
    uint64_t offset;
    uint64_t length;
};

// "copying 812 MiB of 1.0 GiB (79 %)" on standard error, redrawn in place on
// a terminal; nothing when off or for copies too small to wait for.
class Progress {
public:
    Progress(std::ostream *err, const std::string &verb, uint64_t totalBytes);
    ~Progress() { Done(); }
    void Add(uint64_t bytes);
    void Done();

private:
    std::ostream *err_;
    std::string verb_;
    uint64_t total_, done_ = 0;
    int shown_ = -1;
    bool terminal_;
};

// Copies each range of `source` to the end of `data` (starting at
// *dataBytes, which it advances) and appends its StoredExtents; the digest of
// each piece stored goes to `pieces` (a backup's piece file, from its start),
// in data order. Pieces are the volume's 64 KiB pieces: an extent of data
// that starts inside one ends where that piece does. 64 KiB pieces of zeros
// are stored in neither kind of copy:
// with dropZeros (a full copy) they are left out, the restore starting from a
// volume of zeros; without it (an increment) they become extents of zeros,
// which a restore writes over what the chain held there. With `held` (an
// increment on that chain) a piece whose bytes the chain restores already is
// not stored at all: the read stays the range, the extents are the pieces
// that differ. No extent of data is longer than kMaxExtentBytes.
// `chunkDone` runs after each chunk is written (where a crash on purpose
// lands mid-copy). chunkBytes: the size of a read, a multiple of the pieces.
bool CopyRanges(File &source, const std::vector<ByteRange> &ranges, File &data, File &pieces, HeldPieces *held,
                size_t chunkBytes, bool dropZeros, Progress &progress, std::vector<StoredExtent> *extents,
                uint64_t *dataBytes, const std::function<void(uint64_t copied)> &chunkDone, std::string *error);

// Writes a backup's extents from its data file into `target`, checking each
// against its checksum. False names the backup and the extent that differ;
// *damaged tells a fault of the repository from one of the storage.
bool ApplyBackup(File &data, const Manifest &manifest, File &target, size_t chunkBytes, Progress &progress,
                 bool *damaged, std::string *error);
// The same checks without a target: whether the data file holds what the
// manifest says, every checksum.
bool CheckBackup(File &data, const Manifest &manifest, size_t chunkBytes, bool *damaged, std::string *error);

} // namespace kvtool

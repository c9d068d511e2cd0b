// The copy engine of backup and restore: large reads into one fixed buffer,
// so memory does not grow with the volume, and the SHA-256 of each extent
// computed on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/file_io.h"
#include "tools/repository.h"

namespace kvtool {

constexpr size_t kCopyBufferBytes = 4u << 20;

struct ByteRange {
    uint64_t offset;
    uint64_t length;
};

// "copying 812 MiB of 1.0 GiB (79 %)" on one line of standard error, redrawn
// as the copy goes; nothing when off or for copies too small to wait for.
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
};

// Copies each range of `source` to the end of `data` (starting at
// *dataBytes, which it advances) and appends its StoredExtent. With
// dropZeros (a full copy), stretches of zeros are left out: the restore starts
// from a volume of zeros. `chunkDone` runs after each buffer is written (the
// point where a crash on purpose lands mid-copy).
bool CopyRanges(File &source, const std::vector<ByteRange> &ranges, File &data, AlignedBuffer &buffer,
                bool dropZeros, Progress &progress, std::vector<StoredExtent> *extents, uint64_t *dataBytes,
                const std::function<void(uint64_t copied)> &chunkDone, std::string *error);

// Writes a backup's extents from its data file into `target`, checking each
// against its checksum; false names the backup and the extent that differ.
bool ApplyBackup(File &data, const Manifest &manifest, File &target, AlignedBuffer &buffer, Progress &progress,
                 std::string *error);

} // namespace kvtool

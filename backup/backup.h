// One backup of a volume through the module, as a backup host makes it, into
// a repository of checksummed increments. docs/backup-repository.md tells the
// repository's format and the order of the steps. The engine knows the volume
// only as a BackupSource.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "hostio/host.h"
#include "hostio/status.h"

namespace kvtool {

// Where a backup ends on purpose, abruptly, as a crash there would end it.
enum class CrashPoint {
    kNone,
    kBeforeRecord, // the bitmap handed back, not recorded yet
    kAfterBitmap,  // handed back and recorded, nothing copied
    kMidCopy,      // half of the bytes copied
    kBeforeAck,    // data and manifest durable, not acknowledged
};
bool ParseCrashPoint(const std::string &text, CrashPoint *point);

struct BackupOptions {
    std::string machine; // where the volume comes from, for messages
    std::string repo;
    CrashPoint crashAt = CrashPoint::kNone;
    char drive = 'M'; // under Wine the build's drive M: is the machine's root folder
    uint64_t mergeGapBytes = 64 * 1024; // clear stretches up to this long are read through
    bool quiet = false;
    bool checkData = false; // every checksum of the chain's data, not only each data file's size
    bool help = false;
    bool stopAtCrash = false;
};

struct BackupResult {
    uint32_t number = 0;
    bool full = false;
    std::string reason;     // why a full copy
    uint64_t extents = 0;
    uint64_t bytes = 0;     // copied into the repository
    uint64_t changedBlocks = 0;
    uint32_t granularity = 0;
};

// What a backup reads: a volume the module opens as a drive, and the image
// of its blocks.
class BackupSource {
public:
    virtual ~BackupSource() = default;
    virtual uint64_t VolumeBytes() const = 0;
    virtual uint32_t SectorBytes() const = 0;
    virtual std::string ImagePath() const = 0;
    // Puts the volume behind the module as drive `letter` (undone by
    // host.UnmountVolume()).
    virtual bool Mount(HostBackend &host, char letter, std::string *error) = 0;
};

// The whole backup of `source`: kOk, kFailed (the module, the storage or a
// check failed) or kBadInput (a repository of another volume, a damaged one).
// With a crash point it ends the process there; with options.stopAtCrash, a
// crash point outside the copy returns kCrashed there instead, leaving the
// journal and the repository as a crash would (the demo, which cannot end
// itself).
Status Backup(const BackupOptions &options, BackupSource &source, HostBackend &host, std::ostream &out,
              std::ostream &err, BackupResult *result);

} // namespace kvtool

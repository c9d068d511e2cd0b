// One backup of a volume through the module, as a backup host makes it, into
// a repository of checksummed increments. docs/backup-repository.md tells the
// repository's format and the order of the steps. The engine knows the volume
// only as a BackupSource.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hostio/host.h"
#include "hostio/status.h"
#include "backup/volume_reader.h"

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

// Where the snapshot a backup copies from falls against the bitmap's
// hand-back. Only kTwoCuts gives both an image of the snapshot's instant and
// no block lost; the others are the two wrong orders, for the tests that
// must catch them (docs/host-guide.md, "Snapshots").
enum class SnapshotOrder {
    kTwoCuts,        // hand back, snapshot, hand back again; copy both from the snapshot, acknowledge the first
    kBeforeHandBack, // wrong: snapshot, then the one hand-back (its later writes are lost for good)
    kAfterOneCut,    // wrong: the one hand-back, then the snapshot (the copy mixes two instants)
};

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
    // Copy the live image instead of a snapshot of it (exact only while
    // nothing writes the volume).
    bool live = false;
    SnapshotOrder order = SnapshotOrder::kTwoCuts; // tests only
    // Tests only: called between the protocol's steps ("handed-back" after
    // the first hand-back's record, "snapshot" once the snapshot is made),
    // where a test lets writes land.
    std::function<void(const char *step)> onStep;
};

struct BackupResult {
    uint32_t number = 0;
    bool full = false;
    std::string reason;     // why a full copy
    uint64_t extents = 0;
    uint64_t bytes = 0;     // copied into the repository
    uint64_t changedBlocks = 0;
    uint32_t granularity = 0;
    uint64_t snapshot = 0;  // the snapshot copied from; 0: the live image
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
    // A snapshot of the volume as at this instant, for the copy to read, gone
    // with the reader. `label` names its owner: snapshots of that label left
    // by a run that died are deleted first. Null with an empty *error: the
    // source keeps no snapshots (nothing else writes it: the copy reads it
    // live); with *error: it failed.
    virtual std::unique_ptr<VolumeReader> Snapshot(const std::string &label, uint64_t *id, std::string *error) {
        (void)label, (void)id;
        error->clear();
        return nullptr;
    }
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

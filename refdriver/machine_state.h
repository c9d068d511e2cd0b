// A simulated machine's layout on disk, and the reference driver's state file
// that every process attached to the machine maps (the driver's memory, which
// outlives its callers as a kernel driver's does). docs/machine.md tells the
// same for people.
//
//   DIR/root/        the volume's root folder: its files, the module's bitmap
//                    file QZMONBMP.SYS; under Wine the drive's folder
//   DIR/volume.img   the volume's blocks: a sparse file of the volume's size
//   DIR/driver.state the driver's state: a StateHeader, then three bitmap
//                    regions of kRegionBytes each (live, snapshot, written
//                    since the snapshot)
//
// All fields little-endian, at fixed offsets (checked below). A process
// changes the state only while it holds the state file's lock (a byte-range
// lock on its first byte, which the system drops when the holder dies).
// A change of more than one field is announced first in the pending fields
// and ends by clearing pendingOp; a process that takes the lock and finds a
// pending operation finishes it (every operation is idempotent), so a holder
// killed in mid-update never leaves a torn state and never loses a set bit.
// A power cut is another matter: the mapped pages reach the disk in no order,
// and a real driver's memory would be gone. So a process that finds the
// state last used in another start of the system brings the driver back as
// a driver that restarted: no epoch, nothing out, nothing pending.
#pragma once

#include <cstddef>
#include <cstdint>

#include "refdriver/monitor_driver.h"

namespace kvref {
namespace machine {

constexpr const char kRootFolder[] = "root";
constexpr const char kImageFile[] = "volume.img";
constexpr const char kStateFile[] = "driver.state";

constexpr uint64_t kStateMagic = 0x4554415453564B51ull; // "QKVSTATE" read as a little-endian word
constexpr uint32_t kStateVersion = 2;
// Version 1 lacks the report fields (missedReported, snapshotAfterReport): a
// file of it is brought to version 2 when opened, the bit then held until a
// request 6 reports it.
constexpr uint32_t kStateVersionWithoutReport = 1;
constexpr uint32_t kHeaderBytes = 4096;
// Each bitmap region holds the largest bitmap the driver accepts.
constexpr uint32_t kRegionBytes = static_cast<uint32_t>(kv::kBitmapLimitBytes);
constexpr uint64_t kStateFileBytes = kHeaderBytes + 3ull * kRegionBytes;

// pendingOp values. The arguments are in pendingArg.
enum PendingOp : uint32_t {
    kOpNone = 0,
    kOpMark = 1,     // bits [arg0, arg1] set in live (and in since while a snapshot is out)
    kOpStart = 2,    // new epoch: tag arg0, granularity arg1 low, sequence arg1 high, arg2 bytes to zero
    kOpSnapshot = 3, // snapshot := live, since := 0, serial arg0
    kOpReturn = 4,   // live &= ~(snapshot & ~since), snapshot handed back
    kOpClear = 5,    // live := 0, since := 0; arg0 1 (set bits dropped): writes missed (while the snapshot is out too, if it is)
    kOpEnd = 6,      // epoch ended, live zeroed
    kOpSnapshotMake = 7, // volume snapshot arg1 in slot arg0 low, flags arg0 high: block bytes arg2 low, made at arg2 high (seconds)
    kOpSnapshotDrop = 8, // slot arg0 freed if it still holds volume snapshot arg1
};

// The machine's volume snapshots (machine/snapshot.h): a table in the header
// that every writer of the machine reads under the lock. Its blocks live in
// DIR/snapshots/ID/; a slot names the snapshot once they exist. Not the
// driver's state, but its lock and its life: a restart after a power cut
// drops them with the rest (their kept blocks may be torn).
constexpr uint32_t kSnapshotSlots = 8;
constexpr uint32_t kSnapshotBroken = 1; // flags: a block's old bytes could not be kept
constexpr uint32_t kSnapshotReused = 2; // flags: its file held another's blocks, so zeros are written, not left as holes

struct SnapshotSlot {
    uint64_t id;         // 0: free
    uint64_t writes;     // the machine's writes when it was made: its instant
    uint64_t madeAt;     // seconds since 1970
    uint32_t blockBytes; // the copy-on-write unit
    uint32_t flags;
    char label[32];      // who made it, NUL-padded
};
static_assert(sizeof(SnapshotSlot) == 64, "snapshot slot");

struct StateHeader {
    uint64_t magic;          // kStateMagic
    uint32_t version;        // kStateVersion
    uint32_t headerBytes;    // kHeaderBytes: the first region's offset
    uint64_t volumeBytes;    // the volume's size, a multiple of sectorBytes
    uint32_t sectorBytes;    // the volume's bytes per sector
    uint32_t regionBytes;    // kRegionBytes
    uint64_t tag;            // the running epoch's tag
    uint32_t granularity;    // 512-byte units per bit; 0: no epoch
    uint32_t epoch;          // the running epoch's number; 0: none
    uint32_t sequence;       // epochs started so far
    uint32_t paused;         // 1: tracking paused (request 7)
    uint32_t snapshotOut;    // 1: a snapshot is out (request 2 without its request 3)
    uint32_t snapshotSerial; // request 2s answered so far: names the snapshot that is out
    uint64_t bitmapBytes;    // the running epoch's bitmap size; 0: none
    uint32_t pendingOp;      // a PendingOp under way; kOpNone between updates
    uint32_t pendingPid;     // the process that announced it
    uint64_t pendingArg[3];
    uint64_t writes;         // writes the driver has seen (tracked or not)
    uint64_t writtenBytes;   // their bytes
    uint64_t recoveries;     // pending operations finished by a later process
    uint64_t requests;       // driver requests answered
    uint32_t missed;         // 1: writes missed since the last hand-back (kv::kStateMissedWrites)
    uint32_t missedSinceSnapshot; // 1: missed again while the snapshot is out; its hand-back keeps `missed`
    uint64_t bootId;         // the system start the state was last used in (CurrentBootId; 0: unknown)
    uint64_t restarts;       // times the driver came back from a power cut with its memory gone
    uint64_t snapshotsMade;  // volume snapshot ids handed out (0 in a file made before these fields)
    SnapshotSlot snapshots[kSnapshotSlots];
    uint32_t missedReported; // 1: a request 6 showed `missed` since the last missed write
    uint32_t snapshotAfterReport; // 1: the snapshot out was taken with missedReported; only its
                                  // hand-back (with nothing missed since) clears `missed`
};

static_assert(offsetof(StateHeader, version) == 8, "state header");
static_assert(offsetof(StateHeader, volumeBytes) == 16, "state header");
static_assert(offsetof(StateHeader, sectorBytes) == 24, "state header");
static_assert(offsetof(StateHeader, regionBytes) == 28, "state header");
static_assert(offsetof(StateHeader, tag) == 32, "state header");
static_assert(offsetof(StateHeader, granularity) == 40, "state header");
static_assert(offsetof(StateHeader, epoch) == 44, "state header");
static_assert(offsetof(StateHeader, sequence) == 48, "state header");
static_assert(offsetof(StateHeader, paused) == 52, "state header");
static_assert(offsetof(StateHeader, snapshotOut) == 56, "state header");
static_assert(offsetof(StateHeader, snapshotSerial) == 60, "state header");
static_assert(offsetof(StateHeader, bitmapBytes) == 64, "state header");
static_assert(offsetof(StateHeader, pendingOp) == 72, "state header");
static_assert(offsetof(StateHeader, pendingPid) == 76, "state header");
static_assert(offsetof(StateHeader, pendingArg) == 80, "state header");
static_assert(offsetof(StateHeader, writes) == 104, "state header");
static_assert(offsetof(StateHeader, writtenBytes) == 112, "state header");
static_assert(offsetof(StateHeader, recoveries) == 120, "state header");
static_assert(offsetof(StateHeader, requests) == 128, "state header");
static_assert(offsetof(StateHeader, missed) == 136, "state header");
static_assert(offsetof(StateHeader, missedSinceSnapshot) == 140, "state header");
static_assert(offsetof(StateHeader, bootId) == 144, "state header");
static_assert(offsetof(StateHeader, restarts) == 152, "state header");
static_assert(offsetof(StateHeader, snapshotsMade) == 160, "state header");
static_assert(offsetof(StateHeader, snapshots) == 168, "state header");
static_assert(offsetof(StateHeader, missedReported) == 680, "state header");
static_assert(offsetof(StateHeader, snapshotAfterReport) == 684, "state header");
static_assert(sizeof(StateHeader) == 688 && sizeof(StateHeader) <= kHeaderBytes, "state header");

constexpr uint64_t kLiveOffset = kHeaderBytes;
constexpr uint64_t kSnapshotOffset = kHeaderBytes + kRegionBytes;
constexpr uint64_t kSinceOffset = kHeaderBytes + 2ull * kRegionBytes;

} // namespace machine
} // namespace kvref

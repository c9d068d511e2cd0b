// A machine's volume snapshots, the model of a volume shadow copy: a
// read-only view of the image as at one instant, kept by copy-on-write in
// the machine's write path. Before a write changes a block for the first
// time after a snapshot was made, the block's old bytes are kept in the
// snapshot's folder; reading the snapshot takes a kept block from there and
// every other block from the image. Made, kept and read under the machine's
// lock, so a snapshot's instant falls between two writes (docs/machine.md).
//
//   DIR/snapshots/ID/saved.map     a bit per block: its old bytes are kept
//   DIR/snapshots/slot-S.img       the volume's size: the old bytes of the
//                                  snapshot in slot S, each kept block's at
//                                  its own offset
//
// A slot's file stays from one snapshot to the next, as a shadow copy's
// storage area stays allocated: its pages are there already, and a long-lived
// writer (the NBD server) keeps it mapped, so a first overwrite copies the
// old bytes from page to page. In a new file a block of zeros is kept as a
// hole; in a used one, whatever it held is overwritten.
//
// The table of snapshots is in the driver's state file
// (refdriver/machine_state.h); a block is kept before its bit is set and the
// bit is set before the image changes, so a writer killed anywhere leaves
// every snapshot whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backup/volume_reader.h"
#include "hostio/file_io.h"
#include "refdriver/state_file.h"

namespace kvtool {

struct SnapshotInfo {
    uint64_t id = 0;
    uint64_t writes = 0;    // the machine's writes before its instant
    uint64_t madeAt = 0;    // seconds since 1970
    uint32_t blockBytes = 0;
    uint64_t keptBlocks = 0; // blocks written since, whose old bytes it keeps
    bool broken = false;    // a block's old bytes could not be kept: unreadable
    std::string label;
};

// One snapshot's files as a process holds them open.
struct KeptSnapshot {
    uint64_t id = 0;
    uint32_t blockBytes = 0;
    uint64_t blocks = 0;
    uint32_t slot = 0;
    bool reused = false; // the slot's file held another snapshot's blocks: zeros must be written
    std::unique_ptr<kvref::StateFile> map; // saved.map, mapped
    File data;                             // the slot's file

    bool Saved(uint64_t block) const {
        return (__atomic_load_n(map->Data() + block / 8, __ATOMIC_ACQUIRE) >> (block % 8)) & 1u;
    }
    void SetSaved(uint64_t block) {
        __atomic_fetch_or(map->Data() + block / 8, static_cast<uint8_t>(1u << (block % 8)), __ATOMIC_RELEASE);
    }
};

namespace snapshots {

constexpr const char kFolder[] = "snapshots";
constexpr const char kMapFile[] = "saved.map";
// The copy-on-write unit: 4 KiB (or the sector, if larger), doubled until
// the map of a large volume stays within 1 MiB.
uint32_t BlockBytesFor(uint64_t volumeBytes, uint32_t sectorBytes);
std::string FolderOf(const std::string &machineDir, uint64_t id);
std::string SlotFileOf(const std::string &machineDir, uint32_t slot);
std::unique_ptr<KeptSnapshot> OpenKept(const std::string &machineDir, uint64_t id, uint32_t slot, uint32_t blockBytes,
                                       bool reused, uint64_t volumeBytes, std::string *error);

} // namespace snapshots

} // namespace kvtool

// A machine's volume snapshots, the model of a volume shadow copy: a
// read-only view of the image as at one instant, kept by copy-on-write in
// the machine's write path. Before a write changes a block for the first
// time after a snapshot was made, the block's old bytes are kept in the
// snapshot's folder; reading the snapshot takes a kept block from there and
// every other block from the image. Made, kept and read under the machine's
// lock, so a snapshot's instant falls between two writes (docs/machine.md).
//
//   DIR/snapshots/ID/saved.map   a bit per block: its old bytes are kept
//   DIR/snapshots/ID/blocks.img  the volume's size: each kept block's old
//                                bytes at its own offset (a block of zeros
//                                kept as a hole, in a new file)
//   DIR/snapshots/spare.img      the last deleted snapshot's blocks.img, the
//                                next one's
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
    bool reused = false; // blocks.img held another snapshot's blocks: zeros must be written
    std::unique_ptr<kvref::StateFile> map; // saved.map, mapped
    File data;                             // blocks.img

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
constexpr const char kDataFile[] = "blocks.img";
// A deleted snapshot's blocks.img, kept for the next one: its pages are
// allocated and cached already, as a shadow copy's storage area stays
// allocated between shadow copies (a first overwrite then costs a read and
// an overwrite, not a new page of a sparse file).
constexpr const char kSpareFile[] = "spare.img";
// The copy-on-write unit: 4 KiB (or the sector, if larger), doubled until
// the map of a large volume stays within 1 MiB.
uint32_t BlockBytesFor(uint64_t volumeBytes, uint32_t sectorBytes);
std::string FolderOf(const std::string &machineDir, uint64_t id);
std::unique_ptr<KeptSnapshot> OpenKept(const std::string &machineDir, uint64_t id, uint32_t blockBytes, bool reused,
                                       uint64_t volumeBytes, std::string *error);

} // namespace snapshots

} // namespace kvtool

/*
 * Keeps snapshots of the image by copy on write. Before a range of the image changes, Preserve
 * goes through the slots and has Keep copy the blocks not yet kept into the slot's file, at the
 * same offsets, and then set their bits in the snapshot's map. A reader takes a block from the
 * slot's file when its bit is set and from the live image when it is not, so the two together give
 * the image as it was. The slots live in the driver's shared state and are looked at under its
 * lock, while kept_ caches this process's open files and is checked against the slot's id before
 * use.
 */
#include "machine/snapshot.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "kestrovan/hostkit_bits.h"
#include "machine/machine.h"
#include "refdriver/machine_state.h"

namespace kvtool {

using kvref::machine::kSnapshotBroken;
using kvref::machine::kSnapshotReused;
using kvref::machine::kSnapshotSlots;
using kvref::machine::SnapshotSlot;

namespace {

// Old bytes go into a snapshot, and a snapshot is read, at most this much
// a hold of the lock: writers wait no longer than that.
constexpr uint64_t kStepBytes = 1u << 20;

// One hook for the whole process, not one for each Machine; null means none.
Machine::SnapshotHook g_snapshotHook = nullptr;

// Goes byte by byte up to an address divisible by 8, then by words, then through the tail. With 20
// bytes at an address ending in 5 that is 3 bytes, 2 words and 1 byte. An empty range counts as
// zeros.
bool AllZero(const uint8_t *p, size_t n) {
    for (; n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0; --n, ++p)
        if (*p != 0) return false;
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (word != 0) return false;
    }
    for (; n > 0; --n, ++p)
        if (*p != 0) return false;
    return true;
}

// Nineteen digits are the limit because the largest such number still fits in 64 bits, so the sum
// cannot overflow. Zero is refused since it marks a free slot, and a name like "slot-0.img" fails
// at its first letter.
bool ParseId(const std::string &name, uint64_t *id) {
    if (name.empty() || name.size() > 19) return false;
    uint64_t v = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return (*id = v) != 0;
}

// One bit a block, rounded up to whole bytes: 9 blocks take 2 bytes.
uint64_t MapBytes(uint64_t blocks) { return (blocks + 7) / 8; }

// Failures are not reported: a folder that stays is still named by no slot, so the next
// CleanLeftovers tries it again.
void RemoveFolderOf(const std::string &folder) {
    files::Remove(files::Join(folder, snapshots::kMapFile));
    files::RemoveFolder(folder);
}

// The image as at a snapshot's instant: kept blocks from the snapshot's
// file, the others from the image, each read holding the machine's lock.
class SnapshotReader : public VolumeReader {
public:
    SnapshotReader(Machine &machine, uint32_t slot, std::unique_ptr<KeptSnapshot> kept, File image)
        : machine_(machine), slot_(slot), kept_(std::move(kept)), image_(std::move(image)) {}

    bool ReadAt(uint64_t offset, void *data, size_t bytes, std::string *error) override {
        uint8_t *out = static_cast<uint8_t *>(data);
        for (uint64_t done = 0; done < bytes;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kStepBytes, bytes - done));
            bool ok = false;
            // The check, the bits and the bytes share one hold, so no writer can change a block
            // between the test of its bit and the read. The lock is free between steps: a read of
            // 2.5 MiB takes three holds, and a snapshot deleted in between fails the next one.
            // Blocks changed in between are kept by then, so the pieces still belong to one
            // instant.
            machine_.Driver().Locked([&] { ok = Whole(error) && Read(offset + done, out + done, n, error); });
            if (!ok) return false;
            done += n;
        }
        return true;
    }

    bool NextData(uint64_t from, uint64_t size, uint64_t *start, uint64_t *end) override {
        bool found = false;
        machine_.Driver().Locked([&] {
            std::string ignored;
            // A snapshot that is gone or broken reports the whole rest as data, because a caller
            // told "no data" would skip the range and not meet the error.
            if (!Whole(&ignored)) { // the reads will say so
                found = from < size;
                *start = from, *end = size;
                return;
            }
            // Data may be in either file: a block discarded since the instant is a hole in the
            // image but kept in the slot's file. The run that starts first wins. With image data
            // at [0, 8192) and kept blocks at [4096, 12288), the first call gives [0, 8192) and
            // one from 8192 gives [8192, 12288). A run may hold blocks that read as zeros, which
            // costs time but not correctness.
            uint64_t is = 0, ie = 0, ks = 0, ke = 0;
            const bool image = image_.NextData(from, size, &is, &ie);
            const bool kept = NextKept(from, size, &ks, &ke);
            if (!image && !kept) return;
            found = true;
            if (image && (!kept || is <= ks)) *start = is, *end = ie;
            else *start = ks, *end = ke;
        });
        return found;
    }

private:
    // Under the lock: the snapshot still there, and whole.
    bool Whole(std::string *error) {
        // The slot may have been given to a newer snapshot meanwhile, so it is the id that
        // decides, not whether the slot is in use.
        const SnapshotSlot &slot = machine_.Driver().LockedState().snapshots[slot_];
        if (__atomic_load_n(&slot.id, __ATOMIC_ACQUIRE) != kept_->id)
            return *error = "snapshot " + std::to_string(kept_->id) +
                            " is gone (deleted, or dropped when the machine restarted)",
                   false;
        if (slot.flags & kSnapshotBroken)
            return *error = "snapshot " + std::to_string(kept_->id) + " is broken: a block's old bytes could not be kept",
                   false;
        return true;
    }

    // Under the lock: runs of kept and not kept blocks, each from its file.
    bool Read(uint64_t offset, uint8_t *out, size_t bytes, std::string *error) {
        const uint64_t bb = kept_->blockBytes;
        for (uint64_t at = offset, end = offset + bytes; at < end;) {
            const bool saved = kept_->Saved(at / bb);
            // The first stop is the end of the block holding `at`, then whole blocks are added
            // while their bits agree. With blocks of 4096, offset 6000 and 10000 bytes, and blocks
            // 1 and 2 kept but not 3, [6000, 12288) comes from the slot's file and [12288, 16000)
            // from the image.
            uint64_t stop = std::min(end, (at / bb + 1) * bb);
            while (stop < end && kept_->Saved(stop / bb) == saved) stop = std::min(end, stop + bb);
            File &from = saved ? kept_->data : image_;
            if (!from.ReadAt(at, out + (at - offset), static_cast<size_t>(stop - at), error)) return false;
            at = stop;
        }
        return true;
    }

    bool NextKept(uint64_t from, uint64_t size, uint64_t *start, uint64_t *end) const {
        const uint64_t bb = kept_->blockBytes;
        uint64_t b = from / bb;
        // A last block cut short by the volume's end still counts as one, hence the rounding up.
        const uint64_t last = std::min(kept_->blocks, (size + bb - 1) / bb);
        const uint8_t *map = kept_->map->Data();
        while (b < last && !kept_->Saved(b)) {
            // Skips 64 blocks at once where a whole word of the map is clear. Both conditions
            // matter: b must sit on a word's first bit, and the word must end within `last`, or
            // the copy could read past the map.
            if (b % 64 == 0 && b + 64 <= last) {
                uint64_t word;
                std::memcpy(&word, map + b / 8, 8);
                if (word == 0) {
                    b += 64;
                    continue;
                }
            }
            ++b;
        }
        if (b >= last) return false;
        // The run is clipped to what was asked: from 5000 with blocks 1 and 2 of 4096 bytes kept,
        // the result is [5000, 12288), not [4096, 12288).
        uint64_t e = b;
        while (e < last && kept_->Saved(e)) ++e;
        *start = std::max(from, b * bb);
        *end = std::min(size, e * bb);
        return *start < *end;
    }

    Machine &machine_;
    uint32_t slot_;
    std::unique_ptr<KeptSnapshot> kept_;
    File image_;
};

} // namespace

namespace snapshots {

// Doubles the block until the volume has at most 8388608 of them, which holds the map to 1 MiB. A
// volume of 32 GiB just fits with 4096 bytes; one of 100 GiB goes through 8192 to 16384, giving
// 6553600 blocks and a map of 819200 bytes.
uint32_t BlockBytesFor(uint64_t volumeBytes, uint32_t sectorBytes) {
    uint64_t bytes = std::max<uint32_t>(4096, sectorBytes);
    while ((volumeBytes + bytes - 1) / bytes > (8ull << 20)) bytes *= 2;
    return static_cast<uint32_t>(bytes);
}

std::string FolderOf(const std::string &machineDir, uint64_t id) {
    return files::Join(files::Join(machineDir, kFolder), std::to_string(id));
}

// Named by slot and not by id: the file outlives its snapshot and passes to the next one in the
// slot, old contents included.
std::string SlotFileOf(const std::string &machineDir, uint32_t slot) {
    return files::Join(files::Join(machineDir, kFolder), "slot-" + std::to_string(slot) + ".img");
}

std::unique_ptr<KeptSnapshot> OpenKept(const std::string &machineDir, uint64_t id, uint32_t slot, uint32_t blockBytes,
                                       bool reused, uint64_t volumeBytes, std::string *error) {
    std::unique_ptr<KeptSnapshot> kept(new KeptSnapshot);
    kept->id = id;
    kept->slot = slot;
    kept->reused = reused;
    kept->blockBytes = blockBytes;
    kept->blocks = (volumeBytes + blockBytes - 1) / blockBytes;
    const std::string folder = FolderOf(machineDir, id);
    kept->map = kvref::StateFile::Open(files::Join(folder, kMapFile), false, 0, error);
    if (!kept->map) return nullptr;
    // Saved and SetSaved index the map by block number, so a shorter map would be read or written
    // past its end.
    if (kept->map->Size() < MapBytes(kept->blocks))
        return *error = "snapshot " + std::to_string(id) + ": its map is too short", nullptr;
    if (!kept->data.OpenReadWrite(SlotFileOf(machineDir, slot), error)) return nullptr;
    return kept;
}

} // namespace snapshots

void Machine::SetSnapshotHook(SnapshotHook hook) { g_snapshotHook = hook; }

Machine::~Machine() = default;

void Machine::Preserve(uint64_t offset, uint64_t length) {
    // Keep works out the last block from offset + length - 1, which for an empty range would fall
    // before its start.
    if (length == 0) return;
    kvref::machine::StateHeader &h = driver_->LockedState();
    for (uint32_t s = 0; s < kSnapshotSlots; ++s) {
        SnapshotSlot &slot = h.snapshots[s];
        const uint64_t id = __atomic_load_n(&slot.id, __ATOMIC_ACQUIRE);
        if (id == 0) {
            // Another process may have deleted the snapshot, so this one's hold of its files is
            // dropped when it notices.
            kept_[s].reset();
            continue;
        }
        if (slot.flags & kSnapshotBroken) continue;
        std::string error;
        // The cached files may belong to an earlier snapshot in this slot, made or deleted by
        // another process, so the id is compared each time. The mappings below are not renewed
        // with the id, because the slot's file and the image stay the same files from one snapshot
        // to the next.
        if (!kept_[s] || kept_[s]->id != id) {
            kept_[s] = snapshots::OpenKept(paths_.dir, id, s, slot.blockBytes, (slot.flags & kSnapshotReused) != 0,
                                           VolumeBytes(), &error);
#ifndef _WIN32
            // (Not in a 32-bit Windows process, whose address space a large
            // volume would fill.) A map that fails leaves the file calls.
            if (kept_[s] && !slotMaps_[s]) slotMaps_[s] = kvref::StateFile::Open(snapshots::SlotFileOf(paths_.dir, s), false, 0, &error);
            if (kept_[s] && !imageMap_) imageMap_ = kvref::StateFile::Open(paths_.image, false, 0, &error);
#endif
        }
        // As a shadow copy whose storage fails: the write goes on, and the
        // snapshot says it can no longer be read.
        if (!kept_[s] || !Keep(*kept_[s], offset, length)) __atomic_fetch_or(&slot.flags, kSnapshotBroken, __ATOMIC_SEQ_CST);
    }
}

bool Machine::Keep(KeptSnapshot &kept, uint64_t offset, uint64_t length) {
    const uint64_t bb = kept.blockBytes, volume = VolumeBytes();
    // The last block touched, itself included: offset 4000 and length 200 with blocks of 4096
    // touch blocks 0 and 1. Both are kept whole, since one bit speaks for a whole block.
    const uint64_t last = (offset + length - 1) / bb;
    std::string error;
    for (uint64_t b = offset / bb; b <= last;) {
        // A kept block must not be copied again: the image may already hold bytes newer than the
        // snapshot, and they would replace the right ones.
        if (kept.Saved(b)) {
            ++b;
            continue;
        }
        // The run stops growing at 1 MiB, 256 blocks of 4096, which bounds old_ on the path
        // through file calls. A single block larger than that still goes as one.
        uint64_t e = b + 1; // blocks [b, e) not kept yet, read as one
        while (e <= last && !kept.Saved(e) && (e - b) * bb < kStepBytes) ++e;
        // The volume may end inside its last block: with 10240 bytes and blocks of 4096, block 2
        // has only 2048 bytes to copy.
        const uint64_t at = b * bb, bytes = std::min(e * bb, volume) - at;
        const std::unique_ptr<kvref::StateFile> &to = slotMaps_[kept.slot];
        // Page to page (a disk that fills under a mapped page ends this
        // process, as a kill: the bits below are not set yet).
        if (imageMap_ && to && imageMap_->Size() >= at + bytes && to->Size() >= at + bytes) {
            for (uint64_t i = 0; i < bytes; i += bb) {
                const size_t n = static_cast<size_t>(std::min(bb, bytes - i));
                const uint8_t *from = imageMap_->Data() + at + i;
                // In a new file a block of zeros is skipped and stays a hole. A reused file may
                // hold an earlier snapshot's bytes there, so zeros have to be copied too.
                if (kept.reused || !AllZero(from, n)) std::memcpy(to->Data() + at + i, from, n);
            }
            for (uint64_t k = b; k < e; ++k) kept.SetSaved(k);
            b = e;
            continue;
        }
        old_.resize(static_cast<size_t>(bytes));
        if (!image_->ReadAt(at, old_.data(), old_.size(), &error)) return false;
        // Blocks of zeros stay holes of a new file; a reused one gets the
        // zeros written over what it held.
        if (kept.reused && !kept.data.WriteAt(at, old_.data(), old_.size(), &error)) return false;
        // For a new file only, writes each stretch of blocks that are not zeros in one call. If
        // blocks 1, 2 and 4 of a run of five hold data, there are two writes: blocks 1 to 2, then
        // block 4. A failure returns before this run's bits are set, and Preserve then marks the
        // snapshot broken.
        for (uint64_t i = 0; i < e - b && !kept.reused;) {
            const auto piece = [&](uint64_t k) {
                return std::make_pair(old_.data() + k * bb, static_cast<size_t>(std::min(bb, bytes - k * bb)));
            };
            if (AllZero(piece(i).first, piece(i).second)) {
                ++i;
                continue;
            }
            uint64_t j = i + 1;
            while (j < e - b && !AllZero(piece(j).first, piece(j).second)) ++j;
            const size_t n = static_cast<size_t>(std::min(j * bb, bytes) - i * bb);
            if (!kept.data.WriteAt(at + i * bb, piece(i).first, n, &error)) return false;
            i = j;
        }
        // Only now do the bits say the old bytes are there.
        for (uint64_t k = b; k < e; ++k) kept.SetSaved(k);
        b = e;
    }
    return true;
}

// Under the lock: folders of snapshots no slot names (a make that died, a
// delete whose files a process still held, a restart that dropped them).
void Machine::CleanLeftovers() {
    const kvref::machine::StateHeader &h = driver_->LockedState();
    // This process's own hold of them first: under Windows a file mapped or
    // open anywhere is only removed once the last hold goes.
    for (uint32_t s = 0; s < kSnapshotSlots; ++s)
        if (kept_[s] && kept_[s]->id != h.snapshots[s].id) kept_[s].reset();
    const std::string base = files::Join(paths_.dir, snapshots::kFolder);
    for (const std::string &name : files::List(base)) {
        uint64_t id = 0;
        // The slots' data files share this folder; their names are not numbers, so they are passed
        // over and kept for reuse.
        if (!ParseId(name, &id)) continue;
        bool named = false;
        for (const SnapshotSlot &slot : h.snapshots) named = named || slot.id == id;
        if (!named) RemoveFolderOf(files::Join(base, name));
    }
}

bool Machine::MakeSnapshot(const std::string &label, SnapshotInfo *made, std::string *error) {
    bool ok = false;
    driver_->Locked([&] {
        kvref::machine::StateHeader &h = driver_->LockedState();
        CleanLeftovers();
        uint32_t s = 0;
        while (s < kSnapshotSlots && h.snapshots[s].id != 0) ++s;
        if (s == kSnapshotSlots) {
            *error = "the machine keeps " + std::to_string(kSnapshotSlots) +
                     " snapshots already: delete one (kestrovan machine snapshot DIR delete ID)";
            return;
        }
        const std::string base = files::Join(paths_.dir, snapshots::kFolder);
        if (!files::MakeFolder(base, error)) return;
        // The id is taken before anything is made: a make that dies leaves a
        // folder no slot names, never a second snapshot under one id.
        uint64_t id = h.snapshotsMade + 1;
        while (files::Exists(snapshots::FolderOf(paths_.dir, id))) ++id; // a leftover not yet removable
        // Stored at once, so a make that fails below uses its number up and ids may have gaps.
        h.snapshotsMade = id;
        const std::string folder = snapshots::FolderOf(paths_.dir, id);
        const uint32_t bb = snapshots::BlockBytesFor(VolumeBytes(), SectorBytes());
        const uint64_t blocks = (VolumeBytes() + bb - 1) / bb;
        const std::string dataPath = snapshots::SlotFileOf(paths_.dir, s);
        // A slot's file left by a make that failed counts as reused as well, which costs only the
        // writing of zeros.
        const bool reused = files::Exists(dataPath);
        {
            // The scope closes both files before the slot is published. The data file gets the
            // volume's full size, so blocks left as holes can be read as zeros. A return from in
            // here leaves the slot free, and the folder goes with a later CleanLeftovers.
            File data;
            if (!files::MakeFolder(folder, error) ||
                !(reused ? data.OpenReadWrite(dataPath, error) : data.CreateNew(dataPath, error)) ||
                !data.SetSize(VolumeBytes(), error))
                return;
            if (!kvref::StateFile::Open(files::Join(folder, snapshots::kMapFile), true, MapBytes(blocks), error)) return;
        }
        SnapshotSlot &slot = h.snapshots[s];
        // Cleared first and filled to one byte less than its size, so the label ends in a zero
        // byte even when it is cut.
        std::memset(slot.label, 0, sizeof slot.label);
        std::memcpy(slot.label, label.data(), std::min(label.size(), sizeof slot.label - 1));
        const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
        // Comes after the files and the label are in place, since from here on other processes
        // find the snapshot in its slot and open them.
        driver_->PublishSnapshot(s, id, bb, static_cast<uint32_t>(now), reused ? kSnapshotReused : 0);
        made->id = id;
        made->writes = slot.writes;
        made->madeAt = slot.madeAt;
        made->blockBytes = bb;
        // Cut to the same length as the slot's copy, so the caller sees the label that Snapshots()
        // will list.
        made->label = label.substr(0, sizeof slot.label - 1);
        if (g_snapshotHook != nullptr) g_snapshotHook(*this, id);
        ok = true;
    });
    return ok;
}

std::vector<SnapshotInfo> Machine::Snapshots() {
    std::vector<SnapshotInfo> list;
    driver_->Locked([&] {
        const kvref::machine::StateHeader &h = driver_->LockedState();
        for (uint32_t s = 0; s < kSnapshotSlots; ++s) {
            const SnapshotSlot &slot = h.snapshots[s];
            if (slot.id == 0) continue;
            SnapshotInfo i;
            i.id = slot.id;
            i.writes = slot.writes;
            i.madeAt = slot.madeAt;
            i.blockBytes = slot.blockBytes;
            i.broken = (slot.flags & kSnapshotBroken) != 0;
            i.label.assign(slot.label, strnlen(slot.label, sizeof slot.label));
            std::string error;
            if (!kept_[s] || kept_[s]->id != slot.id)
                kept_[s] = snapshots::OpenKept(paths_.dir, slot.id, s, slot.blockBytes,
                                               (slot.flags & kSnapshotReused) != 0, VolumeBytes(), &error);
            // Counts the kept blocks, blocks of zeros included, as their bits are set too. When
            // the files cannot be opened, the snapshot is listed as broken but its slot is not
            // marked.
            if (kept_[s]) i.keptBlocks = kvhk_count_bits(kept_[s]->map->Data(), MapBytes(kept_[s]->blocks));
            else i.broken = true;
            list.push_back(i);
        }
    });
    // Slots are filled wherever one is free, so their order says nothing about age; ids grow with
    // each make, which puts the oldest first.
    std::sort(list.begin(), list.end(), [](const SnapshotInfo &a, const SnapshotInfo &b) { return a.id < b.id; });
    return list;
}

bool Machine::DeleteSnapshot(uint64_t id, std::string *error, bool *missing) {
    bool found = false;
    driver_->Locked([&] {
        const kvref::machine::StateHeader &h = driver_->LockedState();
        for (uint32_t s = 0; s < kSnapshotSlots && !found; ++s) {
            if (h.snapshots[s].id != id) continue;
            found = true;
            // The slot is retired before the cleaning because CleanLeftovers spares a folder whose
            // id a slot still names.
            driver_->RetireSnapshot(s, id);
            kept_[s].reset(); // the slot's file stays, for the next snapshot in it
        }
        // Its files, and any other leftovers (held files under Windows stay
        // until their last holder lets go: removed by a later call).
        if (found) CleanLeftovers();
    });
    if (missing != nullptr) *missing = !found;
    if (!found) *error = "no snapshot " + std::to_string(id) + " on " + paths_.dir;
    return found;
}

std::unique_ptr<VolumeReader> Machine::OpenSnapshot(uint64_t id, std::string *error) {
    // The reader gets its own handle on the image, apart from the one this Machine writes through.
    File image;
    if (!image.OpenRead(paths_.image, error)) return nullptr;
    std::unique_ptr<KeptSnapshot> kept;
    // This value means "not found" and tells an unknown id apart from a snapshot whose files fail
    // to open, where OpenKept has already filled *error.
    uint32_t slotIndex = kSnapshotSlots;
    driver_->Locked([&] {
        const kvref::machine::StateHeader &h = driver_->LockedState();
        for (uint32_t s = 0; s < kSnapshotSlots; ++s)
            if (h.snapshots[s].id == id) slotIndex = s;
        if (slotIndex == kSnapshotSlots) return;
        // Opened anew instead of borrowed from kept_, whose entry Preserve or CleanLeftovers may
        // drop while the reader is in use.
        kept = snapshots::OpenKept(paths_.dir, id, slotIndex, h.snapshots[slotIndex].blockBytes,
                                   (h.snapshots[slotIndex].flags & kSnapshotReused) != 0, VolumeBytes(), error);
    });
    if (slotIndex == kSnapshotSlots) return *error = "no snapshot " + std::to_string(id) + " on " + paths_.dir, nullptr;
    if (!kept) return nullptr;
    // The lock is no longer held, so the snapshot may be gone before the first read; the reader
    // checks for that in each hold.
    return std::unique_ptr<VolumeReader>(new SnapshotReader(*this, slotIndex, std::move(kept), std::move(image)));
}

} // namespace kvtool

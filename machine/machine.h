// A simulated machine (refdriver/machine_state.h, docs/machine.md): a folder
// with the volume's root folder, its image and the reference driver's state,
// which outlives every process attached to it. The API that backup tools use
// to write and read the image and to put the machine's volume behind the
// module; the commands are tools/cmd_machine.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>
#include <string>

#include "refdriver/machine_state.h"
#include "refdriver/shared_driver.h"
#include "backup/backup.h"
#include "backup/volume_reader.h"
#include "machine/snapshot.h"
#include "hostio/host.h"
#include "hostio/status.h"

namespace kvtool {

struct MachinePaths {
    std::string dir, root, image, state;
};
MachinePaths MachinePathsOf(const std::string &dir);

// Makes DIR (which must not hold a machine) with an empty root folder, a
// sparse image of sizeBytes and a fresh driver state. False with *error.
bool CreateMachine(const std::string &dir, uint64_t sizeBytes, uint32_t sectorBytes, std::string *error);

// The image's blocks, read and written at any offset (64-bit everywhere).
class ImageFile {
public:
    static std::unique_ptr<ImageFile> Open(const std::string &path, bool writable, std::string *error);
    virtual ~ImageFile() = default;
    virtual uint64_t Size() const = 0;
    // All `length` bytes or false with *error.
    virtual bool ReadAt(uint64_t offset, void *data, size_t length, std::string *error) = 0;
    virtual bool WriteAt(uint64_t offset, const void *data, size_t length, std::string *error) = 0;
    // The range reads as zeros afterwards: a hole where the file system makes one.
    virtual bool ZeroAt(uint64_t offset, uint64_t length, std::string *error) = 0;
};

class Machine {
public:
    // Attaches to the machine in DIR. Null with *error: no machine there, or a
    // state file that is not this version's.
    static std::unique_ptr<Machine> Open(const std::string &dir, bool writable, std::string *error);

    const MachinePaths &Paths() const { return paths_; }
    uint64_t VolumeBytes() const { return driver_->VolumeBytes(); }
    uint32_t SectorBytes() const { return driver_->SectorBytes(); }
    kvref::SharedDriver &Driver() { return *driver_; }
    ImageFile &Image() { return *image_; }

    // A write of the volume as a program on the machine makes it: the driver
    // marks its blocks and the bytes go into the image, one step for every
    // other process. False with *error (the blocks stay marked).
    // Every write keeps the old bytes of the blocks it changes for each
    // snapshot that has not kept them yet (machine/snapshot.h), in the same
    // hold of the lock.
    bool Write(uint64_t offset, const void *data, size_t length, std::string *error);
    // A write of zeros (a zero request, a discard): as Write, and the range
    // then reads as zeros (a hole where the file system makes one).
    bool Zero(uint64_t offset, uint64_t length, std::string *error);

    // The volume's snapshots (machine/snapshot.h). A snapshot is made in one
    // hold of the lock: its instant falls between two writes. At most
    // kvref::machine::kSnapshotSlots at once. False or null with *error.
    bool MakeSnapshot(const std::string &label, SnapshotInfo *made, std::string *error);
    std::vector<SnapshotInfo> Snapshots();
    // False with *error when no snapshot has that id (*missing set then).
    bool DeleteSnapshot(uint64_t id, std::string *error, bool *missing = nullptr);
    // The image as at the snapshot's instant; reads fail once it is deleted.
    // The reader must not outlive this Machine.
    std::unique_ptr<VolumeReader> OpenSnapshot(uint64_t id, std::string *error);
    // Tests: runs at a snapshot's instant, holding the lock, once it is made.
    using SnapshotHook = void (*)(Machine &machine, uint64_t id);
    static void SetSnapshotHook(SnapshotHook hook);

    ~Machine();

private:
    Machine() = default;
    // Under the lock, before [offset, offset + length) of the image changes.
    void Preserve(uint64_t offset, uint64_t length);
    bool Keep(KeptSnapshot &kept, uint64_t offset, uint64_t length);
    void CleanLeftovers();

    MachinePaths paths_;
    std::unique_ptr<kvref::SharedDriver> driver_;
    std::unique_ptr<ImageFile> image_;
    std::unique_ptr<KeptSnapshot> kept_[kvref::machine::kSnapshotSlots]; // per slot, as this process met it
    std::vector<uint8_t> old_; // the old bytes on their way into a snapshot
    // Natively, the image and each slot's file mapped once for the life of
    // this Machine: old bytes go from page to page, no system call.
    std::unique_ptr<kvref::StateFile> imageMap_, slotMaps_[kvref::machine::kSnapshotSlots];
};

// Puts the machine's volume behind the module as drive `letter`: natively the
// stand-in's volume on the root folder, under Windows the test kit's driver
// for the drive (whose folder must be the machine's root folder: under Wine a
// dosdevices link). Undo with host.UnmountVolume(). The module must be loaded
// (Windows: the kit attaches when it loads).
bool MountMachine(HostBackend &host, Machine &machine, char letter, std::string *error);

// One backup of the machine in options.machine (backup/backup.h); kBadInput
// too when there is no machine there. keepSnapshot: the snapshot the copy
// read (result->snapshot) stays for the caller, who deletes it; the next
// backup of the same repository deletes it too, as one a dead run left.
Status BackupMachine(const BackupOptions &options, HostBackend &host, std::ostream &out, std::ostream &err,
                     BackupResult *result, bool keepSnapshot = false);
// The image of the machine in `dir`; false when there is no machine.
bool MachineImage(const std::string &dir, std::string *image, std::string *error);

} // namespace kvtool

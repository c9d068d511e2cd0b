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

#include "refdriver/shared_driver.h"
#include "backup/backup.h"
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
    bool Write(uint64_t offset, const void *data, size_t length, std::string *error);

private:
    MachinePaths paths_;
    std::unique_ptr<kvref::SharedDriver> driver_;
    std::unique_ptr<ImageFile> image_;
};

// Puts the machine's volume behind the module as drive `letter`: natively the
// stand-in's volume on the root folder, under Windows the test kit's driver
// for the drive (whose folder must be the machine's root folder: under Wine a
// dosdevices link). Undo with host.UnmountVolume(). The module must be loaded
// (Windows: the kit attaches when it loads).
bool MountMachine(HostBackend &host, Machine &machine, char letter, std::string *error);

// One backup of the machine in options.machine (backup/backup.h); kBadInput
// too when there is no machine there.
Status BackupMachine(const BackupOptions &options, HostBackend &host, std::ostream &out, std::ostream &err,
                     BackupResult *result);
// The image of the machine in `dir`; false when there is no machine.
bool MachineImage(const std::string &dir, std::string *image, std::string *error);

} // namespace kvtool

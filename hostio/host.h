// The host backend: what differs between platforms when the demo plays host
// (loading the module, giving it a volume whose device is the reference
// driver, hearing its debugger lines). One small file per platform.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kestrovan/kestrovan.h"
#include "refdriver/monitor_driver.h"

namespace kvtool {

// Where a volume goes: the folder behind its root (empty: a temporary one,
// native builds), its drive letter and its bytes per sector.
struct VolumePlace {
    std::string root;
    char drive = 'Q';
    uint32_t sectorBytes = 512;
};

class HostBackend {
public:
    virtual ~HostBackend() = default;

    // What this build cannot do with the place (a --root that cannot be
    // used, an option the platform has no use for); empty when all is well.
    virtual std::string CheckPlace(const VolumePlace &place) = 0;

    // The module next to this program, loaded as a host loads it, and its two
    // exports.
    virtual bool LoadModule(std::string *error) = 0;
    virtual std::string ModulePath() const = 0;
    virtual VXCreateObjectFn CreateObject() const = 0;
    virtual VXCanUnloadNowFn CanUnloadNow() const = 0;
    virtual bool UnloadModule(std::string *error) = 0;

    // Drive place.drive, whose device requests reach `driver` (which
    // outlives the volume).
    virtual bool MountVolume(const VolumePlace &place, kvref::MonitorDriver *driver, std::string *error) = 0;
    // Drive `letter` on the folder rootDir (which must exist; under Windows
    // the drive's own folder must be it), whose device requests reach `device`
    // (which outlives the volume); GetDiskFreeSpaceA answers sectorBytes.
    virtual bool MountDevice(char letter, const std::string &rootDir, uint32_t sectorBytes,
                             kvref::RequestTarget *device, std::string *error) = 0;
    virtual void UnmountVolume() = 0;
    // Where the volume's root lies, for people.
    virtual std::string RootDescription() const = 0;

    // The module's debugger lines go to sink; null detaches.
    virtual void SetDebugSink(std::function<void(const char *)> sink) = 0;
};

std::unique_ptr<HostBackend> MakeHostBackend();

// Makes the console show the UTF-8 the command prints.
void PrepareConsole();
// Standard output passes bytes unchanged (no CR before LF), for data.
void UseBinaryStdout();
// Standard input passes bytes unchanged (no end at 0x1A), for writes files.
void UseBinaryStdin();

// Size and attributes of a file in the root of drive `letter`, through the
// platform's file calls as any program sees the volume; false when it is not
// there.
bool RootFileInfo(char letter, const char *name, uint64_t *size, uint32_t *attributes);
std::string DescribeAttributes(uint32_t attributes);

} // namespace kvtool

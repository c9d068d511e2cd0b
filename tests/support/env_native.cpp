// Test surroundings on Linux: the module linked in, the Win32 stand-in, a
// temporary folder as the root of drive Q:.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "kvwin32_test.h"
#include "refdriver/stand_in_target.h"
#include "frame/objects.h"
#include "tests/support/env.h"

namespace kvtest {

namespace {

struct Patch {
    int request;
    size_t offset;
    std::vector<uint8_t> bytes;
};
std::vector<Patch> patches;
// Indexed by request number 1..8; slot 0 stays empty because Control returns before storing for
// request 0.
std::vector<uint8_t> lastReplies[9];

// The driver behind the volume, with the replies patched on their way back.
class PatchingTarget : public kvref::StandInTarget {
public:
    using StandInTarget::StandInTarget;
    BOOL Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD *returned,
                 DWORD *error) override {
        const BOOL ok = StandInTarget::Control(code, in, inSize, out, outSize, returned, error);
        const int request = kv::RequestOf(code);
        // A request sent without an output buffer has no reply to patch, and LastReply keeps the
        // earlier one.
        if (request == 0 || out == nullptr) return ok;
        uint8_t *reply = static_cast<uint8_t *>(out);
        // Patches run in the order they were added, so a later one wins where two overlap. One
        // that does not fit is skipped whole: 4 bytes at offset 18 need 22, so a 20-byte reply
        // stays as it was.
        for (const Patch &patch : patches)
            if (patch.request == request && patch.offset + patch.bytes.size() <= outSize)
                memcpy(reply + patch.offset, patch.bytes.data(), patch.bytes.size());
        lastReplies[request].assign(reply, reply + outSize);
        return ok;
    }
};

// The target is built on a plain pointer to the driver, so it is declared after it and destroyed
// first.
struct Mounted {
    std::string root;
    std::unique_ptr<kvref::MonitorDriver> driver;
    std::unique_ptr<PatchingTarget> target;
    Volume volume;
};

const char kGuid[] = "{5ea1c0de-0000-4000-8000-00000000a11e}";
std::unique_ptr<Mounted> mounted;
DWORD mountedSectorBytes = 512;

void MountCurrent() {
    kvw::VolumeConfig config;
    config.letter = 'Q';
    config.guid = kGuid;
    config.rootDir = mounted->root;
    config.bytesPerSector = mountedSectorBytes;
    config.device = mounted->target.get();
    kvw::MountVolume(config);
}

// mkdtemp writes the name into the array, which therefore cannot be a string constant. An empty
// result means no folder was made.
std::string NewRoot() {
    char pattern[] = "/tmp/kv-volume-XXXXXX";
    const char *made = mkdtemp(pattern);
    return made ? made : "";
}

} // namespace

VXCreateObjectFn CreateObject() { return &VXCreateObject; }
VXCanUnloadNowFn CanUnloadNow() { return &VXCanUnloadNow; }

// The returned reference points into `mounted` and dies with the next MountVolume or
// UnmountVolume.
Volume &MountVolume(uint64_t sectors, DWORD bytesPerSector) {
    UnmountVolume();
    mounted = std::make_unique<Mounted>();
    mounted->root = NewRoot();
    mounted->driver = std::make_unique<kvref::MonitorDriver>(sectors);
    mounted->driver->SetLogLimit(kvref::MonitorDriver::kDefaultLogLimit); // the tests read the requests
    mounted->target = std::make_unique<PatchingTarget>(mounted->driver.get());
    mountedSectorBytes = bytesPerSector;
    MountCurrent();
    mounted->volume = Volume{'Q', "Q:\\", "Q:\\QZMONBMP.SYS", mounted->driver.get()};
    return mounted->volume;
}

std::string VolumeGuidPath() { return std::string("\\\\?\\Volume") + kGuid + "\\"; }

void UnmountVolume() {
    if (!mounted) return;
    kvw::UnmountAll();
    std::error_code ignored;
    std::filesystem::remove_all(mounted->root, ignored);
    mounted.reset();
}

void FailCall(const std::string &function, int nth, DWORD error, bool persistent) {
    kvw::FailCall(function, nth, error, persistent);
}
unsigned long CallCount(const std::string &function) { return kvw::CallCount(function); }
void ResetCounters() { kvw::ResetCounters(); }
void ClearFaults() { kvw::ClearFaults(); }
void DenyAccess(const std::string &path) { kvw::DenyAccess(path); }
size_t OpenHandleCount() { return kvw::OpenHandleCount(); }
size_t LiveAllocations() { return kvw::LiveAllocations(); }
void SetDebugSink(std::function<void(const char *)> sink) { kvw::SetDebugSink(std::move(sink)); }

void PatchReply(int request, size_t offset, const std::vector<uint8_t> &bytes) {
    patches.push_back({request, offset, bytes});
}
std::vector<uint8_t> LastReply(int request) { return lastReplies[request]; }

void ResetAll() {
    patches.clear();
    for (std::vector<uint8_t> &reply : lastReplies) reply.clear();
    kvw::ResetAll(); // unmounts too: mount the same volume again
    // Driver and folder are the same objects as before, so the driver's state and the files
    // survive a ResetAll.
    if (mounted) MountCurrent();
}

} // namespace kvtest

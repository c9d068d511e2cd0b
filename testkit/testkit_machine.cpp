// A kit driver whose state outlives the host: the reference driver of a
// simulated machine (refdriver/shared_driver.h), whose state file every
// process attached to the machine maps. A host's test attaches its agent to
// the machine, kills it and starts it again, and finds the driver as the
// dead agent left it, as a kernel driver outlives its callers.
#include "testkit/testkit_machine.h"

#include <cctype>
#include <memory>
#include <string>

#include "kestrovan/testkit.h"
#include "refdriver/machine_state.h"
#include "refdriver/shared_driver.h"
#include "testkit/testkit.h"

namespace {

struct Machine {
    std::unique_ptr<kvref::SharedDriver> driver;
    HANDLE image = INVALID_HANDLE_VALUE;
};

// Used under the kit's lock. Never destroyed: the hooks may still run at
// process exit.
Machine &M() {
    static Machine *machine = new Machine;
    return *machine;
}

std::string InFolder(std::string folder, const char *name) {
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    return folder + name;
}

// Whether drive `letter`'s root is `folder`: a file made in the folder is
// seen on the drive (names of one folder can differ, under Wine a Z: path
// and a drive letter).
bool SameFolder(char letter, const std::string &folder) {
    const std::string name = "kestrovan-kit-probe-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount());
    HANDLE made = CreateFileA(InFolder(folder, name.c_str()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (made == INVALID_HANDLE_VALUE) return false;
    const std::string onDrive = std::string(1, letter) + ":\\" + name;
    const bool seen = GetFileAttributesA(onDrive.c_str()) != INVALID_FILE_ATTRIBUTES;
    CloseHandle(made);
    return seen;
}

// "M", "M:", "M:\" or "\\.\M:": the letter, else 0.
char DriveLetter(const char *volume) {
    if (volume == nullptr) return 0;
    if (volume[0] == '\\' && volume[1] == '\\' && (volume[2] == '.' || volume[2] == '?') && volume[3] == '\\')
        volume += 4;
    if (!isalpha(static_cast<unsigned char>(volume[0]))) return 0;
    const char *rest = volume + 1;
    if (*rest == ':') ++rest;
    if (*rest == '\\') ++rest;
    return *rest == '\0' ? static_cast<char>(toupper(static_cast<unsigned char>(volume[0]))) : 0;
}

} // namespace

namespace kvtk {

void DropMachine() {
    WithKitLock([] {
        Machine &m = M();
        m.driver.reset();
        if (m.image != INVALID_HANDLE_VALUE) CloseHandle(m.image);
        m.image = INVALID_HANDLE_VALUE;
    });
}

} // namespace kvtk

extern "C" int kvtk_attach_machine(void *dll, const char *machine, const char *volume) {
    const char letter = DriveLetter(volume);
    if (machine == nullptr || letter == 0) return 0;
    std::string error;
    std::unique_ptr<kvref::SharedDriver> driver =
        kvref::SharedDriver::Open(InFolder(machine, kvref::machine::kStateFile), &error);
    if (!driver || !SameFolder(letter, InFolder(machine, kvref::machine::kRootFolder))) return 0;
    HANDLE image = CreateFileA(InFolder(machine, kvref::machine::kImageFile).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (image == INVALID_HANDLE_VALUE) return 0;
    if (!kvtk_attach(dll, driver->VolumeBytes() / 512)) {
        CloseHandle(image);
        return 0;
    }
    kvref::SharedDriver *device = driver.get();
    const DWORD sectorBytes = driver->SectorBytes();
    kvtk::WithKitLock([&] {
        M().driver = std::move(driver);
        M().image = image;
    });
    kvtk::SetDevice(device, letter);
    kvtk::OverrideSectorBytes(sectorBytes);
    return 1;
}

extern "C" int kvtk_machine_write(unsigned long long offset, const void *data, unsigned long length) {
    int done = 0;
    kvtk::WithKitLock([&] {
        Machine &m = M();
        if (!m.driver || (data == nullptr && length != 0) || offset > m.driver->VolumeBytes() ||
            length > m.driver->VolumeBytes() - offset)
            return;
        // The bytes land inside the driver's step: a snapshot taken by any
        // process has either neither the mark nor the bytes, or both.
        struct Write {
            HANDLE image;
            unsigned long long offset;
            const void *data;
            unsigned long length;
        } write{m.image, offset, data, length};
        const auto land = [](void *context) {
            const Write &w = *static_cast<const Write *>(context);
            LARGE_INTEGER at;
            at.QuadPart = static_cast<LONGLONG>(w.offset);
            DWORD written = 0;
            return SetFilePointerEx(w.image, at, nullptr, FILE_BEGIN) &&
                   (w.length == 0 || (WriteFile(w.image, w.data, w.length, &written, nullptr) && written == w.length));
        };
        done = m.driver->RecordWrite(offset, length, +land, &write) ? 1 : 0;
    });
    return done;
}

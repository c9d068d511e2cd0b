// Fuzz target: OpenVolume paths and OpenDrive letters, chosen by the input, on
// a monitor whose drive Q: (also named by a volume GUID) has the reference
// driver behind it. A model of the path normalization predicts the device
// path, whether the volume opens, and the code. Paths of 260 bytes and more are
// also passed without a terminator, in a block that ends right behind them.
#include <cctype>
#include <memory>
#include <string>

#include "refdriver/stand_in_target.h"
#include "tests/fuzz/fuzz_support.h"

namespace kvfuzz {
namespace {

const char kGuid[] = "{6b1d2c3e-4f50-4617-8a9b-0c1d2e3f4051}";

bool IsLetter(char c) {
    const int upper = toupper(static_cast<unsigned char>(c));
    return upper >= 'A' && upper <= 'Z';
}

// The device path a path normalizes to; false when it is refused.
bool Normalize(const std::string &source, std::string *device) {
    std::string copy = source.size() < 260 ? source : std::string();
    if (copy.find("Volume") != std::string::npos) {
        copy[1] = '\\';
        copy[2] = '?';
        if (copy.back() == '\\') copy.pop_back();
        *device = copy;
        return true;
    }
    *device = copy;
    if (copy.empty() || !IsLetter(copy[0])) return false;
    *device = std::string("\\\\.\\") + copy[0] + ":";
    return true;
}

enum class Opens { Volume, File, Nothing };

// What a device path names, asked of the platform as the module's first open
// asks it; a volume answers the driver's length request, a file does not. The
// platform's own name rules (separators, dots, case) stay the platform's.
Opens Names(const std::string &device) {
    HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Opens::Nothing;
    uint8_t record[20] = {'Q', 'Z', 'M', 'N'};
    DWORD returned = 0;
    const bool volume = DeviceIoControl(h, 0x10700014u, record, sizeof record, record, sizeof record, &returned,
                                        nullptr) != 0;
    CloseHandle(h);
    return volume ? Opens::Volume : Opens::File;
}

struct Model {
    bool opened = false;
    std::string device; // as the monitor holds it
};

void CheckFields(IDiskMonitor *m, const Model &model) {
    const MonitorFields &f = Fields(m);
    KVF_CHECK(f.opened == (model.opened ? 1u : 0u));
    KVF_CHECK(strnlen(f.devicePath, sizeof f.devicePath) < sizeof f.devicePath);
    KVF_CHECK(model.device == f.devicePath);
}

void OpenPath(IDiskMonitor *m, Model &model, const std::string &path, bool terminated) {
    // Exactly the path's bytes, and a terminator only when asked for: reading
    // one byte further is an overflow.
    std::unique_ptr<char[]> block(new char[path.size() + (terminated ? 1 : 0)]);
    memcpy(block.get(), path.data(), path.size());
    if (terminated) block[path.size()] = '\0';
    const ResultCode code = Listed(m->OpenVolume(block.get()));
    // The module sees the path up to its first zero byte, at most 260 bytes.
    std::string seen(block.get(), strnlen(block.get(), path.size()));
    std::string device;
    model.opened = false;
    if (!Normalize(seen, &device)) {
        KVF_CHECK(code == kv::kOpenBadPath, code);
        model.device = device;
        CheckFields(m, model);
        return;
    }
    model.device = device;
    switch (Names(device)) {
    case Opens::Volume:
        KVF_CHECK(code == kv::kOk, code);
        model.opened = true;
        break;
    case Opens::File: // a file is no volume: the length request fails on it
        KVF_CHECK(code == kv::kOpenNoGranularity, code);
        break;
    case Opens::Nothing:
        KVF_CHECK(code == kv::kOpenFailed, code);
        KVF_CHECK(Fields(m).volumeHandle == INVALID_HANDLE_VALUE);
        break;
    }
    CheckFields(m, model);
}

void OpenDrive(IDiskMonitor *m, Model &model, char letter) {
    const ResultCode code = Listed(m->OpenDrive(letter));
    if (!IsLetter(letter)) {
        KVF_CHECK(code == kv::kDriveLetter, code);
        CheckFields(m, model); // nothing changed
        return;
    }
    model.device = std::string("\\\\.\\") + letter + ":";
    model.opened = toupper(static_cast<unsigned char>(letter)) == 'Q';
    KVF_CHECK(code == (model.opened ? kv::kOk : kv::kOpenFailed), code);
    CheckFields(m, model);
}

} // namespace
} // namespace kvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace kvfuzz;
    static kvref::MonitorDriver driver(2048);
    static kvref::StandInTarget target(&driver);
    kvw::ResetAll();
    kvw::VolumeConfig config;
    config.letter = 'Q';
    config.guid = kGuid;
    config.rootDir = ScratchRoot();
    config.device = &target;
    kvw::MountVolume(config);

    Bytes input(data, size);
    IDiskMonitor *m = NewMonitor();
    Model model;
    for (int steps = 0; steps < 16 && !input.Empty(); ++steps) {
        switch (input.U8() & 3) {
        case 0: OpenDrive(m, model, static_cast<char>(input.U8())); break;
        case 1: {
            std::string path(input.U16() % 320, '\0');
            input.Fill(path.data(), path.size());
            const size_t zero = path.find('\0');
            const std::string terminated = path.substr(0, zero);
            OpenPath(m, model, terminated, true);
            if (zero == std::string::npos && path.size() >= 260) OpenPath(m, model, path, false);
            break;
        }
        case 2:
            KVF_CHECK(Listed(m->OpenVolume(nullptr)) == kv::kOpenNoPath);
            CheckFields(m, model);
            break;
        default:
            KVF_CHECK(Listed(m->CloseVolume()) == kv::kOk);
            model = Model();
            CheckFields(m, model);
            break;
        }
    }
    m->Release();
    CheckNothingLeft();
    kvw::UnmountAll();
    return 0;
}

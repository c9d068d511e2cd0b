// Opening and closing the monitored volume.
#include <cctype>
#include <cstring>

#include "monitor/monitor.h"

namespace kv {

namespace {

bool IsDriveLetter(char c) {
    // The cast matters where char is signed: toupper is undefined for negative values other than
    // EOF.
    int upper = toupper(static_cast<unsigned char>(c));
    return upper >= 'A' && upper <= 'Z';
}

} // namespace

ResultCode CKestrovan::NormalizeVolumePath(const char *source) {
    if (source == nullptr) return kNormalizeNoSource;

    size_t length = 0;
    while (length < kPathBytes && source[length] != '\0') ++length;
    // At most 259 characters fit; length + 1 brings the terminator along.
    if (length < kPathBytes) memcpy(devicePath, source, length + 1);
    else devicePath[0] = '\0'; // does not fit: refused below as "no letter"

    if (strstr(devicePath, "Volume") != nullptr) {
        // \\?\Volume{GUID}\ and \\.\Volume{GUID}\ both become \\?\Volume{GUID}.
        devicePath[1] = '\\';
        devicePath[2] = '?';
        size_t end = strlen(devicePath);
        // JoinRoot puts a backslash before the file name, so one kept here would be doubled.
        if (devicePath[end - 1] == '\\') devicePath[end - 1] = '\0';
        return kOk;
    }

    if (!IsDriveLetter(devicePath[0])) return kNormalizeNoLetter;
    const char letter = devicePath[0];
    // Only the first character of a drive path counts: "q:\data" becomes "\\.\q:", with the
    // letter's case kept.
    const char drive[] = {'\\', '\\', '.', '\\', letter, ':', '\0'};
    memcpy(devicePath, drive, sizeof drive);
    return kOk;
}

ResultCode VX_THISCALL CKestrovan::OpenVolume(const char *path) {
    if (path == nullptr) return kOpenNoPath;
    opened = 0;
    // Releases the volume held before, so one monitor holds at most one handle, and a failed open
    // leaves the earlier volume closed.
    this->CloseVolume();
    if (NormalizeVolumePath(path) != kOk) return kOpenBadPath;

    volumeHandle = CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Another opener may hold the volume for writing: once more, sharing
    // reading only.
    if (!HoldsHandle(volumeHandle) && GetLastError() == ERROR_ACCESS_DENIED)
        volumeHandle = CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_READONLY, nullptr);
    if (!HoldsHandle(volumeHandle)) return kOpenFailed;

    // From here on a failure returns with the handle still held but opened at 0. The driver
    // requests that test opened are then refused, while GetVolumeLength still works; the next
    // OpenVolume, CloseVolume or the destructor closes the handle.
    granularity = ChooseGranularity();
    if (granularity == 0) return kOpenNoGranularity;
    ResultCode prepared = PrepareBitmapFile(granularity);
    if (prepared != kOk) return prepared;
    // Comes last, so no request that tests opened runs before the granularity and the bitmap file
    // are ready.
    opened = 1;
    return kOk;
}

ResultCode VX_THISCALL CKestrovan::CloseVolume() {
    ReleaseVolume();
    return kOk;
}

ResultCode VX_THISCALL CKestrovan::OpenDrive(char letter) {
    if (!IsDriveLetter(letter)) return kDriveLetter;
    const char path[] = {letter, ':', '\0'};
    return this->OpenVolume(path);
}

} // namespace kv

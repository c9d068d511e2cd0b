// Granularity choice and the bitmap file in the volume root.
#include <cstring>

#include "monitor/bitmapfile/sizing.h"
#include "monitor/driver/requests.h"
#include "monitor/monitor.h"

namespace kv {

namespace {

// "<devicePath>\<name>" into out, which has room for at least
// strlen(devicePath) + strlen(name) + 2 bytes.
void JoinRoot(char *out, const char *devicePath, const char *name) {
    size_t length = strlen(devicePath);
    memcpy(out, devicePath, length);
    out[length] = '\\';
    memcpy(out + length + 1, name, strlen(name) + 1);
}

} // namespace

uint32_t CKestrovan::ChooseGranularity() {
    if (!HoldsHandle(volumeHandle)) return 0;
    uint64_t length = 0;
    if (RequestVolumeLength(volumeHandle, &length) != kOk) return 0;
    return GranularityForLength(length);
}

uint32_t CKestrovan::BitmapFileSize(uint32_t g) {
    if (g == 0) return 0;
    char root[kPathBytes];
    memset(root, 0, sizeof root);
    // The root needs the path, a backslash and the terminator.
    if (strlen(devicePath) + 2 > sizeof root) return 0;
    JoinRoot(root, devicePath, "");

    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (!GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) return 0;
    if (bytesPerSector == 0) return 0;

    uint64_t length = 0;
    if (this->GetVolumeLength(&length) != kOk || length == 0) return 0;

    return BitmapFileBytes(length, g, bytesPerSector);
}

uint32_t CKestrovan::IsOwnBitmapFile(HANDLE file) {
    if (!HoldsHandle(file)) return 0;
    LONG high = 0;
    SetFilePointer(file, 0, &high, FILE_BEGIN);
    uint32_t head = 0;
    DWORD read = 0;
    if (ReadFile(file, &head, sizeof head, &read, nullptr) && read == sizeof head) return head == kRecordMagic ? 1 : 0;
    return kOwnFileUnreadable;
}

ResultCode CKestrovan::PrepareBitmapFile(uint32_t g) {
    const size_t nameBytes = strlen(devicePath) + kPathBytes;
    char *name = static_cast<char *>(AllocateBytes(nameBytes));
    if (name == nullptr) return kFileNameAlloc;
    JoinRoot(name, devicePath, kBitmapFileName);

    HANDLE existing = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing != INVALID_HANDLE_VALUE) {
        // Anything but four readable bytes other than the magic is ours.
        if (IsOwnBitmapFile(existing) == 0) {
            FreeBytes(name);
            CloseHandle(existing);
            return kFileForeign;
        }
        CloseHandle(existing);
        if (!DeleteFileA(name)) {
            FreeBytes(name);
            return kFileDelete;
        }
    }
    if (GetLastError() == ERROR_ACCESS_DENIED) {
        FreeBytes(name);
        return kFileAccessDenied;
    }

    HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        FreeBytes(name);
        return kFileCreate;
    }
    // Not every file system compresses; the file is written either way.
    USHORT format = COMPRESSION_FORMAT_NONE;
    DWORD returned = 0;
    DeviceIoControl(file, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned, nullptr);
    FreeBytes(name);

    const uint32_t size = BitmapFileSize(g);
    // No size, or too small to hold the magic: keep the new, empty file (it
    // counts as ours and is replaced at the next open) and write nothing.
    if (size < sizeof kRecordMagic) {
        CloseHandle(file);
        return kFileNoSize;
    }
    uint8_t *data = static_cast<uint8_t *>(AllocateZeroedBytes(size));
    if (data == nullptr) {
        CloseHandle(file);
        return kFileDataAlloc;
    }
    memcpy(data, &kRecordMagic, sizeof kRecordMagic);
    DWORD written = 0;
    BOOL ok = WriteFile(file, data, size, &written, nullptr);
    FreeBytes(data);
    CloseHandle(file);
    return ok ? kOk : kFileWrite;
}

} // namespace kv

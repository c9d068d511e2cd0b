// The calls the module has to make, made by a benchmark itself: the baselines
// of the module's cases. One sequence for both programs, the native
// benchmarks (the stand-in) and the Windows benchmark host (the system), so
// that both measure the module against the same calls in the same order.
//
// Every device request goes through `control`: natively DeviceIoControl, the
// instant driver behind the stand-in's volume; under Windows the host's
// instant DeviceIoControl, the function the DLL's patched import reaches.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "frame/sys.h"
#include "kestrovan/hostkit_bits.h"
#include "monitor/driver/records.h"

namespace kvbench {

using DeviceControlFn = BOOL(WINAPI *)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);

constexpr char kDevice[] = "\\\\.\\Q:";
constexpr char kRoot[] = "\\\\.\\Q:\\";
constexpr char kFile[] = "\\\\.\\Q:\\QZMONBMP.SYS";
constexpr char kPath[] = "Q:\\";
constexpr uint32_t kLargest = 524288;

inline HANDLE OpenDevice() {
    return CreateFileA(kDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// What one OpenVolume has to do. zeroed: the name and data buffers from the
// heap, the data buffer zeroed by the heap (the cheapest zeroed block the
// platform gives), the own file's probe read, the error check and the
// compression request. minimal: only the volume, the length, the free-space
// query, the probe, delete, create and one write from a static buffer.
struct DirectOpen {
    DeviceControlFn control;
    bool minimal;
    HANDLE volume = INVALID_HANDLE_VALUE;

    DirectOpen(DeviceControlFn control, bool minimal) : control(control), minimal(minimal) {}
    ~DirectOpen() {
        if (volume != INVALID_HANDLE_VALUE) CloseHandle(volume);
    }
    DirectOpen(const DirectOpen &) = delete;
    DirectOpen &operator=(const DirectOpen &) = delete;

    uint64_t Length() {
        kv::MonitorLengthRecord record{};
        record.magic = kv::kRecordMagic;
        DWORD returned = 0;
        control(volume, kv::kRequest5Length, &record, sizeof record, &record, sizeof record, &returned, nullptr);
        return record.volumeLength;
    }

    // Null when every call did its part, else what failed.
    const char *Run() {
        alignas(64) static uint8_t staticData[kLargest + 4096] = {'Q', 'Z', 'M', 'N'};
        if (volume != INVALID_HANDLE_VALUE) CloseHandle(volume);
        volume = OpenDevice();
        if (volume == INVALID_HANDLE_VALUE) return "cannot open the volume";
        const uint64_t length = Length();
        char *name = nullptr;
        if (!minimal) {
            name = static_cast<char *>(HeapAlloc(GetProcessHeap(), 0, sizeof kDevice + 260));
            memcpy(name, kFile, sizeof kFile);
        }
        const char *path = minimal ? kFile : name;
        HANDLE existing =
            CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (existing != INVALID_HANDLE_VALUE) {
            if (!minimal) {
                LONG high = 0;
                SetFilePointer(existing, 0, &high, FILE_BEGIN);
                uint32_t head = 0;
                DWORD read = 0;
                ReadFile(existing, &head, sizeof head, &read, nullptr);
            }
            CloseHandle(existing);
            DeleteFileA(path);
        }
        if (!minimal) GetLastError();
        HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (!minimal) HeapFree(GetProcessHeap(), 0, name);
            return "cannot create the file";
        }
        if (!minimal) {
            USHORT format = COMPRESSION_FORMAT_NONE;
            DWORD returned = 0;
            control(file, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned, nullptr);
            HeapFree(GetProcessHeap(), 0, name);
        }
        DWORD sectorsPerCluster = 0, sectorBytes = 0, freeClusters = 0, totalClusters = 0;
        GetDiskFreeSpaceA(kRoot, &sectorsPerCluster, &sectorBytes, &freeClusters, &totalClusters);
        if (sectorBytes == 0) {
            CloseHandle(file);
            return "no sector size";
        }
        const uint64_t again = minimal ? length : Length();
        const uint32_t bitmapBytes = static_cast<uint32_t>(KVHK_BITMAP_BYTES(again + 1));
        const uint32_t size = ((bitmapBytes + sectorBytes - 1) / sectorBytes + 1) * sectorBytes;
        if (size > sizeof staticData) {
            CloseHandle(file);
            return "the volume is longer than the benchmark's largest";
        }
        uint8_t *data = staticData;
        if (!minimal) {
            data = static_cast<uint8_t *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
            memcpy(data, &kv::kRecordMagic, sizeof kv::kRecordMagic);
        }
        DWORD written = 0;
        const BOOL ok = WriteFile(file, data, size, &written, nullptr);
        if (!minimal) HeapFree(GetProcessHeap(), 0, data);
        CloseHandle(file);
        return ok ? nullptr : "cannot write the file";
    }
};

// The trace line as the module must send it: the prefix, the message
// formatted behind it in a zeroed 500-byte line, one debugger call.
inline void TraceLine(const char *format, ...) {
    char line[500];
    memset(line, 0, sizeof line);
    memcpy(line, "Kestrovan", 9);
    va_list args;
    va_start(args, format);
    _vsnprintf(line + 9, sizeof line - 10, format, args);
    va_end(args);
    OutputDebugStringA(line);
}

// What one GetMonitorBitmap has to do: request 2, the trace line, the copy
// and request 3.
inline void DirectBitmap(DeviceControlFn control, HANDLE volume, void *buffer, uint32_t bytes) {
    kv::MonitorBitmapRecord record{};
    record.magic = kv::kRecordMagic;
    DWORD returned = 0;
    control(volume, kv::kRequest2TakeBitmap, &record, sizeof record, &record, sizeof record, &returned, nullptr);
    TraceLine("GetMonitorBitmap sys=%I64u,buf=%u\n", static_cast<unsigned long long>(record.bitmapSize), bytes);
    memcpy(buffer, reinterpret_cast<const void *>(static_cast<uintptr_t>(record.bitmapAddress)), bytes);
    control(volume, kv::kRequest3ReturnBitmap, &record, sizeof record, nullptr, 0, &returned, nullptr);
}

} // namespace kvbench

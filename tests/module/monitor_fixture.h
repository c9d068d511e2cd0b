// A monitor on the test volume Q:, with the module's fields readable through
// the object layout a host sees, and Win32 file helpers that run on both builds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/result.h"
#include "monitor/driver/records.h"
#include "tests/support/env.h"
#include "tests/support/monitor_fields.h"
#ifndef _WIN32
#include "kvwin32_test.h"
#endif

namespace kvtest {

inline bool FileExists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline std::vector<uint8_t> ReadWholeFile(const std::string &path) {
    std::vector<uint8_t> bytes;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    uint8_t chunk[65536];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    CloseHandle(file);
    return bytes;
}

inline void WriteWholeFile(const std::string &path, const std::vector<uint8_t> &bytes,
                           DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    if (!bytes.empty()) {
        ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    }
    CloseHandle(file);
    if (attributes != FILE_ATTRIBUTE_NORMAL) {
        ASSERT_TRUE(SetFileAttributesA(path.c_str(), attributes));
    }
}

inline std::vector<uint8_t> Bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// "QZMN" and zeros, size bytes.
inline std::vector<uint8_t> FreshBitmapFile(size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    memcpy(bytes.data(), "QZMN", 4);
    return bytes;
}

template <class Record>
std::vector<uint8_t> RecordBytes(const Record &record) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
    return std::vector<uint8_t>(p, p + sizeof record);
}

// What the module sends for a request without inputs: magic, then zeros.
template <class Record>
std::vector<uint8_t> PlainRecord() {
    std::vector<uint8_t> bytes(sizeof(Record), 0);
    memcpy(bytes.data(), "QZMN", 4);
    return bytes;
}

#ifndef _WIN32
// Native only: the stand-in records how each platform call was made. One line
// per call: the function, its path argument, its other arguments in hex (the
// order is in platform/README.md) and, for an input of at most 4 bytes, those
// bytes. Calls of `only` alone when given.
inline std::vector<std::string> RecordedCallLines(const std::vector<std::string> &only = {}) {
    std::vector<std::string> lines;
    for (const kvw::RecordedCall &call : kvw::RecordedCalls()) {
        if (!only.empty() && std::find(only.begin(), only.end(), call.function) == only.end()) continue;
        std::string line = call.function;
        if (!call.name.empty()) line += " " + call.name;
        // Not the handle of DeviceIoControl; of HeapAlloc only the size.
        const size_t first = call.function == "HeapAlloc" ? 1 : 0;
        const size_t shown = call.function == "DeviceIoControl" ? 6 : call.args.size();
        char hex[32];
        for (size_t i = first; i < shown; ++i) {
            snprintf(hex, sizeof hex, " %llx", static_cast<unsigned long long>(call.args[i]));
            line += hex;
        }
        if (!call.input.empty() && call.input.size() <= 4) {
            line += " [";
            for (uint8_t byte : call.input) {
                snprintf(hex, sizeof hex, "%02x", byte);
                line += hex;
            }
            line += "]";
        }
        lines.push_back(line);
    }
    return lines;
}

// Slot `slot` of a monitor's table of virtual operations, replaced for as long
// as the spy lives by a function that counts its calls and goes on to the
// original: shows that the module reaches a sibling operation through the
// table, as a host that patches the table would see.
class SlotSpy {
public:
    static constexpr int kSlots = 14;
    SlotSpy(IDiskMonitor *monitor, int slot, const void *replacement) : monitor_(monitor) {
        original_ = *reinterpret_cast<const void *const **>(monitor);
        memcpy(table_, original_, sizeof table_);
        saved_ = table_[slot];
        table_[slot] = replacement;
        *reinterpret_cast<const void *const **>(monitor) = table_;
    }
    ~SlotSpy() { *reinterpret_cast<const void *const **>(monitor_) = original_; }
    template <class F>
    F Original() const {
        F f;
        memcpy(&f, &saved_, sizeof f);
        return f;
    }

private:
    IDiskMonitor *monitor_;
    const void *const *original_;
    const void *table_[kSlots];
    const void *saved_;
};
#endif

class MonitorTest : public ::testing::Test {
protected:
    static constexpr uint64_t kSectors = 1u << 21; // 1 GiB: granularity 1

    void SetUp() override { Mount(kSectors); }

    void Mount(uint64_t sectors, DWORD bytesPerSector = 512) {
        if (monitor) monitor->Release();
        ResetAll();
        volume = &MountVolume(sectors, bytesPerSector);
        driver = volume->driver;
        monitor = NewMonitor();
        ASSERT_NE(monitor, nullptr);
    }

    void TearDown() override {
        if (monitor) monitor->Release();
        monitor = nullptr;
        ClearFaults();
        EXPECT_EQ(OpenHandleCount(), 0u) << "a handle was left open";
        EXPECT_EQ(LiveAllocations(), 0u) << "a heap block was left behind";
        ResetAll();
        SetFileAttributesA(volume->bitmapFile.c_str(), FILE_ATTRIBUTE_NORMAL);
        UnmountVolume();
    }

    void Open() {
        ASSERT_EQ(monitor->OpenVolume(volume->drivePath.c_str()), kv::kOk);
        driver->ClearLog();
    }

    const MonitorFields &State() const { return Fields(monitor); }

    std::vector<uint32_t> LoggedCodes() const {
        std::vector<uint32_t> codes;
        for (const kvref::LoggedRequest &request : driver->Log()) codes.push_back(request.code);
        return codes;
    }

    Volume *volume = nullptr;
    kvref::MonitorDriver *driver = nullptr;
    IDiskMonitor *monitor = nullptr;
};

} // namespace kvtest

// Drive Q: with an empty root for each test, on both builds:
//   native : the Win32 stand-in, Q: (and a volume GUID name) mounted on a
//            fresh temporary directory, removed again afterwards, every
//            control reset; TearDown checks that no handle or heap block of
//            the stand-in was left behind;
//   Windows: the real platform under Wine, Q: the harness's folder
//            (scripts/wine-run), emptied before each test.
// The conformance tests run on both, so the stand-in's answers are checked
// against the platform it copies.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#ifdef _WIN32
#include <stdio.h>
#include <windows.h>
#include <winioctl.h>

#include "tests/support/windows_folder.h"
#else
#include "kvwin32.h"
#include "kvwin32_test.h"
#endif

namespace kvwtest {

// Wine's conformance tests set the last error to a sentinel before a call, so
// that a call that leaves it alone shows.
constexpr DWORD kSentinel = 0xDEADBEEF;

const DWORD kRW = GENERIC_READ | GENERIC_WRITE;
const DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
const DWORD kAllShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The result of a call and the last error it left, the sentinel set before.
template <class Call>
auto Observe(Call call) {
    SetLastError(kSentinel);
    auto result = call();
    const DWORD error = GetLastError();
    return std::make_pair(result, error);
}

inline HANDLE Open(const std::string &name, DWORD access, DWORD share, DWORD disposition,
                   DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileA(name.c_str(), access, share, nullptr, disposition, attributes, nullptr);
}

// _vsnprintf behind a variadic front, as the module calls it.
inline int Format(char *buffer, size_t count, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = _vsnprintf(buffer, count, format, args);
    va_end(args);
    return result;
}

class VolumeTest : public ::testing::Test {
protected:
#ifdef _WIN32
    void SetUp() override {
        root = "Q:\\";
        ASSERT_NE(GetFileAttributesA("Q:\\"), INVALID_FILE_ATTRIBUTES) << "drive Q: is not mapped (scripts/wine-run)";
        Empty();
    }
    void TearDown() override { Empty(); }
    std::string Host(const std::string &name) const { return "Q:\\" + name; }
    // Under Wine the harness's own calls are the platform's: nothing to bypass.
    void MakeHostDir(const std::string &name) const { CreateDirectoryA(Host(name).c_str(), nullptr); }
    void RemoveHostFile(const std::string &name) const {
        SetFileAttributesA(Host(name).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(Host(name).c_str());
    }
    bool HostExists(const std::string &name) const {
        return GetFileAttributesA(Host(name).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    static void Empty() { kvtest::EmptyFolder("Q:\\"); }
#else
    void SetUp() override {
        kvw::ResetAll();
        char pattern[] = "/tmp/kv-platform-XXXXXX";
        const char *made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        root = made;
        handlesBefore = kvw::OpenHandleCount();
        allocationsBefore = kvw::LiveAllocations();
        MountQ();
    }
    void TearDown() override {
        EXPECT_EQ(kvw::OpenHandleCount(), handlesBefore) << "a handle was left open";
        EXPECT_EQ(kvw::LiveAllocations(), allocationsBefore) << "a heap block was left behind";
        kvw::ResetAll();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    void MountQ(DWORD bytesPerSector = 512, bool compression = false, kvw::DeviceControlTarget *device = nullptr) {
        kvw::VolumeConfig config;
        config.letter = 'Q';
        config.guid = kGuid;
        config.rootDir = root;
        config.bytesPerSector = bytesPerSector;
        config.supportsCompression = compression;
        config.device = device;
        kvw::MountVolume(config);
    }
    std::string Host(const std::string &name) const { return root + "/" + name; }
    // The host's own calls, bypassing the stand-in.
    void MakeHostDir(const std::string &name) const { std::filesystem::create_directory(Host(name)); }
    void RemoveHostFile(const std::string &name) const {
        std::error_code ignored;
        std::filesystem::remove(Host(name), ignored);
    }
    bool HostExists(const std::string &name) const { return std::filesystem::exists(Host(name)); }

    static constexpr char kGuid[] = "{0b5e55ed-1111-4222-8333-444455556666}";
    static std::string GuidDevice() { return std::string("\\\\?\\Volume") + kGuid; }

    size_t handlesBefore = 0;
    size_t allocationsBefore = 0;
#endif

    // The volume's files as the host sees them, bypassing the calls under test.
    void PutHostFile(const std::string &name, const std::string &bytes) const {
        std::ofstream(Host(name), std::ios::binary) << bytes;
    }
    std::string HostFile(const std::string &name) const {
        std::ifstream in(Host(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string root; // the host directory behind Q:
};

// The stand-in's own tests (native only) use the same fixture.
using PlatformTest = VolumeTest;

} // namespace kvwtest

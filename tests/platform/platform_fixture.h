// A test of the stand-in: drive Q: (and its volume GUID name) on a fresh
// temporary directory, removed again afterwards; every control reset.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "kvwin32.h"
#include "kvwin32_test.h"

namespace kvwtest {

// Wine's conformance tests set the last error to a sentinel before a call, so
// that a call that leaves it alone shows.
constexpr DWORD kSentinel = 0xDEADBEEF;

constexpr char kGuid[] = "{0b5e55ed-1111-4222-8333-444455556666}";

inline std::string GuidDevice() { return std::string("\\\\?\\Volume") + kGuid; }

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

class PlatformTest : public ::testing::Test {
protected:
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

    void PutHostFile(const std::string &name, const std::string &bytes) const {
        std::ofstream(Host(name), std::ios::binary) << bytes;
    }
    std::string HostFile(const std::string &name) const {
        std::ifstream in(Host(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool HostExists(const std::string &name) const { return std::filesystem::exists(Host(name)); }

    std::string root;
    size_t handlesBefore = 0;
    size_t allocationsBefore = 0;
};

} // namespace kvwtest

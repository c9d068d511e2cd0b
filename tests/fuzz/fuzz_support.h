// What both fuzz targets share: reading choices from the input, the module's
// code list, a scratch volume root, and a failure that libFuzzer reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "kestrovan/kestrovan.h"
#include "kvwin32_test.h"
#include "frame/objects.h"
#include "tests/support/monitor_fields.h"

namespace kvfuzz {

using kvtest::Fields;
using kvtest::MonitorFields;

// Reads choices from the input; past its end every value is 0, so a short
// input is still a whole, valid run.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
    uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
    uint64_t U64() { return U32() | static_cast<uint64_t>(U32()) << 32; }
    void Fill(void *out, size_t n) {
        for (size_t i = 0; i < n; ++i) static_cast<uint8_t *>(out)[i] = U8();
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

[[noreturn]] inline void Fail(const char *what, unsigned long a = 0, unsigned long b = 0) {
    fprintf(stderr, "kvfuzz: %s (0x%lx, 0x%lx)\n", what, a, b);
    fflush(stderr);
    abort();
}

#define KVF_CHECK(cond, ...) \
    do {                     \
        if (!(cond)) ::kvfuzz::Fail("check failed: " #cond, ##__VA_ARGS__); \
    } while (0)

inline bool IsListedCode(ResultCode code) {
    static const std::set<ResultCode> codes = {
#define KV_CODE(name, value, ...) value,
#include "frame/codes.def"
#undef KV_CODE
    };
    return code == 0 || codes.count(code) != 0;
}

// Checked for every result of the module.
inline ResultCode Listed(ResultCode code) {
    KVF_CHECK(IsListedCode(code), code);
    return code;
}

// A root folder for drive Q:, in memory where the machine offers it.
inline const std::string &ScratchRoot() {
    static const std::string root = [] {
        struct stat st;
        std::string base = stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/kv-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) Fail("mkdtemp");
        return pattern;
    }();
    return root;
}

inline std::string HostBitmapFile() { return ScratchRoot() + "/QZMONBMP.SYS"; }

inline IDiskMonitor *NewMonitor() {
    void *out = nullptr;
    KVF_CHECK(VXCreateObject(VX_VERSION, VX_IID_DISK_MONITOR, &out) == 0 && out != nullptr);
    auto *creator = static_cast<CVxBaseCreator<IDiskMonitor> *>(out);
    IDiskMonitor *monitor = creator->CreateInstance();
    creator->Release();
    KVF_CHECK(monitor != nullptr);
    return monitor;
}


// Released monitor, nothing held: checked at the end of every input.
inline void CheckNothingLeft() {
    KVF_CHECK(kvw::OpenHandleCount() == 0, kvw::OpenHandleCount());
    KVF_CHECK(kvw::LiveAllocations() == 0, kvw::LiveAllocations());
    KVF_CHECK(VXCanUnloadNow() == 1);
}

} // namespace kvfuzz

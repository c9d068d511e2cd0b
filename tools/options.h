// The demo's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtool {

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

struct DemoOptions {
    uint64_t sizeBytes = 64 * kGiB;
    uint32_t sectorBytes = 512;
    uint64_t seed = 1;
    std::string root;  // empty: a temporary folder (native builds)
    char drive = 'Q';
    bool driveGiven = false;
    std::string jsonPath;
    std::string pngPath;
    bool trace = false;
};

// Bytes with an optional binary suffix: 1073741824, 512K, 64G, 1TiB, 2tb.
bool ParseSize(const std::string &text, uint64_t *bytes);
// Decimal, or hex with 0x.
bool ParseUnsigned(const std::string &text, uint64_t *value);

// Fills options from the arguments after "demo"; false with a message naming
// the offending argument.
bool ParseDemoArgs(const std::vector<std::string> &args, DemoOptions *options, std::string *error);

} // namespace kvtool

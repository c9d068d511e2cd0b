// The command line of the demo and of the sizing query.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostio/host.h"

namespace kvtool {

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// What a round's writes look like (--workload).
enum class Mix { Mixed, Scattered, Sequential, Hot };
const char *MixName(Mix mix);

constexpr unsigned kMaxRounds = 16;

struct DemoOptions {
    uint64_t sizeBytes = 64 * kGiB;
    uint32_t sectorBytes = 512;
    uint64_t seed = 1;
    std::string root;  // empty: a temporary folder (native builds)
    char drive = 'Q';
    bool driveGiven = false;
    unsigned rounds = 2;
    bool roundsGiven = false;
    Mix mix = Mix::Mixed;
    std::string writesPath; // a file of writes instead of the generated ones; "-" standard input
    std::string jsonPath;   // "-": standard output
    std::string pngPath;    // "-": standard output
    bool trace = false;
    bool quiet = false;
    bool help = false;
};

// The volume's place as the host backend takes it.
inline VolumePlace PlaceOf(const DemoOptions &o) { return VolumePlace{o.root, o.drive, o.sectorBytes}; }

struct SizeOptions {
    uint64_t sizeBytes = 0;
    uint32_t sectorBytes = 512;
    bool help = false;
};

// Bytes with an optional suffix, any case: K, M, G, T, P and KiB ... PiB are
// binary (64G, 1TiB), KB ... PB decimal (64GB: 64 000 000 000 bytes).
bool ParseSize(const std::string &text, uint64_t *bytes);
bool ParseSize(const char *text, size_t size, uint64_t *bytes);
// Decimal, or hex with 0x.
bool ParseUnsigned(const std::string &text, uint64_t *value);
bool ParseUnsigned(const char *text, size_t size, uint64_t *value);

// Why a volume of `bytes` cannot be tracked (empty when it can): the module's
// own limit, named in bytes and in the driver's 512-byte units.
std::string UntrackableSize(uint64_t bytes);
// "17592152489984 bytes (16 TiB less 32 MiB)".
std::string LargestVolumeText();

// Fill options from the arguments after the command; false with a message
// naming the offending argument. --help anywhere only sets `help`.
bool ParseDemoArgs(const std::vector<std::string> &args, DemoOptions *options, std::string *error);
bool ParseSizeArgs(const std::vector<std::string> &args, SizeOptions *options, std::string *error);

} // namespace kvtool

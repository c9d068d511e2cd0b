// Sizes, shares and values in words, for every command's messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kvtool {

// "64 GiB", "1.50 GiB", "32 KiB", "700 B".
inline std::string FormatBytes(uint64_t bytes) {
    static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    unsigned unit = 0;
    uint64_t scale = 1;
    // Stops at the last unit, so larger values stay in PiB and scale * 1024 cannot overflow.
    while (unit + 1 < sizeof kUnits / sizeof kUnits[0] && bytes >= scale * 1024) {
        scale *= 1024;
        ++unit;
    }
    char text[32];
    // Exact multiples print without decimals: 65536 gives "64 KiB", while 1536 leaves a remainder
    // of 512 and gives "1.50 KiB".
    if (bytes % scale == 0)
        std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(bytes / scale), kUnits[unit]);
    else
        std::snprintf(text, sizeof text, "%.2f %s", static_cast<double>(bytes) / static_cast<double>(scale),
                      kUnits[unit]);
    return text;
}

// "1.60%", "<0.01%", "0%".
inline std::string FormatShare(uint64_t part, uint64_t whole) {
    // Also keeps a whole of 0 out of the division.
    if (part == 0 || whole == 0) return "0%";
    const double percent = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    // A small but real share must not look like none: 1 of 100000 is 0.001%, which two decimals
    // would print as "0.00%".
    if (percent < 0.01) return "<0.01%";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%%", percent);
    return text;
}

inline std::string FormatHex(uint64_t value) {
    // The longest result, "0x" with 16 digits and the final null, takes 19 characters.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

} // namespace kvtool

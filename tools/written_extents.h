// The extents a round's writes should give, worked out from the writes alone:
// block intervals sorted and merged. It shares no code with the driver's
// bitmap or with the bitmap scan, so a fault in either shows as a difference
// instead of being repeated on both sides of the comparison.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvtool {

struct ByteRange {
    uint64_t offset;
    uint64_t length;
};

// Writes are [offset, offset + length) byte ranges inside a volume of
// volumeBytes; blocks are blockBytes long, the last one cut at the volume's end.
inline std::vector<ByteRange> WrittenExtents(std::vector<std::pair<uint64_t, uint64_t>> writes, uint64_t blockBytes,
                                             uint64_t volumeBytes) {
    std::vector<std::pair<uint64_t, uint64_t>> blocks; // [first, last] inclusive
    for (const auto &w : writes)
        if (w.second != 0) blocks.push_back({w.first / blockBytes, (w.first + w.second - 1) / blockBytes});
    std::sort(blocks.begin(), blocks.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto &b : blocks) {
        if (!merged.empty() && b.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, b.second);
        else
            merged.push_back(b);
    }
    std::vector<ByteRange> out;
    for (const auto &m : merged) {
        const uint64_t offset = m.first * blockBytes;
        out.push_back({offset, std::min((m.second + 1) * blockBytes, volumeBytes) - offset});
    }
    return out;
}

// Empty when `got` is exactly `want`; else the first difference.
inline std::string CompareExtents(const std::vector<ByteRange> &got, const std::vector<ByteRange> &want) {
    for (size_t i = 0; i < got.size() || i < want.size(); ++i) {
        if (i < got.size() && i < want.size() && got[i].offset == want[i].offset && got[i].length == want[i].length)
            continue;
        auto describe = [](const std::vector<ByteRange> &list, size_t k) {
            return k < list.size() ? "bytes " + std::to_string(list[k].offset) + " to " +
                                         std::to_string(list[k].offset + list[k].length)
                                   : std::string("none");
        };
        return "extent " + std::to_string(i + 1) + " is " + describe(got, i) + ", the writes give " +
               describe(want, i);
    }
    return "";
}

} // namespace kvtool

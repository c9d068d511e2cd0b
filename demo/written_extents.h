// The extents a round's writes should give, worked out from the writes alone:
// block intervals sorted and merged. It shares no code with the driver's
// bitmap or with the bitmap scan, so a fault in either shows as a difference
// instead of being repeated on both sides of the comparison.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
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

// The same model fed one write at a time: the merged block intervals in a
// map, one entry per extent and never one per write, so that its memory is
// bounded by the volume's blocks, however many writes there are.
class WrittenExtentsModel {
public:
    WrittenExtentsModel(uint64_t blockBytes, uint64_t volumeBytes) : blockBytes_(blockBytes), volumeBytes_(volumeBytes) {}

    void Add(uint64_t offset, uint64_t length) {
        if (length == 0) return;
        uint64_t first = offset / blockBytes_, last = (offset + length - 1) / blockBytes_;
        auto next = blocks_.upper_bound(first);
        if (next != blocks_.begin()) {
            auto before = std::prev(next);
            if (before->second + 1 >= first) { // overlaps or touches: grow it
                first = before->first;
                last = std::max(last, before->second);
                next = blocks_.erase(before);
            }
        }
        while (next != blocks_.end() && next->first <= last + 1) {
            last = std::max(last, next->second);
            next = blocks_.erase(next);
        }
        blocks_.emplace_hint(next, first, last);
    }

    std::vector<ByteRange> Extents() const {
        std::vector<ByteRange> out;
        out.reserve(blocks_.size());
        for (const auto &b : blocks_) {
            const uint64_t offset = b.first * blockBytes_;
            out.push_back({offset, std::min((b.second + 1) * blockBytes_, volumeBytes_) - offset});
        }
        return out;
    }

private:
    uint64_t blockBytes_, volumeBytes_;
    std::map<uint64_t, uint64_t> blocks_; // first block -> last block, disjoint and apart
};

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

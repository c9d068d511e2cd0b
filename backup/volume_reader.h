// What a backup copies from: the live image of a volume, or a snapshot of it
// (the image as at one instant, while writers go on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvtool {

class VolumeReader {
public:
    virtual ~VolumeReader() = default;
    // All `bytes` or false with *error. Called from several threads at once.
    virtual bool ReadAt(uint64_t offset, void *data, size_t bytes, std::string *error) = 0;
    // As File::NextData: the next stretch at or after `from` that may hold
    // data, [*start, *end); false past the last.
    virtual bool NextData(uint64_t from, uint64_t size, uint64_t *start, uint64_t *end) = 0;
};

} // namespace kvtool

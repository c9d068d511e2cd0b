// What every form of the reference driver (in-process and shared) checks
// and answers alike: record sizes, the status word, the magic, the
// granularity rule. Kept once so the two forms cannot drift apart.
#pragma once

#include <cstdint>
#include <cstring>

#include "monitor/driver/records.h"
#include "refdriver/monitor_driver.h"

namespace kvref {
namespace rules {

// The record each request number carries (2, 3, 6 and 7 share the bitmap record).
inline uint32_t RecordSize(int request) {
    switch (request) {
    case 1: return sizeof(kv::MonitorTagRecord);
    case 4:
    case 8: return sizeof(kv::MonitorSimpleRecord);
    case 5: return sizeof(kv::MonitorLengthRecord);
    default: return sizeof(kv::MonitorBitmapRecord);
    }
}

// Every record keeps its status in bytes 4..7 (the reserved word of the small ones).
inline void PutStatus(uint8_t *record, uint32_t status) { memcpy(record + 4, &status, sizeof status); }

inline bool MagicOk(const uint8_t *record) {
    uint32_t magic;
    memcpy(&magic, record, sizeof magic);
    return magic == kv::kRecordMagic;
}

inline bool ValidGranularity(uint32_t granularity) {
    return granularity != 0 && (granularity & (granularity - 1)) == 0 && granularity <= kv::kLargestGranularity;
}

inline unsigned Log2(uint32_t powerOfTwo) {
    unsigned shift = 0;
    while ((1u << shift) < powerOfTwo) ++shift;
    return shift;
}

// DeviceIoControl's failure: the error for the caller, FALSE.
inline bool Fail(uint32_t *error, uint32_t code) {
    if (error != nullptr) *error = code;
    return false;
}

} // namespace rules
} // namespace kvref

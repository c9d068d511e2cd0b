// The packed records exchanged with the monitor driver (its codes and words
// are protocol/monitor_protocol.h's). Shared by the module and the reference
// driver; no platform calls here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/monitor_protocol.h"

namespace kv {

#pragma pack(push, 1)

// Fixes the byte layout of the records that travel to the driver and back, so one struct can be
// both input and reply buffer of a call. A request starts as a FreshRecord and its reply lands in
// the same bytes; for the length, tag and bitmap records, MagicKept is among the checks made on
// it. Only position identifies a field, so the packing and the assertions below must hold for
// every program that shares these records.
struct MonitorSimpleRecord {
    uint32_t magic;
    uint32_t reserved4;
};

struct MonitorLengthRecord {
    uint32_t magic;
    uint32_t reserved4;
    uint64_t volumeLength;
    uint32_t reserved16;
};

struct MonitorTagRecord {
    uint32_t magic;
    // Request 1 is judged by the low 16 bits alone, where 0 and kStatusContinued pass: 0x00010000
    // counts as 0.
    uint32_t status;
    uint64_t tag;
    uint32_t granularity;
    uint8_t reserved20[8];
    uint32_t replyValue;
    uint8_t reserved32[20];
};

struct MonitorBitmapRecord {
    uint32_t magic;
    uint32_t status;
    uint32_t invertedFlag;
    uint8_t reserved12[8];
    uint32_t driverDword2;
    uint32_t reserved24;
    uint32_t driverDword3;
    uint8_t reserved32[12];
    uint64_t driverQword1;
    uint64_t driverQword2;
    uint8_t reserved60[8];
    uint32_t driverDword1;
    uint64_t driverQword3;
    // Request 2 compares all 64 bits with the host's 32-bit buffer length, so a size of 4 GiB or
    // more never matches.
    uint64_t bitmapSize;
    uint32_t bitmapAddress; // 32-bit address in the calling process
    uint8_t reserved92[72];
};

#pragma pack(pop)

static_assert(sizeof(MonitorSimpleRecord) == 8, "simple record");
static_assert(offsetof(MonitorSimpleRecord, reserved4) == 4, "simple record");

// 16 + 4 bytes. With eight-byte alignment the struct would be padded to 24, and a 20-byte reply
// would fail the count check.
static_assert(sizeof(MonitorLengthRecord) == 20, "length record");
static_assert(offsetof(MonitorLengthRecord, volumeLength) == 8, "length record");
static_assert(offsetof(MonitorLengthRecord, reserved16) == 16, "length record");

static_assert(sizeof(MonitorTagRecord) == 52, "tag record");
static_assert(offsetof(MonitorTagRecord, status) == 4, "tag record");
static_assert(offsetof(MonitorTagRecord, tag) == 8, "tag record");
static_assert(offsetof(MonitorTagRecord, granularity) == 16, "tag record");
static_assert(offsetof(MonitorTagRecord, reserved20) == 20, "tag record");
static_assert(offsetof(MonitorTagRecord, replyValue) == 28, "tag record");
static_assert(offsetof(MonitorTagRecord, reserved32) == 32, "tag record");

static_assert(sizeof(MonitorBitmapRecord) == 164, "bitmap record");
static_assert(offsetof(MonitorBitmapRecord, status) == 4, "bitmap record");
static_assert(offsetof(MonitorBitmapRecord, invertedFlag) == 8, "bitmap record");
static_assert(offsetof(MonitorBitmapRecord, reserved12) == 12, "bitmap record");
static_assert(offsetof(MonitorBitmapRecord, driverDword2) == 20, "bitmap record");
static_assert(offsetof(MonitorBitmapRecord, reserved24) == 24, "bitmap record");
static_assert(offsetof(MonitorBitmapRecord, driverDword3) == 28, "bitmap record");
static_assert(offsetof(MonitorBitmapRecord, reserved32) == 32, "bitmap record");
// 32 + 12 = 44 is no multiple of 8, so without packing this field and those after it could move.
static_assert(offsetof(MonitorBitmapRecord, driverQword1) == 44, "bitmap record");
static_assert(offsetof(MonitorBitmapRecord, driverQword2) == 52, "bitmap record");
static_assert(offsetof(MonitorBitmapRecord, reserved60) == 60, "bitmap record");
static_assert(offsetof(MonitorBitmapRecord, driverDword1) == 68, "bitmap record");
static_assert(offsetof(MonitorBitmapRecord, driverQword3) == 72, "bitmap record");
static_assert(offsetof(MonitorBitmapRecord, bitmapSize) == 80, "bitmap record");
static_assert(offsetof(MonitorBitmapRecord, bitmapAddress) == 88, "bitmap record");
static_assert(offsetof(MonitorBitmapRecord, reserved92) == 92, "bitmap record");

// A record as the module builds it: all zero but the magic; the caller sets
// the request's input fields.
template <class Record>
Record FreshRecord() {
    Record record;
    // Clears the reserved fields too, so no leftover stack bytes reach the driver.
    memset(&record, 0, sizeof record);
    record.magic = kRecordMagic;
    return record;
}

// The request already carries the magic, so a record the driver left untouched passes as well; the
// call's result or byte count has to be judged beside it.
template <class Record>
bool MagicKept(const Record &record) {
    return record.magic == kRecordMagic;
}

} // namespace kv

// What Kestrovan.dll and a monitor driver agree on, written once: the control
// codes, the record magic, the status words, the state bits of request 6,
// the limits of a bitmap and the bitmap file's name. The module, the
// reference driver, the tools and the benchmarks take them from here; the
// records' byte layouts are in monitor/driver/records.h. The public headers'
// copies of these facts are checked against this one below.
#pragma once

#include <cstdint>

#include "kestrovan/hostkit.h"
#include "kestrovan/kestrovan.h"

namespace kv {

constexpr uint32_t kRecordMagic = 0x4E4D5A51u; // "QZMN" read as a little-endian word

// Device type 0x1070, any access, buffered: request n is 0x10700000 + 4n.
constexpr uint32_t RequestCode(int request) { return 0x10700000u + 4u * static_cast<uint32_t>(request); }

enum ControlCode : uint32_t {
    kRequest1StartTag = RequestCode(1),
    kRequest2TakeBitmap = RequestCode(2),
    kRequest3ReturnBitmap = RequestCode(3),
    kRequest4Clear = RequestCode(4),
    kRequest5Length = RequestCode(5),
    kRequest6BitmapInfo = RequestCode(6),
    kRequest7Pause = RequestCode(7),
    kRequest8End = RequestCode(8),
};

// 1..8 for a driver's control code, 0 for anything else. Inline: the
// reference driver decodes every request with it.
constexpr int RequestOf(uint32_t code) {
    return code < RequestCode(1) || code > RequestCode(8) || (code & 3u) != 0
               ? 0
               : static_cast<int>((code - RequestCode(0)) / 4u);
}

// Bytes 4..7 of a reply. Request 1 with the running epoch's tag continues
// it and says so.
constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusContinued = 0x158;

// Request 6's driverDword2.
constexpr uint32_t kStateEpochRunning = 1u << 0;
constexpr uint32_t kStateTracking = 1u << 1;
constexpr uint32_t kStateSnapshotOut = 1u << 2;
// Writes went untracked since the last hand-back: one arrived while tracking
// was paused (request 7; a pause that no write meets loses nothing) or a
// clear dropped set bits (request 4). Only a request 3 of a snapshot taken
// after a request 6 reported it, with nothing missed since, clears it; so
// does a new epoch or its end, which a host sees by the epoch itself. A host's
// journal asks for a full copy when it sees it (KVHK_DRIVER_MISSED_WRITES).
constexpr uint32_t kStateMissedWrites = 1u << 3;

// The unit of the driver's lengths (request 5, driverQword2) and of its
// granularity, whatever the volume's sector size.
constexpr uint32_t kUnitBytes = 512;

// A granularity is a power of two of 512-byte units per bit, at most this.
constexpr uint32_t kLargestGranularity = 8192;
// A bitmap must stay below this many bytes.
constexpr uint64_t kBitmapLimitBytes = 0x80000;

// The module's file in the volume's root.
constexpr char kBitmapFileName[] = "QZMONBMP.SYS";

namespace protocol_check {
constexpr bool Same(const char *a, const char *b) { return *a == *b && (*a == '\0' || Same(a + 1, b + 1)); }
} // namespace protocol_check

static_assert(protocol_check::Same(VX_BITMAP_FILE_NAME, kBitmapFileName), "the public header's bitmap file name");
static_assert(KVHK_DRIVER_MISSED_WRITES == kStateMissedWrites, "the host library reads the driver's flag");
static_assert(KVHK_SECTOR_BYTES == kUnitBytes, "the host library counts the driver's units");

} // namespace kv

// Request 9, the version and capability query a driver answers beside the
// module's eight requests (the module never sends it). A driver that does
// not know it fails the call, which a caller reads as version 0 with none of
// the capabilities. docs/driver-contract.md, "A version and capability query".
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/monitor_protocol.h"

namespace kvref {

constexpr uint32_t kRequest9Query = kv::RequestCode(9);

// The version of the driver's contract this query describes.
constexpr uint32_t kContractVersion = 1;

// Capability bits: each says a rule beyond the records holds.
enum Capability : uint32_t {
    kCapPersistsEpoch = 1u << 0,   // a clean shutdown persists the epoch
    kCapUniqueEpochs = 1u << 1,    // epoch numbers never repeat across restarts
    kCapChecksAccess = 1u << 2,    // requests that change state need a writer with the backup privilege
    kCapMarksTrims = 1u << 3,      // trims, zeroing and offloaded writes are marked
    kCapMissedReported = 1u << 4,  // the missed-writes bit waits for a request 6 that reported it
};
constexpr uint32_t kCapabilityCount = 5;

#pragma pack(push, 1)
struct QueryRecord {
    uint32_t magic;           // kv::kRecordMagic
    uint32_t status;
    uint32_t contractVersion; // out
    uint32_t capabilities;    // out: Capability bits
    uint32_t driverVersion;   // out: the driver's own, 0xMMmmpp
    uint8_t reserved[12];
};
#pragma pack(pop)
static_assert(sizeof(QueryRecord) == 32, "request 9's record");
static_assert(offsetof(QueryRecord, status) == 4 && offsetof(QueryRecord, contractVersion) == 8 &&
                  offsetof(QueryRecord, capabilities) == 12 && offsetof(QueryRecord, driverVersion) == 16,
              "request 9's record");

} // namespace kvref

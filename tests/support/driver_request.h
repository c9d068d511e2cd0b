// A request to a driver as the module sends it: one buffer both ways, no
// output for request 3 (its record carries the snapshot back).
#pragma once

#include <cstdint>
#include <cstring>

#include "monitor/driver/records.h"
#include "refdriver/request_target.h"

namespace kvtest {

struct DriverReply {
    bool ok;
    uint32_t error;
    uint32_t returned;
    kv::MonitorBitmapRecord record; // large enough for every record
};

inline DriverReply SendRequest(kvref::RequestTarget &driver, uint32_t code, const void *record, uint32_t size) {
    DriverReply reply{};
    std::memcpy(&reply.record, record, size);
    reply.ok = driver.Control(code, &reply.record, size, &reply.record, code == kv::kRequest3ReturnBitmap ? 0 : size,
                              &reply.returned, &reply.error);
    return reply;
}

} // namespace kvtest

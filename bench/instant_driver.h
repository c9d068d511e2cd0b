// A monitor driver that answers at once from fixed values: what the module's
// own cost is measured against. Request 5 reports `sectors`; requests 2 and 6
// report a bitmap of `bitmapBytes` at `bitmap`; every other request succeeds
// with the record as it came. Shared by the native benchmarks and the Windows
// benchmark host.
#pragma once

#include <cstdint>
#include <cstring>

#include "monitor/driver/records.h"

namespace kvbench {

struct InstantDriver {
    uint64_t sectors = 0;
    const void *bitmap = nullptr;
    uint32_t bitmapBytes = 0;

    static bool IsDriverCode(uint32_t code) { return kv::RequestOf(code) != 0; }

    // False for codes that are not the driver's.
    bool Control(uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                 uint32_t *returned) const {
        if (!IsDriverCode(code)) return false;
        if (out != in && out != nullptr && in != nullptr) memcpy(out, in, inSize < outSize ? inSize : outSize);
        if (code == kv::kRequest5Length && outSize >= sizeof(kv::MonitorLengthRecord)) {
            static_cast<kv::MonitorLengthRecord *>(out)->volumeLength = sectors;
        } else if ((code == kv::kRequest2TakeBitmap || code == kv::kRequest6BitmapInfo) &&
                   outSize >= sizeof(kv::MonitorBitmapRecord)) {
            auto *record = static_cast<kv::MonitorBitmapRecord *>(out);
            record->bitmapSize = bitmapBytes;
            record->bitmapAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bitmap));
        }
        *returned = out == nullptr ? 0 : outSize;
        return true;
    }
};

} // namespace kvbench

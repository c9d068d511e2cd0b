// What answers a volume's driver requests: the in-process reference driver,
// or the shared driver of a simulated machine. The stand-in's volumes and
// the Windows test kit route device control requests to one of these.
#pragma once

#include <cstdint>

namespace kvref {

class RequestTarget {
public:
    // DeviceIoControl's contract: true on success; *error set on failure.
    virtual bool Control(uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                         uint32_t *returned, uint32_t *error) = 0;

protected:
    ~RequestTarget() = default; // never deleted through this interface
};

} // namespace kvref

// A reference driver (in-process or a machine's shared one) as the device of a volume of the Win32 stand-in
// (native builds only).
#pragma once

#include "kvwin32_test.h"
#include "refdriver/monitor_driver.h" // users build the driver they pass

namespace kvref {

class StandInTarget : public kvw::DeviceControlTarget {
public:
    explicit StandInTarget(RequestTarget *driver) : driver_(driver) {}
    BOOL Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD *returned,
                 DWORD *error) override {
        uint32_t got = *returned, err = 0; // a failed call may leave the caller's count
        const bool ok = driver_->Control(code, in, inSize, out, outSize, &got, &err);
        *returned = got;
        *error = err;
        return ok ? TRUE : FALSE;
    }

private:
    RequestTarget *driver_;
};

} // namespace kvref

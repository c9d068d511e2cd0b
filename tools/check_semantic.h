// `kestrovan check --semantic VOLUME`: what a backup relies on beyond the
// records' syntax. The check writes a file on the volume and holds the
// driver's answers to the rules of docs/driver-contract.md that a lossless
// backup needs: two-phase clearing, the written-again rule, the continued
// status, the missed-writes bit, epoch numbers never reused and the
// snapshot's lifetime.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "frame/sys.h"
#include "refdriver/monitor_driver.h"

namespace kvtool {

struct SemanticLink {
    // One request on the volume's handle, as DeviceIoControl (outSize 0: no
    // output buffer).
    std::function<bool(uint32_t code, void *record, uint32_t inSize, uint32_t outSize, DWORD *returned,
                       DWORD *error)>
        send;
    // Whether `bytes` bytes at a 32-bit address of this process can be read.
    std::function<bool(uint32_t address, uint64_t bytes)> readable;
    // The file the check writes ("Q:\\KVCHECK.TMP").
    std::string file;
    // The reference driver behind the volume, which sees no file system: the
    // check marks its file's writes in it at a place of its own. Null for a
    // volume's own driver, which the file system's writes reach.
    kvref::MonitorDriver *driver = nullptr;
};

// A rule name of --break-rule (the reference driver's Broken), or false.
bool ParseBrokenRule(const std::string &name, kvref::MonitorDriver::Broken *rule);

// A line per rule, "pass" or "FAIL" with what the driver did and what a
// backup loses by it. Adds to *passed and *failed.
void CheckSemantics(const SemanticLink &link, std::ostream &out, unsigned *passed, unsigned *failed);

} // namespace kvtool

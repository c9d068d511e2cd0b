// `kestrovan check VOLUME`: does the driver that answers on a volume speak
// the protocol Kestrovan.dll expects? The volume is opened as the module opens
// it, each request is sent with the record the module builds, and each reply
// is held to the checks the module makes, in their order; then the module
// itself runs a cycle on the volume.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "hostio/host.h"

namespace kvtool {

// A reply of the reference driver spoiled as the test kit's faults spoil
// them, for every reply to `request`.
struct SpoiledReply {
    int request = 0;
    enum Kind { FailCall, NoMagic, Short, Status, PartReadable } kind = FailCall;
    uint32_t status = 0;
};

struct CheckOptions {
    std::string volume; // "Q:", "Q:\\", "\\\\?\\Volume{...}\\"
    char drive = 0;     // its letter, 0 for a volume name
    // Requests 1, 3, 4 and 8 as well, which lose what a backup relies on.
    bool all = false;
    // The reference driver answers in place of the volume's own (always in
    // the native build, where the stand-in's volume is the only one).
    bool reference = false;
    std::vector<SpoiledReply> spoiled;
    // The rules a backup relies on beyond the syntax (tools/check_semantic.h)
    // instead of the requests one by one; brokenRule: the reference driver
    // breaks one of them (--break-rule NAME), for trying the check itself.
    bool semantic = false;
    std::string brokenRule;
    std::string root; // native: the folder behind the volume (default: a temporary one)
    bool help = false;
};

bool ParseCheckArgs(const std::vector<std::string> &args, CheckOptions *options, std::string *error);

// 0 when every reply satisfies the module's checks and the module's cycle
// succeeds; 1 when one does not; 2 for a volume that cannot be used.
int RunCheck(const CheckOptions &options, HostBackend &host, std::ostream &out, std::ostream &err);

} // namespace kvtool

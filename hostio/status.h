// What a job of the host side came to. The engines (backup/, demo/, the
// machine) return it and never an exit code: the command alone turns it into
// one (tools/commands.h).
#pragma once

namespace kvtool {

enum class Status {
    kOk,
    kFailed,   // the module, the storage or a check of their answers failed
    kBadInput, // input the job cannot use: a path, a repository of another volume, a damaged one
    kCrashed,  // a backup stopped at its crash point on purpose (BackupOptions::stopAtCrash)
};

} // namespace kvtool

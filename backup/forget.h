// `kestrovan forget`: retention. Keeps a repository's newest backups (by
// count, by age, or both), makes the oldest kept one a full copy of its
// image (its chain merged) and removes what no kept backup needs. Every
// step leaves a repository whose every backup restores; one that ended
// abruptly is finished or undone by the next forget or backup (FinishForget).
// docs/backup-repository.md gives the order of the steps.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "backup/repository.h"
#include "hostio/status.h"

namespace kvtool {

// Where a forget ends on purpose, abruptly, as a crash there would end it.
enum class ForgetCrashPoint {
    kNone,
    kMidMerge,     // half of the merged full copy written
    kBeforeCommit, // the full copy and the forget's record durable, the manifest not replaced
    kAfterCommit,  // the manifest replaced, nothing removed
    kMidRemoval,   // half of the forgotten backups' manifests gone
};
bool ParseForgetCrashPoint(const std::string &text, ForgetCrashPoint *point);

// A duration as numbers with units, largest first or not: "7d", "12h",
// "1d12h", "90m", "45s", "2w" (s, m, h, d, w: seconds to weeks; no months
// or years, whose lengths vary). False for anything else or for zero.
bool ParseDuration(const std::string &text, uint64_t *seconds);

struct ForgetOptions {
    std::string repo;
    uint32_t keepLast = 0;     // the newest N; 0: no such rule
    bool keepWithin = false;   // those made within withinSeconds of now
    uint64_t withinSeconds = 0;
    uint64_t now = 0;          // seconds since 1970 UTC; 0: the clock's
    bool dryRun = false;       // say what would go, change nothing
    bool quiet = false;        // no progress on the error stream
    ForgetCrashPoint crashAt = ForgetCrashPoint::kNone;
};

struct ForgetResult {
    uint32_t oldestKept = 0, newest = 0;
    std::vector<uint32_t> forgotten; // in increasing order
    uint32_t mergedFrom = 0;         // the full copy the oldest kept one's chain started at; 0: nothing merged
    uint64_t mergedBytes = 0;        // the merged full copy's data (about, in a dry run)
    uint64_t mergeReadBytes = 0;     // of the chain's data files: the extents the merge took any range from, whole
    uint64_t freedBytes = 0;         // the data files removed
};

// At least one rule is given; the newest backup is always kept, and so is
// every backup from the oldest one a rule keeps on. kOk, kBadInput (no
// repository, another backup or forget holds it, a kept backup that does
// not restore, a damaged record of an earlier forget) or kFailed (the
// storage).
Status Forget(const ForgetOptions &options, std::ostream &out, std::ostream &err, ForgetResult *result);

// What a forget that ended abruptly left, finished (once its full copy took
// the oldest kept backup's place) or undone (before): for the holder of the
// repository's lock, before it reads the backups. True when there was
// nothing to do or it is done; false with the reason when the storage failed
// or the forget's record is damaged (*damaged), which leaves everything as
// it is.
bool FinishForget(const Repository &repo, bool *damaged, std::string *error);

} // namespace kvtool

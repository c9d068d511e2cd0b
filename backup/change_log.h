// The repository's change journal (kestrovan/hostkit.h): each bitmap the
// driver hands back is recorded before anything is copied, the pending
// changes are the union of every record no durable backup acknowledged, and
// the journal names the reason when it cannot vouch for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrovan/hostkit.h"

namespace kvtool {

class ChangeLog {
public:
    // The journal file `journal` in the repository folder `repoDir`, made
    // when missing. Natively the folder is reached through the stand-in, as a
    // drive of its own.
    static std::unique_ptr<ChangeLog> Open(const std::string &repoDir, std::string *error);
    ~ChangeLog();
    ChangeLog(const ChangeLog &) = delete;
    ChangeLog &operator=(const ChangeLog &) = delete;

    // Before a MonitorRequest1 that starts a tracking run (none of the
    // repository's tag was running): the journal owes a full copy from now
    // until a backup after it is acknowledged. Durable once it returns.
    bool StartRun(std::string *error);
    // Before GetMonitorBitmap: durable once it returns.
    bool Begin(std::string *error);
    // After a GetMonitorBitmap that failed with `code`: undoes the begin when
    // the code proves no request 3 went out (KVHK_NOTHING_HANDED_BACK), so
    // a refused hand-back costs no full copy; else keeps it.
    bool NothingHandedBack(ResultCode code, std::string *error);
    // The bitmap GetMonitorBitmap gave and the info record before it.
    bool Record(const MonitorBitmapInfo &info, const std::vector<uint8_t> &bitmap, std::string *error);
    // The changes to copy; an empty *fullCopyReason when the journal vouches
    // for them. *sequence is what Acknowledge takes.
    bool Pending(std::vector<uint8_t> *bitmap, std::string *fullCopyReason, uint64_t *sequence,
                 std::string *error);
    // Whether the journal holds nothing to copy and owes no full copy, and
    // `info` is of the epoch, granularity and volume it last recorded.
    bool Idle(const MonitorBitmapInfo &info);
    // Only once the backup holding the changes is durable.
    bool Acknowledge(uint64_t sequence, std::string *error);

private:
    ChangeLog() = default;
    bool Check(int status, const char *what, std::string *error);

    kvhk_journal *journal_ = nullptr;
    std::string path_;
};

} // namespace kvtool

/*
 * Wraps the host library's change journal, turning its status codes into a bool and a message. One
 * handle, journal_, carries the state from Open to the destructor. Around a hand-back, Begin comes
 * first, then Record on success or NothingHandedBack on failure. Pending then gives the changes to
 * copy and the sequence that Acknowledge takes once the backup is durable.
 */
#include "backup/change_log.h"

#include <cstring>

#include "hostio/file_io.h"

#ifndef _WIN32
#include "kvwin32_test.h"
#endif

namespace kvtool {

namespace {

#ifndef _WIN32
// The stand-in reaches host folders only as drives.
constexpr char kRepositoryDrive = 'R';
#endif

const char *StatusText(int status) {
    switch (status) {
    case KVHK_E_ARGUMENT: return "a bad argument";
    case KVHK_E_MEMORY: return "no memory";
    case KVHK_E_IO: return "a file call failed";
    case KVHK_E_BROKEN: return "an earlier file call failed";
    case KVHK_E_ORDER: return "a record without a begin";
    case KVHK_E_SEQUENCE: return "an unknown sequence";
    default: return "an unknown status";
    }
}

} // namespace

std::unique_ptr<ChangeLog> ChangeLog::Open(const std::string &repoDir, std::string *error) {
    std::unique_ptr<ChangeLog> log(new ChangeLog);
#ifdef _WIN32
    log->path_ = files::Join(repoDir, "journal");
#else
    // The path below resolves through this drive, so it is mounted before the open. The backup
    // drops its log before unmounting.
    kvw::VolumeConfig config;
    config.letter = kRepositoryDrive;
    config.rootDir = repoDir;
    kvw::MountVolume(config);
    log->path_ = std::string(1, kRepositoryDrive) + ":\\journal";
#endif
    // The open is evaluated before Check's body runs, so Check can ask the handle, if there is
    // one, for its error code. On failure `log` is destroyed on return.
    if (!log->Check(kvhk_journal_open(log->path_.c_str(), &log->journal_), "open", error)) return nullptr;
    return log;
}

ChangeLog::~ChangeLog() { kvhk_journal_close(journal_); }

// `what` completes "cannot": KVHK_E_ORDER with "record" reads "the change journal: cannot record:
// a record without a begin". On KVHK_OK *error is left as it was.
bool ChangeLog::Check(int status, const char *what, std::string *error) {
    if (status == KVHK_OK) return true;
    *error = std::string("the change journal: cannot ") + what + ": " + StatusText(status);
    const uint32_t code = journal_ != nullptr ? kvhk_journal_error(journal_) : 0;
    if (code != 0) *error += " (error " + std::to_string(code) + ")";
    return false;
}

bool ChangeLog::StartRun(std::string *error) {
    return Check(kvhk_journal_start_run(journal_), "mark the start of a tracking run", error);
}

bool ChangeLog::Begin(std::string *error) { return Check(kvhk_journal_begin(journal_), "begin", error); }

// True means the journal is in order, not that nothing was handed back. A code that does not rule
// out a hand-back leaves the begin standing, so a full copy stays owed.
bool ChangeLog::NothingHandedBack(ResultCode code, std::string *error) {
    return !KVHK_NOTHING_HANDED_BACK(code) || Check(kvhk_journal_cancel(journal_), "cancel the begin", error);
}

bool ChangeLog::Record(const MonitorBitmapInfo &info, const std::vector<uint8_t> &bitmap, std::string *error) {
    // The cast loses nothing for the backup, which refuses bitmaps above 0xFFFFFFFF bytes
    // beforehand.
    return Check(kvhk_journal_record(journal_, &info, bitmap.data(), static_cast<uint32_t>(bitmap.size())), "record",
                 error);
}

// An empty *fullCopyReason means the journal itself asks for no full copy. On failure the outputs
// are untouched.
bool ChangeLog::Pending(std::vector<uint8_t> *bitmap, std::string *fullCopyReason, uint64_t *sequence,
                        std::string *error) {
    kvhk_pending p;
    if (!Check(kvhk_journal_pending(journal_, &p), "read the pending changes", error)) return false;
    *sequence = p.sequence;
    fullCopyReason->clear();
    if (p.reason != KVHK_REASON_NONE) *fullCopyReason = kvhk_reason_text(p.reason);
    // A null bitmap gives an empty vector.
    bitmap->assign(p.bitmap, p.bitmap + (p.bitmap != nullptr ? p.bitmap_bytes : 0));
    return true;
}

// Any doubt, a failed read included, answers false without a message, and the caller goes on to a
// normal hand-back. The driver's own pending and missed writes are the caller's to test.
bool ChangeLog::Idle(const MonitorBitmapInfo &info) {
    kvhk_pending p;
    if (kvhk_journal_pending(journal_, &p) != KVHK_OK || p.reason != KVHK_REASON_NONE || !p.has_info) return false;
    if (kvhk_tracking_change(&p.info, &info) != KVHK_REASON_NONE || p.info.bitmapSize != info.bitmapSize) return false;
    return p.bitmap == nullptr || kvhk_bitmap_clear(p.bitmap, p.bitmap_bytes);
}

bool ChangeLog::Acknowledge(uint64_t sequence, std::string *error) {
    return Check(kvhk_journal_acknowledge(journal_, sequence), "acknowledge", error);
}

} // namespace kvtool

// What the backup command needs of a change journal: record each bitmap the
// driver hands back before anything is copied, give the union of every
// record no durable backup has acknowledged, say when it cannot vouch for the
// changes (a full copy is needed, and why), and acknowledge once a backup is
// durable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvtool {

struct DriverInfo {
    uint64_t tag = 0;
    uint32_t epoch = 0;
    uint32_t granularity = 0;
    uint64_t volumeBytes = 0;
    uint64_t bitmapBytes = 0;
    uint32_t state = 0;
};

class ChangeLog {
public:
    virtual ~ChangeLog() = default;
    // Opens the journal at `path`, making it when there is none.
    static std::unique_ptr<ChangeLog> Open(const std::string &path, std::string *error);

    // Durable when it returns true; *sequence names the record.
    virtual bool Record(const DriverInfo &info, const std::vector<uint8_t> &bitmap, uint64_t *sequence,
                        std::string *error) = 0;
    // The changes to copy: the union of the unacknowledged records, at the
    // last record's granularity. Empty *fullCopyReason when the journal vouches
    // for them; else why the whole volume must be copied.
    virtual bool Pending(std::vector<uint8_t> *bitmap, std::string *fullCopyReason, std::string *error) = 0;
    // Every record up to `sequence` is in a durable backup.
    virtual bool Acknowledge(uint64_t sequence, std::string *error) = 0;
};

} // namespace kvtool

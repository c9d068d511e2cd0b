/*
 * Holds the part of File that needs no system call of its own, and the helpers that work on paths
 * as text. The public open calls all lead to the platform's Open; while a record is on, those that
 * can write then get a record number, under which later changes to the file are noted. Stale
 * temporaries are recognised by the process id at the end of their names.
 */
#include "hostio/file_io.h"

#include <algorithm>
#include <cstdlib>

#include "hostio/file_record.h"

namespace kvtool {

bool File::OpenRead(const std::string &path, std::string *error) { return Open(path, kRead, error); }
bool File::CreateNew(const std::string &path, std::string *error) {
    if (!Open(path, kCreateNew, error)) return false;
    if (filerecord::On()) NoteOpen(kCreateNew, false);
    return true;
}
bool File::CreateAlways(const std::string &path, std::string *error) {
    // Asked before the open, which creates a missing file: afterwards the answer would be yes for
    // a new file too.
    const bool existed = filerecord::On() && files::Exists(path);
    if (!Open(path, kCreateAlways, error)) return false;
    if (filerecord::On()) NoteOpen(kCreateAlways, existed);
    return true;
}
bool File::OpenReadWrite(const std::string &path, std::string *error) {
    if (!Open(path, kReadWrite, error)) return false;
    if (filerecord::On()) NoteOpen(kReadWrite, true);
    return true;
}

void File::NoteOpen(int how, bool existed) {
    if (how == kRead) return;
    if (!existed) {
        record_ = filerecord::Created(path_);
        return;
    }
    record_ = filerecord::Opened(path_);
    // Opening an existing file with truncation is recorded in two steps, the open and then a size
    // of 0.
    if (how == kCreateAlways) filerecord::SizeSet(record_, 0);
}

// Goes through WriteAt, which does the recording, in pieces of at most 1 MiB: 2.5 MiB makes two
// full writes and one of 512 KiB.
bool File::WriteZeros(uint64_t offset, uint64_t bytes, std::string *error) {
    static const std::vector<uint8_t> zeros(1u << 20, 0);
    while (bytes > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, zeros.size()));
        if (!WriteAt(offset, zeros.data(), n, error)) return false;
        offset += n;
        bytes -= n;
    }
    return true;
}

namespace files {

namespace {
bool IsSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}
} // namespace

std::string Join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    return IsSeparator(dir.back()) ? dir + name : dir + "/" + name;
}

// Trailing separators do not count: "a/b/" gives "a", a bare "a" gives ".", and both "/a" and "/"
// give "/".
std::string Parent(const std::string &path) {
    size_t end = path.size();
    while (end > 1 && IsSeparator(path[end - 1])) --end;
    size_t slash = end;
    while (slash > 0 && !IsSeparator(path[slash - 1])) --slash;
    if (slash == 0) return ".";
    while (slash > 1 && IsSeparator(path[slash - 1])) --slash;
    return path.substr(0, slash);
}

// The counterpart of Parent: "a/b/" gives "b", while "/" gives an empty name.
std::string BaseName(const std::string &path) {
    size_t end = path.size();
    while (end > 1 && IsSeparator(path[end - 1])) --end;
    size_t slash = end;
    while (slash > 0 && !IsSeparator(path[slash - 1])) --slash;
    return path.substr(slash, end - slash);
}

void RemoveStaleTemporaries(const std::string &path) {
    const std::string head = BaseName(path) + ".tmp-", dir = Parent(path);
    for (const std::string &name : List(dir)) {
        // At most 19 characters may follow the head, so the id fits 64 bits: nineteen nines are
        // still below 2^64.
        if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0 || name.size() > head.size() + 19)
            continue;
        uint64_t pid = 0;
        bool digits = true;
        for (size_t i = head.size(); i < name.size(); ++i)
            digits = digits && name[i] >= '0' && name[i] <= '9', pid = pid * 10 + static_cast<uint64_t>(name[i] - '0');
        // This process counts as alive, so its own temporaries stay.
        if (digits && !ProcessAlive(pid)) Remove(Join(dir, name));
    }
}

} // namespace files
namespace files {

std::string TemporaryFolder() {
    for (const char *name : {"TMPDIR", "TEMP", "TMP"}) {
        const char *value = std::getenv(name);
        if (value != nullptr && *value != '\0' && IsFolder(value)) return value;
    }
#ifdef _WIN32
    return ".";
#else
    return "/tmp";
#endif
}

} // namespace files

} // namespace kvtool

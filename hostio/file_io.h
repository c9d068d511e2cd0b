// Files as the backup commands use them: positioned reads and writes, flushes
// that make data durable, replacing a file in one step. Plain OS calls (POSIX
// natively, Win32 on Windows): the image and the repository are ordinary
// files of the machine that runs the tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvtool {

class File {
public:
    File() = default;
    ~File() { Close(); }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    File(File &&other) noexcept
        : handle_(other.handle_), direct_(other.direct_), path_(std::move(other.path_)), record_(other.record_) {
        other.handle_ = other.direct_ = kNone;
        other.record_ = 0;
    }

    // Each returns false with *error naming the path and the cause.
    bool OpenRead(const std::string &path, std::string *error);
    // Creates the file (it must not exist) for reading and writing.
    bool CreateNew(const std::string &path, std::string *error);
    // Creates or truncates.
    bool CreateAlways(const std::string &path, std::string *error);
    bool OpenReadWrite(const std::string &path, std::string *error);

    // Exactly `bytes` or false (a short read past the end is an error).
    bool ReadAt(uint64_t offset, void *data, size_t bytes, std::string *error);
    bool WriteAt(uint64_t offset, const void *data, size_t bytes, std::string *error);
    // Bytes [offset, offset + bytes) read as zeros afterwards: a hole where
    // the file system makes one, else written zeros.
    bool Zero(uint64_t offset, uint64_t bytes, std::string *error);
    bool Size(uint64_t *bytes, std::string *error);
    // Grows (sparse where the file system allows) or shrinks.
    bool SetSize(uint64_t bytes, std::string *error);
    // From here on, writes of whole aligned blocks (kDirectAlign) from
    // aligned memory go straight to the storage, around the system's cache:
    // no copy into it, no pages to find for it. Other writes, and all of
    // them once the file system refuses one, go through the cache as
    // before; either way durable only after Flush. False where the platform
    // or the file system has no such way (nothing changes then).
    bool DirectWrites();
    static constexpr size_t kDirectAlign = 4096;
    // Data and size reach the storage.
    bool Flush(std::string *error);
    // The next stretch at or after `from` that may hold data: [*start, *end).
    // False at the end of the file. Without a way to ask, the rest of the
    // file is one stretch.
    bool NextData(uint64_t from, uint64_t size, uint64_t *start, uint64_t *end);
    void Close();
    bool IsOpen() const { return handle_ != kNone; }
    const std::string &Path() const { return path_; }

private:
    // How Open opens: the one platform call each of them makes.
    enum How { kRead, kCreateNew, kCreateAlways, kReadWrite };
    bool Open(const std::string &path, int how, std::string *error);
    bool WriteZeros(uint64_t offset, uint64_t bytes, std::string *error);
    std::string Problem(const char *what) const;
    // While a test records the file calls (hostio/file_record.h).
    void NoteOpen(int how, bool existed);

#ifdef _WIN32
    static constexpr intptr_t kNone = -1;
#else
    static constexpr intptr_t kNone = -1;
#endif
    intptr_t handle_ = kNone;
    intptr_t direct_ = kNone; // a second handle for the direct writes
    std::string path_;
    uint64_t record_ = 0; // the file's number in a file call record, 0: none
};

#ifdef _WIN32
// The last Windows error in words, "Access is denied (error 5)" ("error N"
// where the system has no text): the one wording of every Windows failure
// the host side reports. Call it before anything else can set the error.
std::string LastErrorText();
#endif

// Memory for large aligned transfers.
class AlignedBuffer {
public:
    explicit AlignedBuffer(size_t bytes);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t *data_;
    size_t size_;
};

// A hold on a file that excludes every other holder, this process's other
// holds included, until Release or the end of the holder: the system drops
// it when the process dies, however it dies. The holder's process id is
// written in the file while it holds it, for the others to name.
class FileLock {
public:
    enum Outcome { kTaken, kBusy, kFailed };
    FileLock() = default;
    ~FileLock() { Release(); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Never waits: kBusy with *holder the holder's process id (0 when it had
    // not written it yet), kFailed with *error.
    Outcome Take(const std::string &path, uint64_t *holder, std::string *error);
    // The file is left empty, so that it reads the same after every run.
    void Release();

private:
    intptr_t handle_ = -1;
};

namespace files {

// `from` takes the name `to` only if no file has it: false with *taken set
// when one does (nothing changes then). Durable as Replace.
bool Publish(const std::string &from, const std::string &to, bool *taken, std::string *error);
// `from` takes the place of `to` in one step (what was at `to` is gone), the
// rename itself made durable as far as the platform allows.
bool Replace(const std::string &from, const std::string &to, std::string *error);
// The folder's entries (new, renamed, removed files) reach the storage.
bool FlushFolder(const std::string &dir, std::string *error);
// Makes the folder unless it is there already.
bool MakeFolder(const std::string &dir, std::string *error);
bool Exists(const std::string &path);
// What is at `path` itself (a link is not followed: it is kOther).
enum class Kind { kAbsent, kFile, kFolder, kOther };
Kind KindOf(const std::string &path);
// Whether both paths name one existing file or folder.
bool SameFile(const std::string &a, const std::string &b);
bool IsFolder(const std::string &path);
bool Remove(const std::string &path);
// An empty folder.
bool RemoveFolder(const std::string &dir);
// Names in the folder (no "." or ".."), sorted.
std::vector<std::string> List(const std::string &dir);
std::string Join(const std::string &dir, const std::string &name);
std::string Parent(const std::string &path);
std::string BaseName(const std::string &path);
// A name beside `path` that no file has: path + ".tmp-" + something unique.
std::string TemporaryBeside(const std::string &path);
// Whether a process of this id runs (a reused id counts: true errs safe).
bool ProcessAlive(uint64_t pid);
// Removes what TemporaryBeside(path) gave processes that are gone (a killed
// restore leaves an image's size of them).
void RemoveStaleTemporaries(const std::string &path);
// A folder for temporary files (TMPDIR, TEMP, or the system's).
std::string TemporaryFolder();
// Ends the process at once: no destructors, no buffers flushed, as a crash.
[[noreturn]] void CrashNow();

} // namespace files

} // namespace kvtool

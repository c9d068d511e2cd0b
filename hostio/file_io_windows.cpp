/*
 * Does positioned file access, a single-holder lock file and path operations through Win32 calls.
 * Failures become text built from GetLastError, so the message has to be made before another
 * system call replaces the code. A File owns one handle, and its reads and writes carry their own
 * offsets and loop until the range is done. While a record runs, changes such as writes, flushes
 * and renames are also reported to filerecord. TemporaryBeside names a file that Publish or
 * Replace can then move into place within the same folder.
 */
#include <windows.h>
#include <malloc.h>

#include <algorithm>

#include "hostio/file_io.h"
#include "hostio/file_record.h"

namespace kvtool {

namespace {

std::string Cause() { return LastErrorText(); }

HANDLE H(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

} // namespace

std::string LastErrorText() {
    // Read first, because FormatMessageA may set an error of its own.
    const DWORD code = GetLastError();
    char text[256] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                   sizeof text, nullptr);
    // System messages end in a full stop and a line break, which would split our one-line errors:
    // for code 5, "Access is denied.\r\n" becomes "Access is denied (error 5)". With no text found
    // n is 0 and the result is "error 5".
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s.empty() ? "error " + std::to_string(code) : s + " (error " + std::to_string(code) + ")";
}

// Call it straight after the failing system call, while its error code still stands. The
// parentheses make " " + path_ a std::string first; two plain char pointers cannot be added.
std::string File::Problem(const char *what) const { return what + (" " + path_) + ": " + Cause(); }

bool File::Open(const std::string &path, int how, std::string *error) {
    Close();
    // Set before the attempt, so that Problem can name the path when opening fails.
    path_ = path;
    const DWORD access = how == kRead ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // CREATE_NEW fails on an existing name, CREATE_ALWAYS empties an existing file, and the two
    // remaining modes need the file to be there.
    const DWORD disposition = how == kCreateNew      ? CREATE_NEW
                              : how == kCreateAlways ? CREATE_ALWAYS
                                                     : OPEN_EXISTING;
    // FILE_SHARE_DELETE lets the file be renamed or deleted while this handle is open.
    HANDLE file = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return *error = Problem(how == kRead || how == kReadWrite ? "cannot open" : "cannot create"), false;
    handle_ = reinterpret_cast<intptr_t>(file);
    return true;
}

bool File::ReadAt(uint64_t offset, void *data, size_t bytes, std::string *error) {
    uint8_t *p = static_cast<uint8_t *>(data);
    while (bytes > 0) {
        // The handle is synchronous, so the call still waits; the structure only carries the
        // position. An offset of 5 GiB, 0x140000000, splits into Offset 0x40000000 and OffsetHigh
        // 1.
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        // ReadFile counts in 32 bits, so a plain cast would turn a request of 4 GiB into 0. Capped
        // at 1 GiB, 2.5 GiB takes at least three calls.
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(H(handle_), p, ask, &got, &at)) {
            // With an OVERLAPPED, reading at the end fails with this code instead of succeeding
            // with 0 bytes; both are brought to the same case below.
            if (GetLastError() == ERROR_HANDLE_EOF) got = 0;
            else return *error = Problem("cannot read"), false;
        }
        // A short file is an error, since callers get the full count or false. Asking for 8 bytes
        // at 4096 of a 4100-byte file reads 4, then stops here with offset at 4100. The buffer may
        // be partly filled by then.
        if (got == 0) return *error = "cannot read " + path_ + ": it ends before byte " + std::to_string(offset), false;
        p += got;
        bytes -= got;
        offset += got;
    }
    return true;
}

bool File::Zero(uint64_t offset, uint64_t bytes, std::string *error) { return WriteZeros(offset, bytes, error); }

bool File::WriteAt(uint64_t offset, const void *data, size_t bytes, std::string *error) {
    // Noted once with the whole buffer, before the loop splits it, so the record holds one event
    // however many calls the write takes.
    if (record_ != 0 && filerecord::On()) filerecord::Wrote(record_, offset, data, bytes);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (bytes > 0) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes, 1u << 30));
        DWORD put = 0;
        // A write that succeeds with 0 bytes counts as a failure, or the loop would not advance.
        if (!WriteFile(H(handle_), p, ask, &put, &at) || put == 0) return *error = Problem("cannot write"), false;
        p += put;
        bytes -= put;
        offset += put;
    }
    return true;
}

// Every write through the system's cache here.
bool File::DirectWrites() { return false; }

bool File::Size(uint64_t *bytes, std::string *error) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(H(handle_), &size)) return *error = Problem("cannot query"), false;
    *bytes = static_cast<uint64_t>(size.QuadPart);
    return true;
}

bool File::SetSize(uint64_t bytes, std::string *error) {
    if (record_ != 0 && filerecord::On()) filerecord::SizeSet(record_, bytes);
    // Sparse, so that a large volume's image costs only what is written.
    DWORD returned = 0;
    // The result is ignored on purpose: where the file system has no sparse files, the size can
    // still be set.
    DeviceIoControl(H(handle_), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(bytes);
    // SetEndOfFile cuts or grows the file at the file pointer, hence the move first. Moving it
    // does not disturb ReadAt and WriteAt, which pass their own offsets.
    if (!SetFilePointerEx(H(handle_), at, nullptr, FILE_BEGIN) || !SetEndOfFile(H(handle_)))
        return *error = Problem("cannot set the size of"), false;
    return true;
}

bool File::Flush(std::string *error) {
    if (!FlushFileBuffers(H(handle_))) return *error = Problem("cannot flush"), false;
    // Noted only after success: a flush in the record promises that the earlier data reached the
    // storage.
    if (record_ != 0 && filerecord::On()) filerecord::Flushed(record_);
    return true;
}

// Holes are not looked up here: the rest of the file counts as one stretch of data. A caller that
// goes on from *end gets false on the next call, and then *start and *end are left as they were.
bool File::NextData(uint64_t from, uint64_t size, uint64_t *start, uint64_t *end) {
    if (from >= size) return false;
    *start = from, *end = size;
    return true;
}

// May be called repeatedly. Open relies on it to drop the previous handle and to reset record_, so
// that a newly opened file does not report under the old file's number.
void File::Close() {
    if (handle_ != kNone) CloseHandle(H(handle_));
    handle_ = kNone;
    record_ = 0;
}

AlignedBuffer::AlignedBuffer(size_t bytes) : data_(static_cast<uint8_t *>(_aligned_malloc(bytes, 4096))), size_(bytes) {
    // A failed allocation shows as size 0, not as an exception.
    if (data_ == nullptr) size_ = 0;
}

// Memory from _aligned_malloc must go back through _aligned_free, not free; null is accepted.
AlignedBuffer::~AlignedBuffer() { _aligned_free(data_); }

// LockFileEx on a byte far past the process id the file holds: the others
// can still read the id, and the system drops the lock with the holder.
namespace {
OVERLAPPED LockedByte() {
    OVERLAPPED at = {};
    // The high half of the offset is 1, so the locked byte is number 4294967296. Windows allows
    // locks past the end of a file. Take and Release must use the same byte, or the unlock would
    // miss.
    at.OffsetHigh = 1;
    return at;
}
} // namespace

FileLock::Outcome FileLock::Take(const std::string &path, uint64_t *holder, std::string *error) {
    Release();
    *holder = 0;
    // Asked before the open below, which creates a missing file and would make the answer always
    // true.
    const bool existed = filerecord::On() && files::Exists(path);
    // OPEN_ALWAYS keeps existing content, so a holder's id survives our attempt and can be read if
    // the lock is busy.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return *error = "cannot open " + path + ": " + Cause(), kFailed;
    OVERLAPPED at = LockedByte();
    // Fails at once instead of waiting for the holder.
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD code = GetLastError();
        const bool busy = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
        // The text is made before ReadFile and CloseHandle can replace the error code. When the
        // lock is merely busy, *error stays untouched and the outcome alone tells.
        if (!busy) *error = "cannot lock " + path + ": " + Cause();
        char text[24] = {};
        DWORD got = 0;
        if (!ReadFile(file, text, sizeof text - 1, &got, nullptr)) got = 0;
        // Stops at the first character that is no digit: "4711\n" gives 4, 47, 471, 4711. An empty
        // file leaves *holder at 0.
        for (DWORD i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i)
            *holder = *holder * 10 + static_cast<uint64_t>(text[i] - '0');
        CloseHandle(file);
        return busy ? kBusy : kFailed;
    }
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
    if (filerecord::On()) {
        const uint64_t file = existed ? filerecord::Opened(path) : filerecord::Created(path);
        filerecord::SizeSet(file, 0);
        filerecord::Wrote(file, 0, pid.data(), pid.size());
    }
    DWORD put = 0;
    // The new handle's pointer is still at 0, so SetEndOfFile empties the file before the id goes
    // in. Otherwise a shorter id would keep the tail of a longer old one.
    if (!SetEndOfFile(file) || !WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &put, nullptr) ||
        put != pid.size()) {
        *error = "cannot write " + path + ": " + Cause();
        // Closing the handle also gives up the lock taken above.
        CloseHandle(file);
        return kFailed;
    }
    handle_ = reinterpret_cast<intptr_t>(file);
    return kTaken;
}

void FileLock::Release() {
    if (handle_ == -1) return;
    HANDLE file = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER start = {};
    // The id is wiped while the lock is still held. After the unlock another process may already
    // have written its own id, which this would erase.
    if (SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) SetEndOfFile(file);
    OVERLAPPED at = LockedByte();
    UnlockFileEx(file, 0, 1, 0, &at);
    CloseHandle(file);
    handle_ = -1;
}

namespace files {

namespace {
// MOVEFILE_WRITE_THROUGH: the move is on the storage when it returns. The
// record is told what the call was asked, not what it was meant to ask.
bool Move(const std::string &from, const std::string &to, DWORD flags) {
    // On failure nothing runs after the call, so Publish and Replace can still read its error
    // code.
    if (!MoveFileExA(from.c_str(), to.c_str(), flags)) return false;
    if (filerecord::On()) filerecord::Renamed(from, to, (flags & MOVEFILE_WRITE_THROUGH) != 0);
    return true;
}
} // namespace

bool Publish(const std::string &from, const std::string &to, bool *taken, std::string *error) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing name.
    *taken = false;
    if (!Move(from, to, MOVEFILE_WRITE_THROUGH)) {
        // Kept before the message is built. *taken separates an existing target from other
        // failures; *error is filled in both cases.
        const DWORD code = GetLastError();
        *taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
        return *error = "cannot rename " + from + " to " + to + ": " + Cause(), false;
    }
    return true;
}

bool Replace(const std::string &from, const std::string &to, std::string *error) {
    if (!Move(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return *error = "cannot rename " + from + " to " + to + ": " + Cause(), false;
    return true;
}

// The renames write through; a new file's or folder's entry needs this. A
// folder is flushed through a handle of its own (backup semantics open
// folders); a file system that cannot flush one says so with
// ERROR_INVALID_FUNCTION, and then there is nothing more to do.
bool FlushFolder(const std::string &dir, std::string *error) {
    // FlushFileBuffers needs a handle with write access, even for a folder.
    const HANDLE folder = CreateFileA(dir.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return *error = "cannot open the folder " + dir + ": " + Cause(), false;
    bool ok = FlushFileBuffers(folder) != 0;
    // Kept apart from ok: a file system that cannot flush folders counts as success for the
    // caller, but no flush is noted in the record.
    const bool flushed = ok;
    if (!ok && GetLastError() == ERROR_INVALID_FUNCTION) ok = true;
    if (!ok) *error = "cannot flush the folder " + dir + ": " + Cause();
    CloseHandle(folder);
    if (flushed && filerecord::On()) filerecord::FolderFlushed(dir);
    return ok;
}

bool MakeFolder(const std::string &dir, std::string *error) {
    if (CreateDirectoryA(dir.c_str(), nullptr)) {
        if (filerecord::On()) filerecord::MadeFolder(dir);
        return true;
    }
    // A folder that is already there is success, without an event; a file of that name is a
    // failure. Missing parents are not created.
    if (GetLastError() == ERROR_ALREADY_EXISTS && IsFolder(dir)) return true;
    *error = "cannot make the folder " + dir + ": " + Cause();
    return false;
}

Kind KindOf(const std::string &path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        // Only a missing name or parent counts as absent. Other failures, such as denied access,
        // give kOther, so that the name is not taken for free.
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Kind::kAbsent : Kind::kOther;
    }
    // Tested before the folder bit, because a junction carries both and must not pass as a plain
    // folder.
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return Kind::kOther;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::kFolder;
    // A device name (NUL, COM1) answers with attributes too: only a disk file
    // is a file.
    HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Kind::kOther;
    const bool disk = GetFileType(file) == FILE_TYPE_DISK;
    CloseHandle(file);
    return disk ? Kind::kFile : Kind::kOther;
}

namespace {
bool FileId(const std::string &path, BY_HANDLE_FILE_INFORMATION *info) {
    // Access 0 is enough to query a file, and backup semantics let folders be opened too.
    HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(file, info) != 0;
    CloseHandle(file);
    return ok;
}
} // namespace

// Compares identity, not spelling: two hard links to one file match. If either path cannot be
// opened the answer is false.
bool SameFile(const std::string &a, const std::string &b) {
    BY_HANDLE_FILE_INFORMATION x, y;
    return FileId(a, &x) && FileId(b, &y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

bool Exists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsFolder(const std::string &path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool Remove(const std::string &path) {
    if (!DeleteFileA(path.c_str())) return false;
    if (filerecord::On()) filerecord::Removed(path);
    return true;
}

bool RemoveFolder(const std::string &dir) { return RemoveDirectoryA(dir.c_str()) != 0; }

std::vector<std::string> List(const std::string &dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(Join(dir, "*").c_str(), &found);
    // A folder that cannot be read gives the same empty list as an empty one.
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    // The order of the search depends on the file system; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

bool ProcessAlive(uint64_t pid) {
    // 0 is what FileLock::Take reports when it read no id. Larger values would be cut to 32 bits
    // and name another process: 0x100000004 would become 4.
    if (pid == 0 || pid > 0xFFFFFFFFull) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    // Denied: it runs, as someone else's.
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    // Opening proves little, since an ended process can be opened while someone holds a handle to
    // it. Its handle is signalled once it ends, so a zero wait that times out means it runs.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

// Staying in the same folder keeps the later rename on one volume. For "a.img" in process 4711 it
// gives "a.img.tmp-4711"; repeated calls in one process give the same name.
std::string TemporaryBeside(const std::string &path) {
    return path + ".tmp-" + std::to_string(GetCurrentProcessId());
}

void CrashNow() {
    // Ends the process without running destructors or exit handlers, so buffered output is lost as
    // in a real crash. The loop below keeps control from returning to the caller.
    TerminateProcess(GetCurrentProcess(), 137);
    for (;;) Sleep(INFINITE);
}

} // namespace files

} // namespace kvtool

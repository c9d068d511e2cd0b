/*
 * Implements File, AlignedBuffer, FileLock and the folder operations with POSIX and Linux calls. A
 * File keeps one descriptor for reads and ordinary writes and, after DirectWrites, a second one
 * that bypasses the cache; WriteAt picks between them for each call. Failures come back as false
 * or an outcome with a text built from errno. While a record is on, WriteAt and SetSize note their
 * change before the system call, whereas flushes, renames and removals are noted once they have
 * succeeded. Renames become durable through a flush of the target's folder.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hostio/file_io.h"
#include "hostio/file_record.h"

namespace kvtool {

namespace {

// Reads errno as the last failed call left it, so build the error text before closing a descriptor
// or making another call that may change it.
std::string Cause() { return std::strerror(errno); }

} // namespace

std::string File::Problem(const char *what) const { return what + (" " + path_) + ": " + Cause(); }

// Closes what was open before, so a File can be reused; after a failure it is closed but path_
// already holds the new path, which Problem needs for its text.
bool File::Open(const std::string &path, int how, std::string *error) {
    Close();
    path_ = path;
    int flags = O_CLOEXEC;
    switch (how) {
    case kRead: flags |= O_RDONLY; break;
    case kCreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case kCreateAlways: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    default: flags |= O_RDWR; break;
    }
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return *error = Problem(how == kRead || how == kReadWrite ? "cannot open" : "cannot create"), false;
    struct stat info;
    // A folder can be opened for reading without an error, so it is turned away here instead of at
    // the first read.
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        return *error = path + " is a folder", false;
    }
    handle_ = fd;
    return true;
}

// pread may deliver less than asked, so the loop goes on from where it stopped. The offset moves
// along, and the message for a short file therefore names the first byte that could not be read.
bool File::ReadAt(uint64_t offset, void *data, size_t bytes, std::string *error) {
    uint8_t *p = static_cast<uint8_t *>(data);
    while (bytes > 0) {
        const ssize_t got = ::pread(static_cast<int>(handle_), p, bytes, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return *error = Problem("cannot read"), false;
        if (got == 0) return *error = "cannot read " + path_ + ": it ends before byte " + std::to_string(offset), false;
        p += got;
        bytes -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

// Opens the same path a second time, so it has to be called while path_ still names the open file.
// A second call while the direct descriptor is open changes nothing and returns true.
bool File::DirectWrites() {
#ifdef O_DIRECT
    if (handle_ == kNone) return false;
    if (direct_ != kNone) return true;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return false; // tmpfs and others take no O_DIRECT
    direct_ = fd;
    return true;
#else
    return false;
#endif
}

bool File::Zero(uint64_t offset, uint64_t bytes, std::string *error) {
    if (bytes == 0) return true;
    // A hole costs no write; file systems without holes get the zeros.
    if (fallocate(static_cast<int>(handle_), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(bytes)) == 0) {
        // Recorded as the zeros it reads as.
        if (record_ != 0 && filerecord::On())
            for (uint64_t done = 0; done < bytes;) {
                static const std::vector<uint8_t> zeros(1u << 20, 0);
                const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - done, zeros.size()));
                filerecord::Wrote(record_, offset + done, zeros.data(), n);
                done += n;
            }
        return true;
    }
    return WriteZeros(offset, bytes, error);
}

bool File::WriteAt(uint64_t offset, const void *data, size_t bytes, std::string *error) {
    if (record_ != 0 && filerecord::On()) filerecord::Wrote(record_, offset, data, bytes);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Or-ing the three values tests their alignment at once: one low bit set in any of them shows
    // in the result. Offset 8192 with 4608 bytes leaves 512 after the mask, so that write goes
    // through the cache.
    if (direct_ != kNone && ((offset | bytes | reinterpret_cast<uintptr_t>(p)) & (kDirectAlign - 1)) == 0) {
        while (bytes > 0) {
            const ssize_t put = ::pwrite(static_cast<int>(direct_), p, bytes, static_cast<off_t>(offset));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && errno == EINVAL) {
                // Blocks of another size than the file system's: the rest
                // through the cache.
                ::close(static_cast<int>(direct_));
                direct_ = kNone;
                // p, bytes and offset already stand behind what was written directly, so the loop
                // below continues with the remainder only. With direct_ reset, later writes skip
                // the direct path as well.
                break;
            }
            if (put <= 0) return *error = Problem("cannot write"), false;
            p += put;
            bytes -= static_cast<size_t>(put);
            offset += static_cast<uint64_t>(put);
        }
    }
    while (bytes > 0) {
        const ssize_t put = ::pwrite(static_cast<int>(handle_), p, bytes, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        // A result of 0 counts as a failure too; otherwise the loop could spin without progress.
        if (put <= 0) return *error = Problem("cannot write"), false;
        p += put;
        bytes -= static_cast<size_t>(put);
        offset += static_cast<uint64_t>(put);
    }
    return true;
}

bool File::Size(uint64_t *bytes, std::string *error) {
    struct stat info;
    if (fstat(static_cast<int>(handle_), &info) != 0) return *error = Problem("cannot query"), false;
    *bytes = static_cast<uint64_t>(info.st_size);
    return true;
}

bool File::SetSize(uint64_t bytes, std::string *error) {
    if (record_ != 0 && filerecord::On()) filerecord::SizeSet(record_, bytes);
    if (ftruncate(static_cast<int>(handle_), static_cast<off_t>(bytes)) != 0)
        return *error = Problem("cannot set the size of"), false;
    return true;
}

bool File::Flush(std::string *error) {
    // One fsync on the ordinary descriptor covers the direct writes too, since both descriptors
    // refer to the same file.
    if (fsync(static_cast<int>(handle_)) != 0) return *error = Problem("cannot flush"), false;
    if (record_ != 0 && filerecord::On()) filerecord::Flushed(record_);
    return true;
}

// To walk a file, pass the returned *end as the next from. With size 10000 and data only in bytes
// 4096 to 8191, from 0 gives [4096, 8192), and from 8192 gives false. The lseek calls move the
// descriptor's position, which does not matter here because reads and writes carry their own
// offsets.
bool File::NextData(uint64_t from, uint64_t size, uint64_t *start, uint64_t *end) {
    if (from >= size) return false;
#ifdef SEEK_DATA
    const off_t data = lseek(static_cast<int>(handle_), static_cast<off_t>(from), SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO) return false; // only a hole up to the end
        *start = from, *end = size;       // the file system cannot say
        return true;
    }
    off_t hole = lseek(static_cast<int>(handle_), data, SEEK_HOLE);
    if (hole < 0) hole = static_cast<off_t>(size);
    *start = static_cast<uint64_t>(data);
    *end = std::min<uint64_t>(static_cast<uint64_t>(hole), size);
    // Data that begins at or beyond the caller's size leaves an empty stretch, which is reported
    // as the end.
    return *start < *end;
#else
    *start = from, *end = size;
    return true;
#endif
}

void File::Close() {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    if (direct_ != kNone) ::close(static_cast<int>(direct_));
    handle_ = direct_ = kNone;
    record_ = 0;
}

// Aligned to 4096 like kDirectAlign, so whole blocks from its start qualify for direct writes. A
// failed allocation throws nothing: data() is null and size() is 0, which the caller has to check.
AlignedBuffer::AlignedBuffer(size_t bytes) : data_(nullptr), size_(bytes) {
    void *memory = nullptr;
    if (posix_memalign(&memory, 4096, bytes) != 0) memory = nullptr;
    data_ = static_cast<uint8_t *>(memory);
    if (data_ == nullptr) size_ = 0;
}

AlignedBuffer::~AlignedBuffer() { free(data_); }

FileLock::Outcome FileLock::Take(const std::string &path, uint64_t *holder, std::string *error) {
    Release();
    *holder = 0;
    const bool existed = filerecord::On() && files::Exists(path);
    // Opened without O_TRUNC, because the file may hold the process id of a current holder, which
    // has to stay readable.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return *error = "cannot open " + path + ": " + Cause(), kFailed;
    // An open-file-description lock: a second open in this process is
    // excluded too, and the lock goes with the last descriptor.
    struct flock lock;
    // Zero start and length make the lock cover the whole file, and this kind of lock requires
    // l_pid to be 0.
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        // errno is evaluated before the pread below can overwrite it.
        const bool busy = errno == EAGAIN || errno == EACCES;
        if (!busy) *error = "cannot lock " + path + ": " + Cause();
        char text[24] = {};
        const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
        // Stops at the newline: "1234\n" gives 1234, and an empty file leaves *holder at 0.
        for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i)
            *holder = *holder * 10 + static_cast<uint64_t>(text[i] - '0');
        ::close(fd);
        return busy ? kBusy : kFailed;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (filerecord::On()) {
        const uint64_t file = existed ? filerecord::Opened(path) : filerecord::Created(path);
        filerecord::SizeSet(file, 0);
        filerecord::Wrote(file, 0, pid.data(), pid.size());
    }
    // Written only once the lock is held. Truncating first clears an id left by a holder that died
    // without Release.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        *error = "cannot write " + path + ": " + Cause();
        ::close(fd);
        return kFailed;
    }
    handle_ = fd;
    return kTaken;
}

void FileLock::Release() {
    if (handle_ < 0) return;
    // Emptied before the close, while the lock is still held; done afterwards, it could wipe the
    // id of the next holder.
    if (::ftruncate(static_cast<int>(handle_), 0) != 0) {
        // The next holder writes over it.
    }
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

namespace files {

bool Replace(const std::string &from, const std::string &to, std::string *error) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return *error = "cannot rename " + from + " to " + to + ": " + Cause(), false;
    if (filerecord::On()) filerecord::Renamed(from, to, false);
    // A failure here returns false although the rename has already taken place.
    return FlushFolder(Parent(to), error);
}

bool Publish(const std::string &from, const std::string &to, bool *taken, std::string *error) {
    *taken = false;
    // A hard link fails on an existing name where a rename would replace it.
    if (::link(from.c_str(), to.c_str()) != 0) {
        *taken = errno == EEXIST;
        return *error = "cannot rename " + from + " to " + to + ": " + Cause(), false;
    }
    if (filerecord::On()) filerecord::Linked(from, to);
    // The new name exists once the link is made, so the result of unlink decides only whether a
    // removal is recorded.
    if (::unlink(from.c_str()) == 0 && filerecord::On()) filerecord::Removed(from);
    return FlushFolder(Parent(to), error);
}

bool FlushFolder(const std::string &dir, std::string *error) {
    // O_DIRECTORY makes the open fail for anything but a folder.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return *error = "cannot open the folder " + dir + ": " + Cause(), false;
    const bool ok = fsync(fd) == 0;
    if (ok && filerecord::On()) filerecord::FolderFlushed(dir);
    if (!ok) *error = "cannot flush the folder " + dir + ": " + Cause();
    ::close(fd);
    return ok;
}

bool MakeFolder(const std::string &dir, std::string *error) {
    if (::mkdir(dir.c_str(), 0755) == 0) {
        if (filerecord::On()) filerecord::MadeFolder(dir);
        return true;
    }
    // An existing name is fine only when it leads to a folder; a file of that name is an error.
    // Missing parents are not created.
    if (errno == EEXIST && IsFolder(dir)) return true;
    *error = "cannot make the folder " + dir + ": " + Cause();
    return false;
}

Kind KindOf(const std::string &path) {
    struct stat info;
    // Only a missing entry or path component counts as absent. Other errors, such as a denied
    // search, give kOther, so that such a path is not taken for free.
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? Kind::kAbsent : Kind::kOther;
    return S_ISREG(info.st_mode) ? Kind::kFile : S_ISDIR(info.st_mode) ? Kind::kFolder : Kind::kOther;
}

bool SameFile(const std::string &a, const std::string &b) {
    struct stat x, y;
    // Device and inode together identify a file, so hard links and links that lead to it compare
    // equal; a missing path gives false.
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Follows links, unlike KindOf: a link whose target is gone does not exist here but is kOther
// there.
bool Exists(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

bool IsFolder(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Remove(const std::string &path) {
    if (::unlink(path.c_str()) != 0) return false;
    if (filerecord::On()) filerecord::Removed(path);
    return true;
}

bool RemoveFolder(const std::string &dir) { return ::rmdir(dir.c_str()) == 0; }

std::vector<std::string> List(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = ::opendir(dir.c_str());
    // A folder that cannot be opened gives the same empty list as an empty one.
    if (d == nullptr) return names;
    while (const dirent *entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool ProcessAlive(uint64_t pid) {
    // kill gives 0 and negative ids a meaning of their own, as process groups, and a value above
    // INT32_MAX would not survive the cast to pid_t.
    if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) return false;
    // Signal 0 only checks that the process exists; EPERM means it does but belongs to someone
    // else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// RemoveStaleTemporaries relies on this form, a decimal process id at the end: process 4711 gives
// "img.tmp-4711" for "img". Repeated calls in one process return the same name for the same path.
std::string TemporaryBeside(const std::string &path) {
    return path + ".tmp-" + std::to_string(::getpid());
}

void CrashNow() { ::_exit(137); }

} // namespace files

} // namespace kvtool

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "refdriver/state_file.h"

namespace kvref {

namespace {

// Reads errno, so it has to run before close or unlink, which may set it anew.
std::string Problem(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// An open-file-description lock: it excludes every other open of the file,
// in this process too, and goes with the descriptor when the process dies.
// Threads sharing this descriptor are kept apart by the mutex first. A thread
// that lets go while another of this process waits for the mutex hands it the
// file's lock as well, up to kHandOffs times in a row (then other processes
// get their turn): a server's writes in flight take the file's lock once per
// run, not twice a system call per write.
class PosixStateFile : public StateFile {
public:
    PosixStateFile(int fd, uint8_t *data, uint64_t size) : fd_(fd) {
        data_ = data;
        size_ = size;
    }
    ~PosixStateFile() override {
        munmap(data_, static_cast<size_t>(size_));
        close(fd_);
    }
    void Lock() override {
        waiting_.fetch_add(1, std::memory_order_relaxed);
        mutex_.lock();
        waiting_.fetch_sub(1, std::memory_order_relaxed);
        if (held_) return; // handed over with the mutex
        held_ = true;
        struct flock lock;
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 1;
        while (fcntl(fd_, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
        }
    }
    void Unlock() override {
        if (waiting_.load(std::memory_order_relaxed) > 0 && ++handOffs_ < kHandOffs) {
            mutex_.unlock();
            return;
        }
        handOffs_ = 0;
        held_ = false;
        struct flock lock;
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = F_UNLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 1;
        fcntl(fd_, F_OFD_SETLK, &lock);
        mutex_.unlock();
    }

private:
    static constexpr unsigned kHandOffs = 16;
    int fd_;
    std::mutex mutex_;
    std::atomic<unsigned> waiting_{0}; // threads in Lock, before the mutex
    bool held_ = false;                // the file's lock (under the mutex)
    unsigned handOffs_ = 0;
};

} // namespace

std::unique_ptr<StateFile> StateFile::Open(const std::string &path, bool create, uint64_t bytes,
                                           std::string *error) {
    const int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC : O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) return *error = Problem(create ? "cannot create" : "cannot open", path), nullptr;
    if (create && ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        *error = Problem("cannot size", path);
        close(fd);
        unlink(path.c_str());
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *error = Problem("cannot read", path);
        close(fd);
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // mmap refuses a length of zero.
    if (size == 0) {
        *error = path + ": empty file";
        close(fd);
        return nullptr;
    }
    void *data = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        *error = Problem("cannot map", path);
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<StateFile>(new PosixStateFile(fd, static_cast<uint8_t *>(data), size));
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

std::string SystemBootId() {
    char text[64] = {};
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return got > 0 ? std::string(text, static_cast<size_t>(got)) : "";
}

} // namespace kvref

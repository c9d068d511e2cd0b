// The system's side of a shared driver state: a file mapped by every process
// that attaches to it, and a lock that excludes other threads and processes
// and that the system drops when its holder dies. One implementation per platform
// (state_file_posix.cpp, state_file_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kvref {

class StateFile {
public:
    // Maps the whole of an existing file (create: a new file of `bytes`
    // zero bytes, refused when one exists). Null with *error.
    static std::unique_ptr<StateFile> Open(const std::string &path, bool create, uint64_t bytes,
                                           std::string *error);
    virtual ~StateFile() = default;
    uint8_t *Data() const { return data_; }
    uint64_t Size() const { return size_; }
    // Blocks until this thread holds the lock against every other thread and
    // process (this one's other StateFiles on the same file included).
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

protected:
    uint8_t *data_ = nullptr;
    uint64_t size_ = 0;
};

class StateLock {
public:
    explicit StateLock(StateFile &file) : file_(file) { file_.Lock(); }
    ~StateLock() { file_.Unlock(); }
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

private:
    StateFile &file_;
};

uint32_t CurrentProcessId();

// Which start of the system this is, as text (empty: the platform cannot
// tell; Windows, where Wine's answer changes with its server).
std::string SystemBootId();

} // namespace kvref

#include <windows.h>

#include "refdriver/state_file.h"

namespace kvref {

namespace {

// GetLastError must still hold the failed call's code, so callers build the message before they
// close or delete.
std::string Problem(const std::string &what, const std::string &path) {
    return what + " " + path + ": error " + std::to_string(GetLastError());
}

// LockFileEx on the first byte: the system drops it when the holder ends,
// TerminateProcess included. Threads of this process sharing the handle are
// kept apart by the critical section first.
class WindowsStateFile : public StateFile {
public:
    WindowsStateFile(HANDLE file, HANDLE mapping, uint8_t *data, uint64_t size) : file_(file), mapping_(mapping) {
        data_ = data;
        size_ = size;
        InitializeCriticalSection(&section_);
    }
    ~WindowsStateFile() override {
        UnmapViewOfFile(data_);
        CloseHandle(mapping_);
        CloseHandle(file_);
        DeleteCriticalSection(&section_);
    }
    void Lock() override {
        EnterCriticalSection(&section_);
        // The zero offset places the locked range at byte 0. The lock binds file reads and writes,
        // not access through a mapped view, so the bytes at Data() stay reachable.
        OVERLAPPED at = {};
        LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
    }
    void Unlock() override {
        OVERLAPPED at = {};
        UnlockFileEx(file_, 0, 1, 0, &at);
        LeaveCriticalSection(&section_);
    }

private:
    HANDLE file_;
    HANDLE mapping_;
    CRITICAL_SECTION section_;
};

} // namespace

std::unique_ptr<StateFile> StateFile::Open(const std::string &path, bool create, uint64_t bytes,
                                           std::string *error) {
    // Sharing for read and write lets other processes attach while this handle is open.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              create ? CREATE_NEW : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return *error = Problem(create ? "cannot create" : "cannot open", path), nullptr;
    if (create) {
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(bytes);
        if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
            *error = Problem("cannot size", path);
            CloseHandle(file);
            DeleteFileA(path.c_str());
            return nullptr;
        }
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart == 0) {
        *error = path + ": empty file";
        CloseHandle(file);
        return nullptr;
    }
    // Zero sizes stand for the file's current length, and an empty file cannot be mapped that way.
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    void *data = mapping == nullptr ? nullptr : MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (data == nullptr) {
        *error = Problem("cannot map", path);
        if (mapping != nullptr) CloseHandle(mapping);
        CloseHandle(file);
        return nullptr;
    }
    return std::unique_ptr<StateFile>(
        new WindowsStateFile(file, mapping, static_cast<uint8_t *>(data), static_cast<uint64_t>(size.QuadPart)));
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

std::string SystemBootId() { return ""; }

} // namespace kvref

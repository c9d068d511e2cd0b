#include "hostio/safe_output.h"

#include "hostio/file_io.h"
#include "hostio/file_record.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <streambuf>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kvtool {

namespace {

namespace fs = std::filesystem;

// ---- the platform's file calls ---------------------------------------------

#if defined(_WIN32)
using Handle = HANDLE;
const Handle kNoHandle = INVALID_HANDLE_VALUE;

std::string LastError() { return LastErrorText(); }

// exclusive: a new file only (a temporary one); else an existing device.
Handle OpenForWriting(const std::string &path, bool exclusive) {
    return CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, exclusive ? CREATE_NEW : OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
bool WriteAll(Handle h, const char *bytes, size_t size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, bytes, chunk, &written, nullptr) || written == 0) return false;
        bytes += written;
        size -= written;
    }
    return true;
}
bool Flush(Handle h) { return FlushFileBuffers(h) != 0; }
bool CloseFile(Handle h) { return CloseHandle(h) != 0; }
bool RemoveFile(const std::string &path) { return DeleteFileA(path.c_str()) != 0; }
void KeepMode(Handle, const fs::path &) {}
unsigned long ProcessId() { return GetCurrentProcessId(); }
#else
using Handle = int;
const Handle kNoHandle = -1;

std::string LastError() { return std::strerror(errno); }

Handle OpenForWriting(const std::string &path, bool exclusive) {
    int fd;
    do fd = exclusive ? open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)
                      : open(path.c_str(), O_WRONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}
bool WriteAll(Handle fd, const char *bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
// A device or a pipe cannot be synced, and need not be.
bool Flush(Handle fd) { return fsync(fd) == 0 || errno == EINVAL || errno == EROFS; }
bool CloseFile(Handle fd) { return close(fd) == 0; }
bool RemoveFile(const std::string &path) { return unlink(path.c_str()) == 0; }
// The replacement keeps the permissions of the file it replaces.
void KeepMode(Handle fd, const fs::path &target) {
    struct stat old;
    if (stat(target.c_str(), &old) == 0) (void)fchmod(fd, old.st_mode & 07777);
}
unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }
#endif

// `recorded`: the file's number in a file call record (0: none).
bool MakeDurable(Handle h, uint64_t recorded) {
    if (!Flush(h)) return false;
    if (recorded != 0 && filerecord::On()) filerecord::Flushed(recorded);
    return true;
}

// ---- where an output goes ----------------------------------------------------

struct Destination {
    fs::path target;     // the file replaced (a link's target)
    bool inPlace = false; // a device or a pipe: written directly
};

constexpr char kDangling[] = "which does not exist (a link is never followed to make a file)";

// The file `path` finally names. False with the reason for a folder or a
// link that leads nowhere: following it would create a file where the user
// never asked for one.
#if defined(_WIN32)
bool Resolve(const std::string &path, Destination *d, std::string *error) {
    d->target = path;
    // A device (NUL, CON, a pipe) is written where it is.
    const HANDLE existing = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (existing != INVALID_HANDLE_VALUE) {
        const DWORD type = GetFileType(existing);
        CloseHandle(existing);
        if (type != FILE_TYPE_DISK && type != FILE_TYPE_UNKNOWN) return d->inPlace = true, true;
    }
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return true; // the probe names the fault
        // Nothing to open, yet a new file cannot be made there: a link to a
        // missing file (Wine shows a Unix link so; making the file would
        // follow it).
        const HANDLE made = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (made != INVALID_HANDLE_VALUE) return CloseHandle(made), true;
        const DWORD why = GetLastError();
        if (why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS)
            return *error = std::string("is a link to a file ") + kDangling, false;
        return true;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return *error = "is a folder", false;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        const HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return *error = std::string("is a link to a file ") + kDangling, false;
        char final[4 * MAX_PATH];
        const DWORD n = GetFinalPathNameByHandleA(h, final, sizeof final, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        CloseHandle(h);
        if (n > 0 && n < sizeof final) {
            std::string target(final, n);
            if (target.rfind("\\\\?\\", 0) == 0) target.erase(0, 4);
            d->target = target;
        }
    }
    return true;
}
#else
bool Resolve(const std::string &path, Destination *d, std::string *error) {
    const fs::path given(path);
    std::error_code ec;
    const fs::file_status self = fs::symlink_status(given, ec);
    d->target = given;
    if (!ec && fs::is_symlink(self)) {
        const fs::file_status pointed = fs::status(given, ec);
        if (ec || !fs::exists(pointed)) {
            std::error_code ignored;
            const fs::path to = fs::read_symlink(given, ignored);
            return *error = "is a link to " + (to.empty() ? std::string("a file") : to.string()) + ", " + kDangling,
                   false;
        }
        const fs::path real = fs::canonical(given, ec);
        if (!ec) d->target = real; // else a link of /proc to a pipe: written in place below
    }
    const fs::file_status status = fs::status(d->target, ec);
    if (!ec && fs::is_directory(status)) return *error = "is a folder", false;
    d->inPlace = !ec && fs::exists(status) && !fs::is_regular_file(status);
    return true;
}
#endif

fs::path FolderOf(const fs::path &target) {
    const fs::path parent = target.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// A new, empty file beside the target, opened for writing.
Handle CreateTemporary(const Destination &d, std::string *temp) {
    static std::atomic<unsigned> counter{0};
    const fs::path folder = FolderOf(d.target);
    const std::string name = d.target.filename().string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tag[64];
        // ".tmp-" as files::TemporaryBeside names them: what a crash leaves
        // is known by it (a backup removes it from its repository).
        std::snprintf(tag, sizeof tag, ".tmp-%lx-%x-%llx", ProcessId(), counter.fetch_add(1),
                      static_cast<unsigned long long>(
                          std::chrono::steady_clock::now().time_since_epoch().count() & 0xFFFFFF));
        *temp = (folder / ("." + name + tag)).string();
        const Handle h = OpenForWriting(*temp, true);
        if (h != kNoHandle) return h;
#if defined(_WIN32)
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
#else
        if (errno != EEXIST) break;
#endif
    }
    return kNoHandle;
}

// "." and "..", links, and (on Windows) letter case resolved; the same
// string for the same file.
std::string IdentityKey(const std::string &path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
    if (ec) p = fs::absolute(fs::path(path), ec).lexically_normal();
    std::string key = p.generic_string();
#if defined(_WIN32)
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
    return key;
}

bool SameFile(const std::string &a, const std::string &b) {
    if (IdentityKey(a) == IdentityKey(b)) return true;
    std::error_code ec;
    return fs::equivalent(fs::path(a), fs::path(b), ec) && !ec; // hard links too
}

// A stream buffer over a file of the platform, every write checked.
class FileSink : public std::streambuf {
public:
    FileSink() { setp(buffer_, buffer_ + sizeof buffer_); }
    void Attach(Handle h) {
        handle_ = h;
        failed_ = false;
        error_.clear();
        setp(buffer_, buffer_ + sizeof buffer_);
    }
    Handle Detach() {
        const Handle h = handle_;
        handle_ = kNoHandle;
        record_ = 0;
        return h;
    }
    // Its writes go into the file call record as writes of file `file`.
    void Record(uint64_t file) { record_ = file, written_ = 0; }
    uint64_t Recorded() const { return record_; }
    bool Failed() const { return failed_; }
    const std::string &Error() const { return error_; }

protected:
    int_type overflow(int_type c) override {
        if (!Drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override {
        if (n <= epptr() - pptr()) {
            std::memcpy(pptr(), s, static_cast<size_t>(n));
            pbump(static_cast<int>(n));
            return n;
        }
        // A large piece goes straight to the file.
        if (!Drain() || !Put(s, static_cast<size_t>(n))) return 0;
        return n;
    }
    int sync() override { return Drain() ? 0 : -1; }

private:
    bool Put(const char *s, size_t n) {
        if (failed_) return false;
        if (record_ != 0 && filerecord::On()) filerecord::Wrote(record_, written_, s, n), written_ += n;
        if (handle_ == kNoHandle || !WriteAll(handle_, s, n)) {
            failed_ = true;
            error_ = handle_ == kNoHandle ? "the file is not open" : LastError();
            return false;
        }
        return true;
    }
    bool Drain() {
        const size_t n = static_cast<size_t>(pptr() - pbase());
        setp(buffer_, buffer_ + sizeof buffer_);
        return n == 0 ? !failed_ : Put(buffer_, n);
    }

    char buffer_[64 * 1024];
    Handle handle_ = kNoHandle;
    bool failed_ = false;
    std::string error_;
    uint64_t record_ = 0, written_ = 0;
};

} // namespace

std::string CheckOutputPaths(const std::vector<NamedPath> &inputs, const std::vector<NamedPath> &outputs) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        const NamedPath &out = outputs[i];
        if (out.path == "-") {
            for (size_t j = 0; j < i; ++j)
                if (outputs[j].path == "-")
                    return out.option + " - and " + outputs[j].option + " - cannot share standard output";
            continue;
        }
        const std::string at = out.option + " " + out.path + ": ";
        Destination d;
        std::string error;
        if (!Resolve(out.path, &d, &error)) return at + error;
        if (!d.inPlace) {
            // The only sure test that a file can be made there is making one.
            std::string probe;
            const Handle h = CreateTemporary(d, &probe);
            if (h == kNoHandle) return at + "cannot be written (" + LastError() + ")";
            CloseFile(h);
            RemoveFile(probe);
        }
        for (const NamedPath &in : inputs)
            if (in.path != "-" && SameFile(out.path, in.path))
                return at + "is the file " + in.option + " reads (" + in.path + "); it would be lost";
        for (size_t j = 0; j < i; ++j)
            if (outputs[j].path != "-" && SameFile(out.path, outputs[j].path))
                return at + "names the same file as " + outputs[j].option + " " + outputs[j].path;
    }
    return "";
}

struct SafeOutput::Impl {
    FileSink sink;
    std::ostream stream{&sink};
    std::string shown;  // the path as given
    std::string target; // what is replaced
    std::string temp;   // empty: written in place
    bool open = false;
    int slot = -1;
};

SafeOutput::SafeOutput() : impl_(new Impl) {}

SafeOutput::~SafeOutput() { Discard(); }

bool SafeOutput::Open(const std::string &path, std::string *error) {
    Discard();
    Impl &m = *impl_;
    m.shown = path;
    Destination d;
    std::string why;
    if (!Resolve(path, &d, &why)) return *error = "cannot write " + path + ": it " + why, false;
    m.target = d.target.string();
    m.temp.clear();
    Handle h;
    if (d.inPlace) {
        h = OpenForWriting(m.target, false);
    } else {
        h = CreateTemporary(d, &m.temp);
        if (h != kNoHandle) {
            m.slot = RemoveOnInterrupt(m.temp, false);
            KeepMode(h, d.target);
        }
    }
    if (h == kNoHandle) return *error = "cannot write " + path + ": " + LastError(), false;
    m.sink.Attach(h);
    if (!m.temp.empty() && filerecord::On()) m.sink.Record(filerecord::Created(m.temp));
    m.stream.clear();
    m.open = true;
    return true;
}

std::ostream &SafeOutput::Stream() { return impl_->stream; }

bool SafeOutput::Commit(std::string *error, bool replace) {
    Impl &m = *impl_;
    if (!m.open) return *error = "cannot write " + m.shown + ": it was never opened", false;
    m.stream.flush();
    std::string why;
    if (m.sink.Failed() || !m.stream) why = m.sink.Error().empty() ? "a write failed" : m.sink.Error();
    const uint64_t recorded = m.sink.Recorded();
    const Handle h = m.sink.Detach();
    if (why.empty() && !MakeDurable(h, recorded)) why = LastError();
    if (!CloseFile(h) && why.empty()) why = LastError();
    m.open = false;
    // The one "temporary file, flush, rename" of the tree: the rename made
    // durable as files::Replace makes it.
    std::string replaced;
    bool taken = false;
    if (why.empty() && !m.temp.empty() &&
        !(replace ? files::Replace(m.temp, m.target, &replaced) : files::Publish(m.temp, m.target, &taken, &replaced)))
        why = taken ? "it exists already" : replaced;
    if (!why.empty()) {
        if (!m.temp.empty() && RemoveFile(m.temp) && filerecord::On()) filerecord::Removed(m.temp);
        m.temp.clear();
        ForgetOnInterrupt(m.slot);
        m.slot = -1;
        return *error = "cannot write " + m.shown + ": " + why + " (the file is as it was)", false;
    }
    m.temp.clear();
    ForgetOnInterrupt(m.slot);
    m.slot = -1;
    return true;
}

void SafeOutput::Discard() {
    Impl &m = *impl_;
    if (m.open) {
        CloseFile(m.sink.Detach());
        m.open = false;
    }
    if (!m.temp.empty() && RemoveFile(m.temp) && filerecord::On()) filerecord::Removed(m.temp);
    m.temp.clear();
    ForgetOnInterrupt(m.slot);
    m.slot = -1;
}

namespace {

#if defined(_WIN32)
bool ReadSome(Handle h, char *into, size_t size, size_t *got) {
    DWORD n = 0;
    const BOOL ok = ReadFile(h, into, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &n, nullptr);
    *got = n;
    return ok != 0;
}
bool Rewind(Handle h) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) != 0;
}
#else
bool ReadSome(Handle fd, char *into, size_t size, size_t *got) {
    ssize_t n;
    do n = read(fd, into, size);
    while (n < 0 && errno == EINTR);
    *got = n > 0 ? static_cast<size_t>(n) : 0;
    return n >= 0;
}
bool Rewind(Handle fd) { return lseek(fd, 0, SEEK_SET) == 0; }
#endif

// Reads a file of the platform a block at a time.
class FileSource : public std::streambuf {
public:
    explicit FileSource(Handle h) : handle_(h) { setg(buffer_, buffer_, buffer_); }

protected:
    int_type underflow() override {
        size_t got = 0;
        if (!ReadSome(handle_, buffer_, sizeof buffer_, &got) || got == 0) return traits_type::eof();
        setg(buffer_, buffer_, buffer_ + got);
        return traits_type::to_int_type(buffer_[0]);
    }

private:
    Handle handle_;
    char buffer_[64 * 1024];
};

} // namespace

struct ScratchFile::Impl {
    Handle handle = kNoHandle;
    FileSink sink;
    std::ostream out{&sink};
    std::unique_ptr<FileSource> source;
    std::unique_ptr<std::istream> in;
};

ScratchFile::ScratchFile() : impl_(new Impl) {}

ScratchFile::~ScratchFile() {
    impl_->in.reset();
    impl_->source.reset();
    if (impl_->handle != kNoHandle) CloseFile(impl_->sink.Detach());
}

bool ScratchFile::Create(std::string *error) {
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    if (ec) return *error = "no temporary folder (" + ec.message() + ")", false;
#if defined(_WIN32)
    std::string path;
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100 && impl_->handle == kNoHandle; ++attempt) {
        char tag[64];
        std::snprintf(tag, sizeof tag, "kestrovan-scratch-%lx-%x.tmp", ProcessId(), counter.fetch_add(1));
        path = (folder / tag).string();
        impl_->handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (impl_->handle == kNoHandle && GetLastError() != ERROR_FILE_EXISTS) break;
    }
#else
    std::string pattern = (folder / "kestrovan-scratch-XXXXXX").string();
    impl_->handle = mkstemp(&pattern[0]);
    if (impl_->handle != kNoHandle) unlink(pattern.c_str()); // nothing to remove later, whatever happens
#endif
    if (impl_->handle == kNoHandle) return *error = "cannot make a temporary file (" + LastError() + ")", false;
    impl_->sink.Attach(impl_->handle);
    return true;
}

std::ostream &ScratchFile::Out() { return impl_->out; }

std::istream *ScratchFile::Read(std::string *error) {
    Impl &m = *impl_;
    m.in.reset();
    m.source.reset();
    m.out.flush();
    if (m.handle == kNoHandle || m.sink.Failed() || !m.out)
        return *error = "cannot keep the data in a temporary file (" +
                        (m.sink.Error().empty() ? std::string("not made") : m.sink.Error()) + ")",
               nullptr;
    if (!Rewind(m.handle)) return *error = "cannot read the temporary file again (" + LastError() + ")", nullptr;
    m.source.reset(new FileSource(m.handle));
    m.in.reset(new std::istream(m.source.get()));
    return m.in.get();
}

bool FlushChecked(std::ostream &out, const std::string &what, std::string *error) {
    out.flush();
    if (out) return true;
    *error = "cannot write " + what;
    return false;
}

// ---- removal on interruption ------------------------------------------------
//
// The handlers may run at any moment (natively inside a signal), so what they
// remove is kept in fixed slots, filled before a slot is armed, and removed
// with calls that are safe there.

namespace {

constexpr int kSlots = 16;
constexpr size_t kPathBytes = 1024;

struct Slot {
    std::atomic<int> state{0}; // 0 free, 1 being filled, 2 armed
    bool folder = false;
    char path[kPathBytes];
#if !defined(_WIN32)
    int dirfd = -1; // a folder's, opened beforehand: the handler cannot open one
#endif
};
Slot g_slots[kSlots];

#if defined(_WIN32)
void RemoveFolderFiles(const char *folder) {
    char pattern[kPathBytes + 4];
    std::snprintf(pattern, sizeof pattern, "%s\\*", folder);
    WIN32_FIND_DATAA found;
    const HANDLE find = FindFirstFileA(pattern, &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        char file[kPathBytes + MAX_PATH + 2];
        std::snprintf(file, sizeof file, "%s\\%s", folder, found.cFileName);
        SetFileAttributesA(file, FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(file);
    } while (FindNextFileA(find, &found));
    FindClose(find);
}

void RemoveArmed() {
    for (Slot &s : g_slots) {
        if (s.state.load() != 2) continue;
        if (s.folder) {
            RemoveFolderFiles(s.path);
            RemoveDirectoryA(s.path);
        } else {
            DeleteFileA(s.path);
        }
    }
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    RemoveArmed();
    // The handler runs on a thread of its own while the program goes on:
    // end the process here, as Ctrl+C would have.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}
#else
struct LinuxDirent {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

void RemoveFolderFiles(int dirfd) {
    if (dirfd < 0) return;
    lseek(dirfd, 0, SEEK_SET);
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, dirfd, buffer, sizeof buffer);
        if (n <= 0) return;
        for (long at = 0; at < n;) {
            const LinuxDirent *entry = reinterpret_cast<const LinuxDirent *>(buffer + at);
            const char *name = buffer + at + offsetof(LinuxDirent, name);
            if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
                unlinkat(dirfd, name, 0);
            at += entry->reclen;
        }
    }
}

void OnSignal(int signal) {
    for (Slot &s : g_slots) {
        if (s.state.load() != 2) continue;
        if (s.folder) {
            RemoveFolderFiles(s.dirfd);
            rmdir(s.path);
        } else {
            unlink(s.path);
        }
    }
    // End as the signal would have, so that the caller sees it.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}
#endif

} // namespace

void InstallInterruptCleanup() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
#endif
}

int RemoveOnInterrupt(const std::string &path, bool folder) {
    if (path.size() >= kPathBytes) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        Slot &s = g_slots[i];
        if (!s.state.compare_exchange_strong(expected, 1)) continue;
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        s.folder = folder;
#if !defined(_WIN32)
        s.dirfd = folder ? open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
#endif
        s.state.store(2);
        return i;
    }
    return -1;
}

void ForgetOnInterrupt(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    Slot &s = g_slots[slot];
    s.state.store(1);
#if !defined(_WIN32)
    if (s.dirfd >= 0) close(s.dirfd);
    s.dirfd = -1;
#endif
    s.state.store(0);
}

} // namespace kvtool

// Volumes, files and device control of the Win32 stand-in.
//
// A mounted volume is a drive letter (and optionally a volume GUID name) for
// a host directory: files in the volume's root are real files there, opened
// through file descriptors, with their Win32 attributes kept in memory by host
// path. Where the platform has a quirk, the line handling it says so and
// where it was seen: "Wine" means Wine 8 on this machine (checked again by
// kv_platform_conformance in the Windows build), "Windows" the platform's
// documentation. platform/README.md lists every answer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvwin32_internal.h"
#include "kvwin32_test.h"

namespace kvw {
namespace {

using detail::SetError;

// Wine converts an A name into a buffer of 261 characters: longer ones fail.
constexpr size_t kLongestAnsiName = 260;
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
constexpr DWORD kSectorsPerCluster = 8;

// The rights that take part in share checks.
constexpr DWORD kRead = 1, kWrite = 2, kDelete = 4;

struct Mount {
    char letter;            // upper case
    std::string volumeName; // "Volume{...}", or empty
    std::string root;       // host directory
    DWORD bytesPerSector;
    bool compression;
    DeviceControlTarget *device;
};

// What a handle stands for.
struct Object {
    bool volume;     // the volume device, else a file
    int fd;          // files only
    std::string key; // share key: the host path, or the volume's device name
    char letter;     // the volume it was opened on: its letter
    std::string volumeRoot; // and its root directory
    DWORD rights;    // kRead | kWrite
    DWORD share;     // FILE_SHARE_*
    uint64_t position;
    bool compression; // the file system compresses (files: as when opened)
    uint64_t inode = 0; // files: the host inode, the disk record's identity
};

struct State {
    std::mutex lock;
    std::vector<Mount> mounts;
    std::map<uintptr_t, Object> handles;
    uintptr_t nextHandle = 0x100; // multiples of 4, never reused: a stale handle stays invalid
    unsigned long deletions = 0;
    std::map<std::string, DWORD> attributes; // host path -> kKeptAttributes bits; absent: none
    std::vector<std::string> denied;
};

State &TheState() {
    static State *state = new State; // never destroyed: usable from static destructors
    return *state;
}

// The disk record (kvw::RecordDisk). Events are added under State::lock, so
// they keep the order in which the changes were made.
struct DiskRecord {
    bool on = false;
    std::vector<DiskEvent> events;
};

DiskRecord &TheDiskRecord() {
    static DiskRecord *record = new DiskRecord;
    return *record;
}

void Note(DiskEvent::Kind kind, uint64_t file, const std::string &path, const std::string &to = std::string(),
          uint64_t offset = 0, const void *bytes = nullptr, size_t count = 0) {
    DiskRecord &record = TheDiskRecord();
    if (!record.on) return;
    DiskEvent event;
    event.kind = kind;
    event.file = file;
    event.path = path;
    event.to = to;
    event.offset = offset;
    if (count != 0) event.bytes.assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + count);
    record.events.push_back(std::move(event));
}

// A file's identity in the disk record: a number per file made, so that a
// host inode the file system reuses later names a new file. Under State::lock.
std::map<uint64_t, uint64_t> &Identities() {
    static auto *identities = new std::map<uint64_t, uint64_t>; // host inode -> identity
    return *identities;
}

uint64_t InodeOf(int fd, bool made = false) {
    static uint64_t next = 0;
    struct stat info;
    if (fstat(fd, &info) != 0) return 0;
    uint64_t &identity = Identities()[static_cast<uint64_t>(info.st_ino)];
    if (identity == 0 || made) identity = ++next;
    return identity;
}

std::string FolderOf(const std::string &host) {
    const size_t slash = host.rfind('/');
    return slash == std::string::npos ? std::string(".") : host.substr(0, slash == 0 ? 1 : slash);
}

template <class T>
T Fail(DWORD error, T failure) {
    SetError(error);
    return failure;
}

bool IsSeparator(char c, bool literal) { return c == '\\' || (!literal && c == '/'); }

bool EqualNoCase(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool StartsNoCase(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// Characters no file name may hold (':' is not one of them: it names a
// stream, see Resolve).
bool InvalidInName(char c, bool literal) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20) return true;
    if (literal && c == '/') return true;
    switch (c) {
    case '<': case '>': case '"': case '|': case '?': case '*': return true;
    default: return false;
    }
}

const Mount *FindLetter(const State &state, char letter) {
    const char upper = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
    for (const Mount &mount : state.mounts)
        if (mount.letter == upper) return &mount;
    return nullptr;
}

// "X:" or "Volume{GUID}": the object a \\.\ or \\?\ name opens. Object
// names compare without regard to case, as the object manager does.
const Mount *FindObject(const State &state, const std::string &object) {
    if (object.size() == 2 && isalpha(static_cast<unsigned char>(object[0])) && object[1] == ':')
        return FindLetter(state, object[0]);
    if (!StartsNoCase(object, "Volume{")) return nullptr;
    for (const Mount &mount : state.mounts)
        if (!mount.volumeName.empty() && EqualNoCase(mount.volumeName, object)) return &mount;
    return nullptr;
}

// A volume is its letter and its root directory: mounting the letter on
// another directory makes another volume, whose handles the old ones neither
// block nor reach.
std::string VolumeKey(const Mount &mount) { return std::string("\\\\.\\") + mount.letter + ":\n" + mount.root; }

const Mount *VolumeOf(const State &state, const Object &object) {
    const Mount *mount = FindLetter(state, object.letter);
    return mount != nullptr && mount->root == object.volumeRoot ? mount : nullptr;
}

// The entry of `dir` whose name equals `name` without regard to case (an
// exact match first): Win32 names are case-insensitive, the host's are not.
bool FindEntry(const std::string &dir, const std::string &name, std::string *actual) {
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr) return false;
    bool found = false;
    while (dirent *entry = readdir(listing)) {
        const std::string candidate = entry->d_name;
        if (candidate == "." || candidate == "..") continue;
        if (candidate == name) {
            *actual = candidate;
            found = true;
            break;
        }
        if (!found && EqualNoCase(candidate, name)) {
            *actual = candidate;
            found = true;
        }
    }
    closedir(listing);
    return found;
}

enum class Kind { Device, Directory, File, Missing };

struct Resolved {
    DWORD error = 0; // nonzero: the name names nothing that can be reached
    const Mount *mount = nullptr; // valid while the lock is held
    Kind kind = Kind::Missing;
    bool trailing = false; // the name ended in a separator
    std::string host;      // host path (not for the device)
};

Resolved Failed(DWORD error) {
    Resolved resolved;
    resolved.error = error;
    return resolved;
}

// A Win32 name to what it names. The forms: \\.\X: and \\?\X: (the volume
// device), \\.\Volume{GUID} and \\?\Volume{GUID} (the same), either of them
// followed by \path (a file or directory of the volume), X:\path and X:path
// (each drive's current directory is its root here). \\?\ names are taken
// literally: no '/' separators, no '.' or '..'.
Resolved Resolve(const State &state, const char *name) {
    if (name == nullptr || name[0] == '\0') return Failed(ERROR_PATH_NOT_FOUND); // Wine
    const std::string text = name;
    if (text.size() > kLongestAnsiName) return Failed(ERROR_FILENAME_EXCED_RANGE); // Wine

    bool literal = false;
    std::string rest; // the path inside the volume
    const Mount *mount = nullptr;
    const bool twoSeparators = text.size() >= 2 && IsSeparator(text[0], false) && IsSeparator(text[1], false);
    if (text.size() >= 4 && twoSeparators && (text[2] == '.' || text[2] == '?') && IsSeparator(text[3], false)) {
        literal = text.compare(0, 4, "\\\\?\\") == 0;
        size_t end = 4;
        while (end < text.size() && !IsSeparator(text[end], literal)) ++end;
        const bool inside = end < text.size();
        mount = FindObject(state, text.substr(4, end - 4));
        // Windows: an unknown object is "file not found", a path through one "path not found".
        if (mount == nullptr) return Failed(inside ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        if (!inside) {
            Resolved resolved;
            resolved.mount = mount;
            resolved.kind = Kind::Device;
            return resolved;
        }
        rest = text.substr(end + 1);
    } else if (twoSeparators) {
        return Failed(ERROR_PATH_NOT_FOUND); // a UNC name: no network here (Wine: 3)
    } else if (text.size() >= 2 && isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':') {
        mount = FindLetter(state, text[0]);
        if (mount == nullptr) return Failed(ERROR_PATH_NOT_FOUND); // Windows: no such drive
        rest = text.substr(2);
    } else {
        // Relative to a current directory, which the stand-in does not have.
        for (char c : text)
            if (!IsSeparator(c, false) && InvalidInName(c, false)) return Failed(ERROR_INVALID_NAME); // Wine
        return Failed(text.find_first_of("\\/") == std::string::npos ? ERROR_FILE_NOT_FOUND
                                                                      : ERROR_PATH_NOT_FOUND);
    }

    // Components; empty ones collapse (Wine does so even after \\?\).
    std::vector<std::string> parts;
    const bool trailing = !rest.empty() && IsSeparator(rest.back(), literal);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = start;
        while (end < rest.size() && !IsSeparator(rest[end], literal)) ++end;
        std::string part = rest.substr(start, end - start);
        if (!part.empty()) {
            if (!literal && part == ".") {
            } else if (!literal && part == "..") {
                if (!parts.empty()) parts.pop_back(); // never above the root
            } else {
                parts.push_back(part);
            }
        }
        start = end + 1;
    }
    if (!literal && !parts.empty()) {
        // Win32 drops trailing dots and spaces of the last component (Wine: "f.txt." opens f.txt).
        std::string &last = parts.back();
        while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.pop_back();
        if (last.empty()) parts.pop_back();
    }

    Resolved resolved;
    resolved.mount = mount;
    resolved.trailing = trailing && !parts.empty();
    resolved.kind = Kind::Directory; // the root, unless a component follows
    std::string host = mount->root;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const std::string &part = parts[i];
        for (char c : part)
            if (InvalidInName(c, literal)) return Failed(ERROR_INVALID_NAME);
        if (literal && (part == "." || part == "..")) return Failed(ERROR_INVALID_NAME); // Wine
        // "name:stream": alternate data streams do not exist here (Wine: 2).
        if (part.find(':') != std::string::npos) return Failed(last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        std::string actual;
        struct stat info;
        if (!FindEntry(host, part, &actual) || stat((host + "/" + actual).c_str(), &info) != 0) {
            if (!last) return Failed(ERROR_PATH_NOT_FOUND);
            host += "/" + part;
            resolved.kind = Kind::Missing;
            break;
        }
        host += "/" + actual;
        const bool directory = S_ISDIR(info.st_mode);
        if (!last && !directory) return Failed(ERROR_PATH_NOT_FOUND); // Wine: "f.txt\x" is 3
        if (last) resolved.kind = directory ? Kind::Directory : Kind::File;
    }
    resolved.host = host;
    return resolved;
}

DWORD Rights(DWORD access) {
    DWORD rights = 0;
    if (access & GENERIC_READ) rights |= kRead;
    if (access & GENERIC_WRITE) rights |= kWrite;
    return rights;
}

// NT's share check, both ways: the new opener's rights against the existing
// handles' share modes, and its share mode against their rights. A handle
// that holds no rights neither blocks nor is blocked (Wine: all 1024 pairs
// of access and share mode agree).
bool ShareConflict(const State &state, const std::string &key, DWORD rights, DWORD share) {
    if (rights == 0) return false;
    for (const auto &entry : state.handles) {
        const Object &held = entry.second;
        if (held.key != key || held.rights == 0) continue;
        if ((rights & kRead) && !(held.share & FILE_SHARE_READ)) return true;
        if ((rights & kWrite) && !(held.share & FILE_SHARE_WRITE)) return true;
        if ((rights & kDelete) && !(held.share & FILE_SHARE_DELETE)) return true;
        if ((held.rights & kRead) && !(share & FILE_SHARE_READ)) return true;
        if ((held.rights & kWrite) && !(share & FILE_SHARE_WRITE)) return true;
    }
    return false;
}

DWORD StoredAttributes(const State &state, const std::string &host) {
    auto found = state.attributes.find(host);
    return found == state.attributes.end() ? 0 : found->second;
}

void StoreAttributes(State &state, const std::string &host, DWORD attributes) {
    attributes &= kKeptAttributes;
    if (attributes == 0) state.attributes.erase(host);
    else state.attributes[host] = attributes;
}

DWORD FromErrno(int error, DWORD otherwise) {
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC: case EDQUOT: case EFBIG: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return otherwise;
    }
}

Object *Lookup(State &state, HANDLE handle) {
    auto found = state.handles.find(reinterpret_cast<uintptr_t>(handle));
    return found == state.handles.end() ? nullptr : &found->second;
}

HANDLE AddHandle(State &state, Object object) {
    const uintptr_t value = state.nextHandle;
    state.nextHandle += 4;
    state.handles.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

bool Denied(const State &state, const char *name) {
    if (name == nullptr) return false;
    for (const std::string &path : state.denied)
        if (EqualNoCase(path, name)) return true;
    return false;
}

std::string Canonical(const std::string &dir) {
    if (char *real = realpath(dir.c_str(), nullptr)) {
        std::string canonical = real;
        free(real);
        return canonical;
    }
    std::string trimmed = dir;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed;
}

// ---------------------------------------------------------------------------
// The calls.

HANDLE CreateFileImpl(LPCSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE); // Wine
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    if (Denied(state, name)) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    const Resolved path = Resolve(state, name);
    if (path.error != 0) return Fail(path.error, INVALID_HANDLE_VALUE);

    const DWORD rights = Rights(access);
    share &= FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE; // other bits are ignored (Wine)

    if (path.kind == Kind::Device) {
        // A device exists already: the disposition changes nothing (Wine).
        const std::string key = VolumeKey(*path.mount);
        if (ShareConflict(state, key, rights, share)) return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
        HANDLE handle = AddHandle(
            state, Object{true, -1, key, path.mount->letter, path.mount->root, rights, share, 0, false});
        SetError(ERROR_SUCCESS);
        return handle;
    }
    // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS, which the stand-in does not offer (Wine: 5, or 80 for CREATE_NEW).
    if (path.kind == Kind::Directory)
        return Fail(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    if (path.trailing) { // "name\" of a file (Wine: 123)
        const bool opening = disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING;
        return Fail(path.kind == Kind::Missing && opening ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME,
                    INVALID_HANDLE_VALUE);
    }

    const DWORD requested = flags & kKeptAttributes;
    const bool existed = path.kind == Kind::File;
    int fd = -1;
    if (existed) {
        if (disposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
        const DWORD attributes = StoredAttributes(state, path.host);
        const bool overwrite = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
        if ((attributes & FILE_ATTRIBUTE_READONLY) && ((rights & kWrite) || overwrite))
            return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        // Windows documents it: CREATE_ALWAYS replaces a hidden or system file
        // only for a caller that names those attributes (Wine lets it through).
        if (disposition == CREATE_ALWAYS &&
            (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) & ~requested) != 0)
            return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        if (ShareConflict(state, path.host, rights, share))
            return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
        // TRUNCATE_EXISTING without GENERIC_WRITE still truncates (Wine).
        fd = open(path.host.c_str(), ((rights & kWrite) || overwrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0) return Fail(FromErrno(errno, ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE);
        if (overwrite && ftruncate(fd, 0) != 0) {
            const int error = errno;
            close(fd);
            return Fail(FromErrno(error, ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE);
        }
        if (overwrite) Note(DiskEvent::Truncate, InodeOf(fd), path.host);
        // A replaced file takes the new attributes; the platform marks it for archiving.
        if (disposition == CREATE_ALWAYS) StoreAttributes(state, path.host, requested | FILE_ATTRIBUTE_ARCHIVE);
    } else {
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
            return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
        // Read and write on the host whatever the access: a new read-only
        // file still writes through the handle that made it (Wine).
        fd = open(path.host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return Fail(FromErrno(errno, ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE);
        Note(DiskEvent::Create, InodeOf(fd, true), path.host);
        // A new file is marked for archiving (Windows and Wine answer 0x20 for a plain new file).
        StoreAttributes(state, path.host, requested | FILE_ATTRIBUTE_ARCHIVE);
    }
    HANDLE handle = AddHandle(state, Object{false, fd, path.host, path.mount->letter, path.mount->root, rights,
                                            share, 0, path.mount->compression, InodeOf(fd)});
    // Opening what already existed with a disposition that could have made it: 183 (Wine, Windows).
    const bool couldCreate = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    SetError(existed && couldCreate ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL DeleteFileImpl(LPCSTR name) {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    const Resolved path = Resolve(state, name);
    if (path.error != 0) return Fail(path.error, FALSE);
    if (path.kind == Kind::Device || path.kind == Kind::Directory) return Fail(ERROR_ACCESS_DENIED, FALSE); // Wine: 5 for a directory
    if (path.kind == Kind::Missing) return Fail(ERROR_FILE_NOT_FOUND, FALSE);
    if (path.trailing) return Fail(ERROR_INVALID_NAME, FALSE);
    if (StoredAttributes(state, path.host) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED, FALSE);
    // DeleteFile opens for delete, sharing everything.
    if (ShareConflict(state, path.host, kDelete, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
        return Fail(ERROR_SHARING_VIOLATION, FALSE);
    if (unlink(path.host.c_str()) != 0) return Fail(FromErrno(errno, ERROR_ACCESS_DENIED), FALSE);
    Note(DiskEvent::Delete, 0, path.host);
    state.attributes.erase(path.host);
    // The name goes at once, as on Windows 10's NTFS (Wine keeps it until the
    // last handle closes); handles still open go on working on the old file
    // and no longer share-check against a new file of the same name.
    const std::string gone = path.host + "\n(deleted " + std::to_string(++state.deletions) + ")";
    for (auto &entry : state.handles)
        if (!entry.second.volume && entry.second.key == path.host) entry.second.key = gone;
    return TRUE; // the last error stays as it was (Wine)
}

DWORD GetFileAttributesImpl(LPCSTR name) {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    const Resolved path = Resolve(state, name);
    if (path.error != 0) return Fail(path.error, INVALID_FILE_ATTRIBUTES);
    switch (path.kind) {
    case Kind::Device: return Fail(ERROR_BAD_DEV_TYPE, INVALID_FILE_ATTRIBUTES); // Wine, for \\.\Q:
    case Kind::Missing: return Fail(ERROR_FILE_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
    case Kind::Directory: return FILE_ATTRIBUTE_DIRECTORY | StoredAttributes(state, path.host);
    case Kind::File: break;
    }
    if (path.trailing) return Fail(ERROR_INVALID_NAME, INVALID_FILE_ATTRIBUTES);
    const DWORD attributes = StoredAttributes(state, path.host);
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

BOOL SetFileAttributesImpl(LPCSTR name, DWORD attributes) {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    const Resolved path = Resolve(state, name);
    if (path.error != 0) return Fail(path.error, FALSE);
    if (path.kind == Kind::Device) return Fail(ERROR_BAD_DEV_TYPE, FALSE);
    if (path.kind == Kind::Missing) return Fail(ERROR_FILE_NOT_FOUND, FALSE);
    if (path.kind == Kind::File && path.trailing) return Fail(ERROR_INVALID_NAME, FALSE);
    // FILE_ATTRIBUTE_NORMAL and bits that cannot be set are dropped (Wine: HIDDEN|NORMAL reads back HIDDEN).
    StoreAttributes(state, path.host, attributes);
    return TRUE;
}

// The file a synchronous read or write goes to, or null with the last error set.
Object *IoFile(State &state, HANDLE file, LPOVERLAPPED overlapped, DWORD right) {
    Object *object = Lookup(state, file);
    if (object == nullptr) return Fail(ERROR_INVALID_HANDLE, static_cast<Object *>(nullptr));
    if (overlapped != nullptr) return Fail(ERROR_INVALID_PARAMETER, static_cast<Object *>(nullptr)); // synchronous only
    if (object->volume) return Fail(ERROR_INVALID_FUNCTION, static_cast<Object *>(nullptr)); // Wine, for a volume handle
    if (!(object->rights & right)) return Fail(ERROR_ACCESS_DENIED, static_cast<Object *>(nullptr));
    return object;
}

BOOL ReadFileImpl(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    if (read != nullptr) *read = 0;
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    Object *object = IoFile(state, file, overlapped, kRead);
    if (object == nullptr) return FALSE;
    if (buffer == nullptr && toRead != 0) return Fail(ERROR_NOACCESS, FALSE); // Wine
    char *bytes = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < toRead) {
        const ssize_t got = pread(object->fd, bytes + done, toRead - done, static_cast<off_t>(object->position + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Fail(FromErrno(errno, ERROR_READ_FAULT), FALSE);
        if (got == 0) break; // end of file: success with fewer bytes
        done += static_cast<size_t>(got);
    }
    object->position += done;
    if (read != nullptr) *read = static_cast<DWORD>(done);
    return TRUE;
}

BOOL WriteFileImpl(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
    if (written != nullptr) *written = 0;
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    Object *object = IoFile(state, file, overlapped, kWrite);
    if (object == nullptr) return FALSE;
    if (buffer == nullptr && toWrite != 0) return Fail(ERROR_INVALID_USER_BUFFER, FALSE); // Wine
    const char *bytes = static_cast<const char *>(buffer);
    size_t done = 0;
    // Past the end the file grows; the gap reads as zeros.
    while (done < toWrite) {
        const ssize_t put =
            pwrite(object->fd, bytes + done, toWrite - done, static_cast<off_t>(object->position + done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            object->position += done;
            if (written != nullptr) *written = static_cast<DWORD>(done);
            return Fail(FromErrno(errno, ERROR_WRITE_FAULT), FALSE);
        }
        done += static_cast<size_t>(put);
    }
    Note(DiskEvent::Write, object->inode, object->key, std::string(), object->position, bytes, done);
    object->position += done;
    if (written != nullptr) *written = static_cast<DWORD>(done);
    return TRUE;
}

bool HostSize(const Object &object, uint64_t *size) {
    struct stat info;
    if (fstat(object.fd, &info) != 0) return false;
    *size = static_cast<uint64_t>(info.st_size);
    return true;
}

DWORD SetFilePointerImpl(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    Object *object = Lookup(state, file);
    if (object == nullptr) return Fail(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
    if (method > FILE_END) return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER); // Wine
    // With a high part the two halves make one 64-bit distance; without, the low half is signed.
    const int64_t move = distanceHigh != nullptr
                             ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                                    static_cast<uint32_t>(distance))
                             : static_cast<int64_t>(distance);
    int64_t base = 0;
    if (method == FILE_CURRENT) base = static_cast<int64_t>(object->position);
    if (method == FILE_END) {
        uint64_t size = 0; // a volume handle: no size known here
        if (!object->volume && !HostSize(*object, &size)) return Fail(ERROR_GEN_FAILURE, INVALID_SET_FILE_POINTER);
        base = static_cast<int64_t>(size);
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, move, &target)) return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER); // Wine: 131
    object->position = static_cast<uint64_t>(target);
    if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<uint32_t>(static_cast<uint64_t>(target) >> 32));
    const DWORD low = static_cast<DWORD>(static_cast<uint64_t>(target));
    // A position whose low half looks like the failure value: the caller
    // tells them apart by a last error of 0 (Wine sets it).
    if (low == INVALID_SET_FILE_POINTER) SetError(ERROR_SUCCESS);
    return low;
}

DWORD GetFileSizeImpl(HANDLE file, LPDWORD sizeHigh) {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    Object *object = Lookup(state, file);
    if (object == nullptr) return Fail(ERROR_INVALID_HANDLE, INVALID_FILE_SIZE);
    if (object->volume) return Fail(ERROR_INVALID_FUNCTION, INVALID_FILE_SIZE); // Wine
    uint64_t size = 0;
    if (!HostSize(*object, &size)) return Fail(ERROR_GEN_FAILURE, INVALID_FILE_SIZE);
    if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size >> 32);
    const DWORD low = static_cast<DWORD>(size);
    if (low == INVALID_FILE_SIZE) SetError(ERROR_SUCCESS); // as SetFilePointer
    return low;
}

// The 64-bit forms: one move or size in a LARGE_INTEGER, the same answers.
BOOL SetFilePointerExImpl(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER position, DWORD method) {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    Object *object = Lookup(state, file);
    if (object == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (method > FILE_END) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    int64_t base = 0;
    if (method == FILE_CURRENT) base = static_cast<int64_t>(object->position);
    if (method == FILE_END) {
        uint64_t size = 0;
        if (!object->volume && !HostSize(*object, &size)) return Fail(ERROR_GEN_FAILURE, FALSE);
        base = static_cast<int64_t>(size);
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, distance.QuadPart, &target)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK, FALSE);
    object->position = static_cast<uint64_t>(target);
    if (position != nullptr) position->QuadPart = target;
    return TRUE;
}

BOOL GetFileSizeExImpl(HANDLE file, PLARGE_INTEGER size) {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    Object *object = Lookup(state, file);
    if (object == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (object->volume) return Fail(ERROR_INVALID_FUNCTION, FALSE);
    if (size == nullptr) return Fail(ERROR_NOACCESS, FALSE);
    uint64_t bytes = 0;
    if (!HostSize(*object, &bytes)) return Fail(ERROR_GEN_FAILURE, FALSE);
    size->QuadPart = static_cast<LONGLONG>(bytes);
    return TRUE;
}

// Windows: the handle needs write access. A volume handle flushes the
// volume, which here means nothing more.
BOOL FlushFileBuffersImpl(HANDLE file) {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    Object *object = Lookup(state, file);
    if (object == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!(object->rights & kWrite)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (object->volume) return TRUE;
    if (fsync(object->fd) != 0) return Fail(FromErrno(errno, ERROR_WRITE_FAULT), FALSE);
    Note(DiskEvent::Flush, object->inode, object->key);
    return TRUE;
}

bool HeldWithoutDeleteSharing(const State &state, const std::string &key) {
    for (const auto &entry : state.handles)
        if (entry.second.key == key && !(entry.second.share & FILE_SHARE_DELETE)) return true;
    return false;
}

// Files only, within one volume (no MOVEFILE_COPY_ALLOWED here).
BOOL MoveFileExImpl(LPCSTR existing, LPCSTR replacement, DWORD flags) {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    const Resolved from = Resolve(state, existing);
    if (from.error != 0) return Fail(from.error, FALSE);
    if (from.kind == Kind::Missing) return Fail(ERROR_FILE_NOT_FOUND, FALSE);
    if (from.kind != Kind::File || from.trailing) return Fail(ERROR_ACCESS_DENIED, FALSE);
    const Resolved to = Resolve(state, replacement);
    if (to.error != 0) return Fail(to.error, FALSE);
    if (to.kind == Kind::Device || to.kind == Kind::Directory) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (to.mount != from.mount) return Fail(ERROR_NOT_SAME_DEVICE, FALSE); // Windows: 17
    if (HeldWithoutDeleteSharing(state, from.host)) return Fail(ERROR_SHARING_VIOLATION, FALSE);
    const bool same = from.host == to.host;
    if (to.kind == Kind::File && !same) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS, FALSE); // Windows: 183
        if (StoredAttributes(state, to.host) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED, FALSE);
        if (HeldWithoutDeleteSharing(state, to.host)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    }
    if (rename(from.host.c_str(), to.host.c_str()) != 0) return Fail(FromErrno(errno, ERROR_ACCESS_DENIED), FALSE);
    Note(DiskEvent::Move, 0, from.host, to.host);
    if (!same) {
        // The replaced file's handles keep the old file; the moved file's follow it.
        const std::string gone = to.host + "\n(replaced " + std::to_string(++state.deletions) + ")";
        for (auto &entry : state.handles) {
            if (entry.second.volume) continue;
            if (entry.second.key == to.host) entry.second.key = gone;
            else if (entry.second.key == from.host) entry.second.key = to.host;
        }
        const DWORD attributes = StoredAttributes(state, from.host);
        state.attributes.erase(from.host);
        StoreAttributes(state, to.host, attributes);
    }
    if (flags & MOVEFILE_WRITE_THROUGH) {
        // On the disk before the call returns: the folders of both names.
        for (const std::string &folder : {FolderOf(to.host), FolderOf(from.host)}) {
            const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) return Fail(FromErrno(errno, ERROR_WRITE_FAULT), FALSE);
            const int synced = fsync(dir);
            const int error = errno;
            close(dir);
            if (synced != 0) return Fail(FromErrno(error, ERROR_WRITE_FAULT), FALSE);
            Note(DiskEvent::FolderFlush, 0, folder);
            if (FolderOf(to.host) == FolderOf(from.host)) break;
        }
    }
    return TRUE;
}

BOOL CloseHandleImpl(HANDLE handle) {
    // INVALID_HANDLE_VALUE is also the current process's pseudo handle:
    // closing it succeeds and does nothing (Wine).
    if (handle == INVALID_HANDLE_VALUE) return TRUE;
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    auto found = state.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (found == state.handles.end()) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (found->second.fd >= 0) close(found->second.fd);
    state.handles.erase(found);
    return TRUE;
}

BOOL DeviceIoControlImpl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                         LPDWORD returned, LPOVERLAPPED overlapped) {
    // Windows: "If lpOverlapped is NULL, lpBytesReturned cannot be NULL."
    if (returned == nullptr && overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    State &state = TheState();
    std::unique_lock<std::mutex> hold(state.lock);
    Object *object = Lookup(state, device);
    if (object == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (overlapped != nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE); // synchronous I/O only
    // The I/O manager checks the handle against the access the code asks for
    // (bits 14-15: read, write). Wine: FSCTL_SET_COMPRESSION on a handle
    // opened for reading only is 5.
    const DWORD needs = (code >> 14) & 3;
    if (((needs & 1) && !(object->rights & kRead)) || ((needs & 2) && !(object->rights & kWrite)))
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    const Mount *mount = VolumeOf(state, *object);

    if (code == FSCTL_SET_COMPRESSION) {
        // The file system's own code. Wine: 50 where it does not compress, and the file stays usable.
        const bool compresses = object->volume ? mount != nullptr && mount->compression : object->compression;
        if (!compresses) return Fail(ERROR_NOT_SUPPORTED, FALSE);
        if (object->volume) return Fail(ERROR_INVALID_PARAMETER, FALSE); // compression is per file
        USHORT format = 0;
        if (in == nullptr || inSize < sizeof format) return Fail(ERROR_INVALID_PARAMETER, FALSE);
        memcpy(&format, in, sizeof format);
        if (format > COMPRESSION_FORMAT_LZNT1) return Fail(ERROR_INVALID_PARAMETER, FALSE);
        *returned = 0;
        return TRUE;
    }
    // No device behind a file handle: nobody takes the code (Windows: 1).
    if (!object->volume) return Fail(ERROR_INVALID_FUNCTION, FALSE);
    DeviceControlTarget *target = mount != nullptr ? mount->device : nullptr;
    if (target == nullptr) return Fail(ERROR_INVALID_FUNCTION, FALSE);
    hold.unlock(); // the target may call the stand-in itself

    // The caller's count goes in: a failed call may leave it as it was, as Wine's does.
    DWORD got = *returned, error = ERROR_SUCCESS;
    const BOOL ok = target->Control(code, in, inSize, out, outSize, &got, &error);
    *returned = got;
    if (!ok) return Fail(error, FALSE);
    return TRUE;
}

BOOL GetDiskFreeSpaceImpl(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                          LPDWORD totalClusters) {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    // Null means the current drive, and the stand-in has no current directory.
    if (root == nullptr) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    // The root opens as a directory (Wine): any directory of the volume
    // answers, and so does the device name \\.\X:; a file is 267, a missing
    // directory 2, an unknown volume 3, a malformed relative name 123.
    const Resolved path = Resolve(state, root);
    if (path.error != 0) return Fail(path.error, FALSE);
    if (path.kind == Kind::File) return Fail(ERROR_DIRECTORY, FALSE);
    if (path.kind == Kind::Missing) return Fail(ERROR_FILE_NOT_FOUND, FALSE);

    const DWORD sectorBytes = path.mount->bytesPerSector;
    const uint64_t clusterBytes = uint64_t{kSectorsPerCluster} * (sectorBytes != 0 ? sectorBytes : 512);
    uint64_t total = 0x1000000, available = 0x800000; // 64 GiB with 0.5 KiB sectors, half free
    struct statvfs host;
    if (statvfs(path.mount->root.c_str(), &host) == 0 && host.f_frsize != 0) {
        total = static_cast<uint64_t>(host.f_blocks) * host.f_frsize / clusterBytes;
        available = static_cast<uint64_t>(host.f_bavail) * host.f_frsize / clusterBytes;
    }
    if (sectorsPerCluster != nullptr) *sectorsPerCluster = kSectorsPerCluster;
    if (bytesPerSector != nullptr) *bytesPerSector = sectorBytes;
    if (freeClusters != nullptr) *freeClusters = static_cast<DWORD>(available > 0xFFFFFFFFu ? 0xFFFFFFFFu : available);
    if (totalClusters != nullptr) *totalClusters = static_cast<DWORD>(total > 0xFFFFFFFFu ? 0xFFFFFFFFu : total);
    return TRUE;
}

} // namespace

// ---------------------------------------------------------------------------
// Test controls of the file side.

void MountVolume(const VolumeConfig &config) {
    if (!isalpha(static_cast<unsigned char>(config.letter)))
        throw std::invalid_argument(std::string("kvw::MountVolume: not a drive letter: ") + config.letter);
    if (config.rootDir.empty()) throw std::invalid_argument("kvw::MountVolume: no root directory");
    Mount mount{static_cast<char>(toupper(static_cast<unsigned char>(config.letter))),
                config.guid.empty() ? std::string() : "Volume" + config.guid,
                Canonical(config.rootDir),
                config.bytesPerSector,
                config.supportsCompression,
                config.device};
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    std::vector<Mount> kept;
    for (Mount &old : state.mounts) {
        if (old.letter == mount.letter) continue; // the same letter again: replaced
        if (!mount.volumeName.empty() && EqualNoCase(old.volumeName, mount.volumeName))
            old.volumeName.clear(); // one volume name names one volume: the newest
        kept.push_back(old);
    }
    kept.push_back(mount);
    state.mounts = std::move(kept);
}

void UnmountAll() {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    state.mounts.clear();
}

void DenyAccess(const std::string &path) {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    state.denied.push_back(path);
}

size_t OpenHandleCount() {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.handles.size();
}

namespace detail {

void ResetFiles() {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    state.mounts.clear();
    state.denied.clear();
    TheDiskRecord() = DiskRecord();
}

} // namespace detail

void RecordDisk(bool on) {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    TheDiskRecord().events.clear();
    TheDiskRecord().on = on;
}

std::vector<DiskEvent> DiskEvents() {
    State &state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    return TheDiskRecord().events;
}
} // namespace kvw

// ---------------------------------------------------------------------------
// The exported functions: each one call through the dispatch.

using kvw::detail::Call;
using kvw::detail::Dispatch;

namespace {

// What the recording keeps of a pointer argument: whether it is null.
uint64_t Given(const void *pointer) { return pointer != nullptr ? 1 : 0; }

void Record(const char *function, LPCSTR name, std::vector<uint64_t> args, std::vector<uint8_t> input = {}) {
    kvw::detail::Record({function, name != nullptr ? name : "", std::move(args), std::move(input)});
}

} // namespace

KV_PLATFORM_API HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    if (kvw::detail::Recording())
        Record("CreateFileA", name, {access, share, Given(security), disposition, flagsAndAttributes, Given(templateFile)});
    return Dispatch(Call::CreateFileA, INVALID_HANDLE_VALUE,
                    [&] { return kvw::CreateFileImpl(name, access, share, disposition, flagsAndAttributes); });
}

KV_PLATFORM_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    if (kvw::detail::Recording()) Record("ReadFile", nullptr, {toRead, Given(read), Given(overlapped)});
    return Dispatch(Call::ReadFile, FALSE, [&] { return kvw::ReadFileImpl(file, buffer, toRead, read, overlapped); });
}

KV_PLATFORM_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                               LPOVERLAPPED overlapped) {
    if (kvw::detail::Recording()) Record("WriteFile", nullptr, {toWrite, Given(written), Given(overlapped)});
    return Dispatch(Call::WriteFile, FALSE,
                    [&] { return kvw::WriteFileImpl(file, buffer, toWrite, written, overlapped); });
}

KV_PLATFORM_API DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    if (kvw::detail::Recording()) {
        const uint64_t high = distanceHigh != nullptr ? static_cast<uint32_t>(*distanceHigh) : 0;
        Record("SetFilePointer", nullptr, {static_cast<uint32_t>(distance), Given(distanceHigh), high, method});
    }
    return Dispatch(Call::SetFilePointer, INVALID_SET_FILE_POINTER,
                    [&] { return kvw::SetFilePointerImpl(file, distance, distanceHigh, method); });
}

KV_PLATFORM_API DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    return Dispatch(Call::GetFileSize, INVALID_FILE_SIZE, [&] { return kvw::GetFileSizeImpl(file, sizeHigh); });
}

KV_PLATFORM_API BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER position, DWORD method) {
    return Dispatch(Call::SetFilePointerEx, FALSE,
                    [&] { return kvw::SetFilePointerExImpl(file, distance, position, method); });
}

KV_PLATFORM_API BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    return Dispatch(Call::GetFileSizeEx, FALSE, [&] { return kvw::GetFileSizeExImpl(file, size); });
}

KV_PLATFORM_API BOOL FlushFileBuffers(HANDLE file) {
    return Dispatch(Call::FlushFileBuffers, FALSE, [&] { return kvw::FlushFileBuffersImpl(file); });
}

KV_PLATFORM_API BOOL MoveFileExA(LPCSTR existing, LPCSTR replacement, DWORD flags) {
    if (kvw::detail::Recording()) Record("MoveFileExA", existing, {flags});
    return Dispatch(Call::MoveFileExA, FALSE, [&] { return kvw::MoveFileExImpl(existing, replacement, flags); });
}

KV_PLATFORM_API BOOL DeleteFileA(LPCSTR name) {
    if (kvw::detail::Recording()) Record("DeleteFileA", name, {});
    return Dispatch(Call::DeleteFileA, FALSE, [&] { return kvw::DeleteFileImpl(name); });
}

KV_PLATFORM_API BOOL CloseHandle(HANDLE object) {
    return Dispatch(Call::CloseHandle, FALSE, [&] { return kvw::CloseHandleImpl(object); });
}

KV_PLATFORM_API DWORD GetFileAttributesA(LPCSTR name) {
    return Dispatch(Call::GetFileAttributesA, INVALID_FILE_ATTRIBUTES, [&] { return kvw::GetFileAttributesImpl(name); });
}

KV_PLATFORM_API BOOL SetFileAttributesA(LPCSTR name, DWORD attributes) {
    return Dispatch(Call::SetFileAttributesA, FALSE, [&] { return kvw::SetFileAttributesImpl(name, attributes); });
}

KV_PLATFORM_API BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                     LPDWORD returned, LPOVERLAPPED overlapped) {
    if (kvw::detail::Recording()) {
        // The output buffer: 0 none, 1 the input buffer itself, 2 another one.
        const uint64_t output = out == nullptr ? 0 : out == in ? 1 : 2;
        const uint8_t *bytes = static_cast<const uint8_t *>(in);
        Record("DeviceIoControl", nullptr,
               {code, inSize, output, outSize, Given(returned), Given(overlapped), reinterpret_cast<uintptr_t>(device)},
               bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + inSize) : std::vector<uint8_t>());
    }
    return Dispatch(Call::DeviceIoControl, FALSE, [&] {
        return kvw::DeviceIoControlImpl(device, code, in, inSize, out, outSize, returned, overlapped);
    });
}

KV_PLATFORM_API BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                                       LPDWORD freeClusters, LPDWORD totalClusters) {
    if (kvw::detail::Recording())
        Record("GetDiskFreeSpaceA", root,
               {Given(sectorsPerCluster), Given(bytesPerSector), Given(freeClusters), Given(totalClusters)});
    return Dispatch(Call::GetDiskFreeSpaceA, FALSE, [&] {
        return kvw::GetDiskFreeSpaceImpl(root, sectorsPerCluster, bytesPerSector, freeClusters, totalClusters);
    });
}

/*
 * Keeps one process-wide list of file events that call sites add to while g_on is set. Start
 * empties it and switches it on; Stop switches it off and hands the events over. The public
 * functions take the record's lock, bring paths to one spelling, and tie names to file numbers so
 * that events follow a file through renames and links. The helpers that take a Record expect that
 * lock to be held already.
 */
#include "hostio/file_record.h"

#include <map>
#include <mutex>

namespace kvtool {
namespace filerecord {

std::atomic<bool> g_on{false};

namespace {

struct Record {
    std::mutex lock; // the copy's writer thread notes its writes too
    std::vector<Event> events;
    std::map<std::string, uint64_t> names; // what each path names now
    // Not reset by Start, so a number left over from an earlier recording cannot mean a file of
    // the next one.
    uint64_t next = 1;
    uint64_t (*mark)() = nullptr;
};

Record &TheRecord() {
    static Record record;
    return record;
}

std::string Normal(std::string path) {
#ifdef _WIN32
    for (char &c : path)
        if (c == '\\') c = '/';
#endif
    return path;
}

Event Make(Event::Kind kind) {
    Event e;
    e.kind = kind;
    return e;
}

// The mark function runs under the lock, which is not recursive, so it must not call back into the
// record.
void Note(Record &r, Event e) {
    if (r.mark != nullptr) e.mark = r.mark();
    r.events.push_back(std::move(e));
}

// Expects a path already passed through Normal. An unknown path gets a number and a kOpen event at
// once, so that event precedes the one the caller is building.
uint64_t FileOf(Record &r, const std::string &path) {
    auto at = r.names.find(path);
    if (at != r.names.end()) return at->second;
    Event e = Make(Event::kOpen);
    e.file = r.next++;
    e.path = path;
    r.names[path] = e.file;
    Note(r, e);
    return e.file;
}

} // namespace

void Start(uint64_t (*mark)()) {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> hold(r.lock);
    // Also drops an event from a thread that saw On() just before the last Stop and got the lock
    // after it.
    r.events.clear();
    r.names.clear();
    r.mark = mark;
    g_on.store(true);
}

std::vector<Event> Stop() {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> hold(r.lock);
    g_on.store(false);
    r.names.clear();
    r.mark = nullptr;
    return std::move(r.events);
}

uint64_t Created(const std::string &given) {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> hold(r.lock);
    Event e = Make(Event::kCreate);
    e.path = Normal(given);
    e.file = r.next++;
    r.names[e.path] = e.file;
    Note(r, e);
    return e.file;
}

uint64_t Opened(const std::string &given) {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> hold(r.lock);
    return FileOf(r, Normal(given));
}

void Wrote(uint64_t file, uint64_t offset, const void *data, size_t bytes) {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> hold(r.lock);
    Event e = Make(Event::kWrite);
    e.file = file;
    e.offset = offset;
    // Copied, because the caller may reuse its buffer as soon as the write is done.
    e.bytes.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + bytes);
    Note(r, std::move(e));
}

void SizeSet(uint64_t file, uint64_t bytes) {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> hold(r.lock);
    Event e = Make(Event::kSetSize);
    e.file = file;
    // The new size travels in offset; kSetSize has no field of its own.
    e.offset = bytes;
    Note(r, e);
}

void Flushed(uint64_t file) {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> hold(r.lock);
    Event e = Make(Event::kFlush);
    e.file = file;
    Note(r, e);
}

void Renamed(const std::string &from, const std::string &to, bool durable) {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> hold(r.lock);
    Event e = Make(Event::kRename);
    e.path = Normal(from);
    e.to = Normal(to);
    e.file = FileOf(r, e.path);
    e.durable = durable;
    // Erased before the new name is set, so a rename onto itself keeps its entry. With a=1 and
    // b=2, renaming a to b leaves b=1, and file 2 has lost that name.
    r.names.erase(e.path);
    r.names[e.to] = e.file;
    Note(r, e);
}

void Linked(const std::string &from, const std::string &to) {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> hold(r.lock);
    Event e = Make(Event::kLink);
    e.path = Normal(from);
    e.to = Normal(to);
    e.file = FileOf(r, e.path);
    r.names[e.to] = e.file;
    Note(r, e);
}

void Removed(const std::string &given) {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> hold(r.lock);
    Event e = Make(Event::kRemove);
    e.path = Normal(given);
    e.file = FileOf(r, e.path);
    // Only the name goes. Writes through a handle still open carry the file's number and can still
    // be noted.
    r.names.erase(e.path);
    Note(r, e);
}

void MadeFolder(const std::string &dir) {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> hold(r.lock);
    Event e = Make(Event::kMakeFolder);
    e.path = Normal(dir);
    Note(r, e);
}

void FolderFlushed(const std::string &dir) {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> hold(r.lock);
    Event e = Make(Event::kFolderFlush);
    e.path = Normal(dir);
    Note(r, e);
}

} // namespace filerecord
} // namespace kvtool

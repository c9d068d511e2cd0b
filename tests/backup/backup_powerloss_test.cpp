// Power cuts of the backup host, in the manner of SQLite's crash tests. A
// full backup and then an increment run in this process with the file call
// record on (hostio/file_record.h; the change journal's calls through its own
// call table). Then, for every prefix of the recorded calls, the repository
// folder a power cut at that point can leave is laid down over the folder as
// it was before the backup:
//  - a write or a size change is on the storage once a flush of its file
//    follows; before that each 512-byte sector of it is lost or kept;
//  - a new name (create, rename, link, remove, new folder) is on the storage
//    once the folder holding it is flushed after it (a new folder's entry is
//    its parent's: nothing flushed inside it keeps it), or
//    (MOVEFILE_WRITE_THROUGH: the journal's renames, and the renames of the
//    Windows build) once the rename returned; before that each is lost or
//    kept;
//  - the machine is not cut: its driver keeps the state it had at that point
//    (either side of a driver call that fell between two file calls).
// On each such folder the next backup runs to its end and every backup in
// the repository is restored: a backup reported before the cut must restore
// to the image it was taken of, any restore that succeeds must give its
// image byte for byte, and the newest must restore. A power cut alone never
// leaves a repository the tool refuses. A restore over an older image is cut
// the same way: the target must be the old image or the whole new one. And a
// forget: every backup still claimed after the cut restores to its image,
// the kept ones are all there, and the next backup (or forget) finishes or
// undoes it and is an increment. All subsets of what was in flight are tried up to 6 choices; beyond,
// a fixed sample. The test prints its counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "backup/backup.h"
#include "backup/forget.h"
#include "backup/repository.h"
#include "backup/restore.h"
#include "hostio/file_io.h"
#include "hostio/file_record.h"
#include "hostio/host.h"
#include "hostkit/journal_calls.h"
#include "machine/machine.h"
#include "tools/commands.h"
#include "tests/backup/machine_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace rec = kvtool::filerecord;
using Bytes = std::vector<uint8_t>;
using Event = rec::Event;

std::string ReadWhole(const std::string &path) {
    // In one read: a character at a time, under the sanitizers, cost more
    // than the rest of a crash state.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::string();
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    return in ? bytes : std::string();
}

void WriteWhole(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---- the journal's calls, into the same record ------------------------------

kvhk_file_calls g_real;
std::map<HANDLE, uint64_t> g_handles; // the journal's open files, by number in the record
std::string g_repo;                   // natively the journal reaches it as drive R:

std::string HostPath(LPCSTR name) {
    std::string path = name;
#ifndef _WIN32
    if (path.size() >= 3 && (path[0] == 'R' || path[0] == 'r') && path[1] == ':') {
        std::string rest = path.substr(3);
        std::replace(rest.begin(), rest.end(), '\\', '/');
        return kvtool::files::Join(g_repo, rest);
    }
#endif
    return path;
}

HANDLE WINAPI RecordedCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE from) {
    const std::string path = HostPath(name);
    const bool existed = kvtool::files::Exists(path);
    const HANDLE h = g_real.CreateFileA(name, access, share, security, disposition, flags, from);
    if (h == INVALID_HANDLE_VALUE || !rec::On() || !(access & GENERIC_WRITE)) return h;
    if (!existed) {
        g_handles[h] = rec::Created(path);
    } else {
        g_handles[h] = rec::Opened(path);
        if (disposition == CREATE_ALWAYS) rec::SizeSet(g_handles[h], 0);
    }
    return h;
}

BOOL WINAPI RecordedWriteFile(HANDLE h, LPCVOID data, DWORD bytes, LPDWORD done, LPOVERLAPPED at) {
    LARGE_INTEGER zero, position;
    zero.QuadPart = 0;
    position.QuadPart = 0;
    const auto file = g_handles.find(h);
    const bool noted = file != g_handles.end() && rec::On() && at == nullptr &&
                       g_real.SetFilePointerEx(h, zero, &position, 1 /* FILE_CURRENT */);
    const BOOL ok = g_real.WriteFile(h, data, bytes, done, at);
    if (ok && noted) rec::Wrote(file->second, static_cast<uint64_t>(position.QuadPart), data, *done);
    return ok;
}

BOOL WINAPI RecordedFlushFileBuffers(HANDLE h) {
    const BOOL ok = g_real.FlushFileBuffers(h);
    const auto file = g_handles.find(h);
    if (ok && file != g_handles.end() && rec::On()) rec::Flushed(file->second);
    return ok;
}

BOOL WINAPI RecordedMoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
    const BOOL ok = g_real.MoveFileExA(from, to, flags);
    if (ok && rec::On()) rec::Renamed(HostPath(from), HostPath(to), (flags & MOVEFILE_WRITE_THROUGH) != 0);
    return ok;
}

BOOL WINAPI RecordedCloseHandle(HANDLE h) {
    g_handles.erase(h);
    return g_real.CloseHandle(h);
}

void RecordJournalCalls() {
    kvhk_journal_platform_calls(&g_real);
    kvhk_file_calls calls = g_real;
    calls.CreateFileA = RecordedCreateFileA;
    calls.WriteFile = RecordedWriteFile;
    calls.FlushFileBuffers = RecordedFlushFileBuffers;
    calls.MoveFileExA = RecordedMoveFileExA;
    calls.CloseHandle = RecordedCloseHandle;
    kvhk_journal_use_calls(&calls);
}

// ---- the driver's state at each recorded call --------------------------------

std::string g_statePath;
std::vector<std::string> g_driverStates; // distinct, in the order seen

uint64_t DriverMark() {
    std::string now = ReadWhole(g_statePath);
    if (g_driverStates.empty() || g_driverStates.back() != now) g_driverStates.push_back(std::move(now));
    return g_driverStates.size() - 1;
}

// ---- what a power cut leaves ----------------------------------------------------

// A folder's files as a power cut left them.
struct Disk {
    std::map<std::string, uint64_t> names; // path -> file
    std::set<std::string> folders;
    std::map<uint64_t, Bytes> data;
};

struct Piece { // one sector's part of a write, or a size change
    uint64_t file;
    bool size;
    uint64_t offset;
    Bytes bytes;
};

void Apply(Disk &disk, const Piece &p) {
    Bytes &d = disk.data[p.file];
    if (p.size) {
        d.resize(p.offset, 0);
        return;
    }
    if (d.size() < p.offset + p.bytes.size()) d.resize(p.offset + p.bytes.size(), 0);
    std::copy(p.bytes.begin(), p.bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(p.offset));
}

struct NameChange {
    Event::Kind kind;
    uint64_t file;
    std::string path, to;
    std::string Folder() const {
        return kvtool::files::Parent(kind == Event::kRename || kind == Event::kLink ? to : path);
    }
};

void Apply(Disk &disk, const NameChange &c) {
    switch (c.kind) {
    case Event::kCreate: disk.names[c.path] = c.file; break;
    case Event::kRename: {
        auto at = disk.names.find(c.path);
        if (at != disk.names.end() && at->second == c.file) disk.names.erase(at);
        disk.names[c.to] = c.file;
        break;
    }
    case Event::kLink: disk.names[c.to] = c.file; break;
    case Event::kRemove: {
        auto at = disk.names.find(c.path);
        if (at != disk.names.end() && at->second == c.file) disk.names.erase(at);
        break;
    }
    case Event::kMakeFolder: disk.folders.insert(c.path); break;
    default: break;
    }
}

struct InFlight {
    Disk durable;
    std::vector<Piece> pieces;
    std::vector<NameChange> names;
};

// The storage after events [0, k) on `before`: what is durable, and what is
// still in flight, in order.
InFlight Replay(const Disk &before, const std::vector<Event> &events, size_t k) {
    InFlight s;
    s.durable = before;
    std::map<std::string, uint64_t> live = before.names; // every name as the run saw it
    std::map<uint64_t, uint64_t> alias;                  // the record's file numbers -> ours
    std::map<uint64_t, std::vector<Piece>> unflushed;
    uint64_t fresh = 1ull << 40;
    auto file = [&](uint64_t recorded) {
        auto at = alias.find(recorded);
        return at != alias.end() ? at->second : recorded;
    };
    // The name changes of `folder` made so far reach the storage; only
    // those. A new folder's own entry is a name change of its parent: it
    // stays in flight until the parent is flushed, whatever is flushed in it.
    auto settle = [&](const std::string &folder) {
        std::vector<NameChange> left;
        for (const NameChange &c : s.names) {
            if (c.Folder() == folder) Apply(s.durable, c);
            else left.push_back(c);
        }
        s.names.swap(left);
    };
    for (size_t i = 0; i < k; ++i) {
        const Event &e = events[i];
        switch (e.kind) {
        case Event::kOpen: {
            auto at = live.find(e.path);
            alias[e.file] = at != live.end() ? at->second : fresh++;
            break;
        }
        case Event::kCreate:
            alias[e.file] = e.file;
            s.durable.data[e.file].clear();
            live[e.path] = e.file;
            s.names.push_back({e.kind, e.file, e.path, ""});
            break;
        case Event::kWrite:
            for (uint64_t at = e.offset; at < e.offset + e.bytes.size();) {
                const uint64_t end = std::min<uint64_t>((at / 512 + 1) * 512, e.offset + e.bytes.size());
                unflushed[file(e.file)].push_back(
                    {file(e.file), false, at,
                     Bytes(e.bytes.begin() + static_cast<std::ptrdiff_t>(at - e.offset),
                           e.bytes.begin() + static_cast<std::ptrdiff_t>(end - e.offset))});
                at = end;
            }
            break;
        case Event::kSetSize: unflushed[file(e.file)].push_back({file(e.file), true, e.offset, {}}); break;
        case Event::kFlush:
            for (const Piece &p : unflushed[file(e.file)]) Apply(s.durable, p);
            unflushed.erase(file(e.file));
            break;
        case Event::kRename:
        case Event::kLink:
        case Event::kRemove:
        case Event::kMakeFolder: {
            const NameChange c{e.kind, file(e.file), e.path, e.to};
            if (e.kind == Event::kRename) live.erase(e.path), live[e.to] = c.file;
            if (e.kind == Event::kLink) live[e.to] = c.file;
            if (e.kind == Event::kRemove) live.erase(e.path);
            s.names.push_back(c);
            if (e.durable) settle(c.Folder());
            break;
        }
        case Event::kFolderFlush: settle(e.path); break;
        }
    }
    for (auto &entry : unflushed)
        for (Piece &p : entry.second) s.pieces.push_back(std::move(p));
    return s;
}

// The ways to keep `n` choices: every one up to 6, else a fixed sample.
std::vector<std::vector<bool>> Subsets(size_t n, uint64_t seed) {
    std::vector<std::vector<bool>> out;
    if (n <= 6) {
        for (uint64_t mask = 0; mask < (uint64_t{1} << n); ++mask) {
            std::vector<bool> keep(n);
            for (size_t i = 0; i < n; ++i) keep[i] = (mask >> i) & 1;
            out.push_back(keep);
        }
        return out;
    }
    for (size_t lead : {size_t{0}, n / 4, n / 2, n - 1, n}) {
        std::vector<bool> keep(n, false);
        for (size_t i = 0; i < lead; ++i) keep[i] = true;
        out.push_back(keep);
    }
    std::mt19937_64 random(seed);
    for (int r = 0; r < 8; ++r) {
        std::vector<bool> keep(n);
        for (size_t i = 0; i < n; ++i) keep[i] = random() & 1;
        out.push_back(keep);
    }
    return out;
}

class PowerLoss : public kvtest::MachineFixture {
protected:
    void SetUp() override {
        Make("KV_POWERLOSS_DIR", "kv-powerloss", 4ull << 20);
        if (HasFatalFailure()) return;
        g_repo = repo;
        g_statePath = paths.state;
        RecordJournalCalls();
    }
    void TearDown() override {
        kvhk_journal_use_calls(nullptr);
        MachineFixture::TearDown();
    }
    // `count` writes of 4-12 KiB, pseudo-random bytes.
    void Write(int count) {
        std::unique_ptr<kvtool::Machine> m = kvtool::Machine::Open(machineDir, true, &error);
        ASSERT_TRUE(m) << error;
        for (int i = 0; i < count; ++i) {
            std::string bytes(4096 * (1 + random() % 3), '\0');
            for (char &c : bytes) c = static_cast<char>(random());
            const uint64_t at = 4096 * (random() % ((volume - bytes.size()) / 4096));
            ASSERT_TRUE(m->Write(at, bytes.data(), bytes.size(), &error)) << error;
        }
    }

    Disk Folder(const std::string &folder) const {
        Disk disk;
        if (!fs::is_directory(folder)) return disk;
        disk.folders.insert(folder);
        uint64_t next = 1ull << 48;
        for (const std::string &name : kvtool::files::List(folder)) {
            const std::string path = kvtool::files::Join(folder, name);
            const std::string bytes = ReadWhole(path);
            disk.names[path] = next;
            disk.data[next++] = Bytes(bytes.begin(), bytes.end());
        }
        return disk;
    }
    // The repository folder as `disk` has it: a key that tells states apart.
    std::string Lay(const Disk &disk, bool write) const {
        std::string key;
        if (write) fs::remove_all(repo, ec);
        if (!disk.folders.count(repo)) return "no folder";
        if (write) fs::create_directories(repo, ec);
        for (const auto &name : disk.names) {
            if (kvtool::files::Parent(name.first) != repo) continue;
            const auto at = disk.data.find(name.second);
            const std::string bytes = at == disk.data.end() ? std::string()
                                                            : std::string(at->second.begin(), at->second.end());
            key += name.first + '\0' + std::to_string(bytes.size()) + '\0' + bytes + '\0';
            if (write) WriteWhole(name.first, bytes);
        }
        return key;
    }

    // Records one backup from the repository as it is, then checks every
    // power cut of it. `images[b]` is the image backup b was taken of.
    void CutEverywhere(const char *name, bool full, uint64_t seed) {
        const Disk before = Folder(repo);
        const std::string driverBefore = ReadWhole(paths.state);
        g_driverStates.assign(1, driverBefore);
        rec::Start(DriverMark);
        kvtool::BackupResult made;
        std::string report;
        const int status = Backup(&made, &report);
        const std::vector<Event> events = rec::Stop();
        ASSERT_EQ(status, 0) << report;
        ASSERT_EQ(made.full, full) << report;
        const uint32_t number = made.number;
        const std::string driverAfter = ReadWhole(paths.state);
        const Disk after = Folder(repo);
        images[number] = ReadWhole(paths.image);

        size_t prefixes = 0, sampled = 0;
        const size_t states = EachCut(before, events, driverBefore, driverAfter, seed, &prefixes, &sampled,
                                      [&](size_t k) { Check(k, events.size(), number); });
        std::printf("power cuts of %s (backup %u): %zu calls recorded, %zu prefixes (%zu sampled beyond 6 choices), "
                    "%zu distinct crash states; so far %d full copies after them, %d refusals, %d reported backups "
                    "lost, %d wrong images\n",
                    name, number, events.size(), prefixes, sampled, states, fullAfter, refusals, lost, wrong);
        EXPECT_GT(states, events.size() / 2) << "crash states were tried";
        // The repository and the driver as the recorded run left them, for
        // what follows.
        Lay(after, true);
        WriteWhole(paths.state, driverAfter);
    }

    // Lays each state a power cut during the recorded `events` can leave,
    // from the repository `before`, with the driver's state either side of
    // the cut, and runs `check(k)` on it (k: the calls made). The distinct
    // states tried.
    size_t EachCut(const Disk &before, const std::vector<Event> &events, const std::string &driverBefore,
                   const std::string &driverAfter, uint64_t seed, size_t *prefixes, size_t *sampled,
                   const std::function<void(size_t)> &check) {
        size_t states = 0;
        std::set<std::string> seen;
        for (size_t k = 0; k <= events.size(); ++k) {
            ++*prefixes;
            // The driver as it was at the cut: either side of the calls to it
            // between the last file call made and the first not made.
            const std::string &lower = k == 0 ? driverBefore : g_driverStates[events[k - 1].mark];
            const std::string &upper = k == events.size() ? driverAfter : g_driverStates[events[k].mark];
            const InFlight s = Replay(before, events, k);
            // A sector of zeros lands with the one before it in its file (it
            // only lengthens the file by zeros); the others each are a choice.
            std::vector<size_t> choiceOf(s.pieces.size());
            size_t choices = s.names.size();
            for (size_t i = 0; i < s.pieces.size(); ++i) {
                const Piece &p = s.pieces[i];
                const bool zeros = !p.size && std::all_of(p.bytes.begin(), p.bytes.end(), [](uint8_t b) { return b == 0; });
                choiceOf[i] = zeros && i > 0 && s.pieces[i - 1].file == p.file ? choiceOf[i - 1] : choices++;
            }
            const auto subsets = Subsets(choices, seed * 1000003 + k);
            *sampled += choices > 6;
            for (const std::vector<bool> &keep : subsets) {
                Disk crashed = s.durable;
                for (size_t i = 0; i < s.names.size(); ++i)
                    if (keep[i]) Apply(crashed, s.names[i]);
                for (size_t i = 0; i < s.pieces.size(); ++i)
                    if (keep[choiceOf[i]]) Apply(crashed, s.pieces[i]);
                // Once every call was made more is owed: the same folder is
                // another state then.
                const std::string key = Lay(crashed, false) + (k == events.size() ? "\2" : "");
                for (int side = 0; side < (upper == lower ? 1 : 2); ++side) {
                    const std::string *driver = side == 0 ? &lower : &upper;
                    if (!seen.insert(key + '\1' + *driver).second) continue;
                    ++states;
                    Lay(crashed, true);
                    WriteWhole(paths.state, *driver);
                    check(k);
                }
            }
        }
        return states;
    }

    // The next backup and every restore, on the repository a cut at call
    // `k` of `calls` left; `number` is the backup the calls made.
    void Check(size_t k, size_t calls, uint32_t number) {
        kvtool::BackupResult made;
        std::string report;
        const std::string at = "cut after " + std::to_string(k) + " of " + std::to_string(calls) + " calls: ";
        // Looked at before the next backup, which would make a lost one
        // again under its number, from the same image.
        const uint32_t kept = kvtool::Repository(repo).Last(), owed = k == calls ? number : number - 1;
        if (kept < owed && ++lost <= 3)
            ADD_FAILURE() << at << "reported backups are gone before the next backup (the newest is " << kept << ")";
        if (Backup(&made, &report) != 0) {
            if (++refusals <= 3) ADD_FAILURE() << at << "the next backup failed: " << report;
            return;
        }
        fullAfter += made.full;
        const uint32_t last = kvtool::Repository(repo).Last();
        for (uint32_t b = 1; b <= last; ++b) {
            // Reported before the cut: the earlier backups, and this one
            // once every call of it was made.
            const bool reported = b < number || (b == number && k == calls);
            const std::string &image = b < number ? images[b] : images[number];
            const kvtool::RestoreOutcome o = kvtool::RestoreImage(repo, b, restored, true, nullptr);
            if (o.status != kvtool::Status::kOk) {
                if (b == last && ++refusals <= 3) ADD_FAILURE() << at << "the newest backup does not restore: " << o.error;
                else if (b != last && reported && ++lost <= 3) ADD_FAILURE() << at << "backup " << b << " is lost: " << o.error;
                continue;
            }
            if (ReadWhole(restored) != image && ++wrong <= 3)
                ADD_FAILURE() << at << "backup " << b << " restores to a wrong image";
        }
        if (last < number - 1 || (k == calls && last < number))
            if (++lost <= 3) ADD_FAILURE() << at << "reported backups are gone (the newest is " << last << ")";
    }

    // A forget keeping the newest `keep` backups, recorded and cut
    // everywhere. The driver holds changes not handed back yet, so that the
    // next backup has something to copy: an increment, unless the cut left
    // the newest backup unacknowledged.
    void CutForget(uint32_t keep, uint64_t seed) {
        const std::vector<uint32_t> all = kvtool::Repository::NumbersIn(kvtool::files::List(repo));
        const uint32_t newest = all.back(), oldest = newest - keep + 1;
        Write(2);
        const std::string now = ReadWhole(paths.image);
        const Disk before = Folder(repo);
        const std::string driver = ReadWhole(paths.state);
        g_driverStates.assign(1, driver);
        rec::Start(DriverMark);
        kvtool::ForgetOptions o;
        o.repo = repo;
        o.keepLast = keep;
        o.quiet = true;
        kvtool::ForgetResult r;
        std::ostringstream said;
        const kvtool::Status status = kvtool::Forget(o, said, said, &r);
        const std::vector<Event> events = rec::Stop();
        // The merge writes its full copy once and no image of the volume:
        // beside the copy's data, only its piece digests and small files.
        uint64_t written = 0;
        for (const Event &e : events)
            if (e.kind == Event::kWrite) written += e.bytes.size();
        EXPECT_LE(written, r.mergedBytes + kvtool::PiecesOf(r.mergedBytes) * 32 + (64u << 10))
            << "the forget wrote more than its full copy";
        ASSERT_EQ(status, kvtool::Status::kOk) << said.str();
        ASSERT_EQ(r.oldestKept, oldest);
        ASSERT_NE(r.mergedFrom, 0u) << "the oldest kept backup was a full copy already";
        const Disk after = Folder(repo);

        int claimedLost = 0, notFinished = 0, fullNext = 0, states = 0;
        auto fail = [&](int *count, const std::string &what) {
            if (++*count <= 3) ADD_FAILURE() << what;
        };
        // Every backup the repository claims restores to its image; the kept
        // ones are claimed; once forget returned, only they are (`keptOnly`:
        // the others were restored before the next run).
        auto claims = [&](const std::string &at, bool done, bool keptOnly) {
            const std::vector<uint32_t> claimed = kvtool::Repository::NumbersIn(kvtool::files::List(repo));
            for (uint32_t b = oldest; b <= newest; ++b)
                if (!std::count(claimed.begin(), claimed.end(), b))
                    fail(&claimedLost, at + "kept backup " + std::to_string(b) + " is gone");
            for (uint32_t b : claimed) {
                const std::string name = "backup " + std::to_string(b);
                if (b > newest || (keptOnly && b < oldest && !done)) continue;
                if (done && b < oldest) fail(&notFinished, at + "forgotten " + name + " is still there");
                const kvtool::RestoreOutcome restore = kvtool::RestoreImage(repo, b, restored, true, nullptr);
                if (restore.status != kvtool::Status::kOk)
                    fail(&claimedLost, at + name + " does not restore: " + restore.error);
                else if (ReadWhole(restored) != images[b])
                    fail(&wrong, at + name + " restores to a wrong image");
            }
        };
        size_t prefixes = 0, sampled = 0;
        const size_t tried = EachCut(before, events, driver, driver, seed, &prefixes, &sampled, [&](size_t k) {
            const std::string at =
                "forget cut after " + std::to_string(k) + " of " + std::to_string(events.size()) + " calls: ";
            claims(at, k == events.size(), false);
            // Then, one state in two, forget again first: either way the
            // step is finished or undone, and the backup is an increment.
            const bool forgetFirst = ++states % 2 == 0;
            if (forgetFirst) {
                kvtool::ForgetResult again;
                std::ostringstream out;
                if (kvtool::Forget(o, out, out, &again) != kvtool::Status::kOk)
                    return fail(&refusals, at + "the next forget failed: " + out.str());
            }
            kvtool::BackupResult made;
            std::string report;
            if (Backup(&made, &report) != 0) return fail(&refusals, at + "the next backup failed: " + report);
            if (made.full) fail(&fullNext, at + "the next backup is a full copy: " + made.reason);
            if (kvtool::files::Exists(repo + "/forget")) fail(&notFinished, at + "the forget's record is left");
            claims(at + (forgetFirst ? "after the next forget and backup: " : "after the next backup: "), forgetFirst,
                   true);
            const kvtool::RestoreOutcome restore = kvtool::RestoreImage(repo, made.number, restored, true, nullptr);
            if (restore.status != kvtool::Status::kOk || ReadWhole(restored) != now)
                fail(&wrong, at + "the next backup does not restore to the image");
        });
        std::printf("power cuts of a forget (keeping %u of %u backups): %zu calls recorded, %zu prefixes (%zu sampled "
                    "beyond 6 choices), %zu distinct crash states; %d kept or claimed backups lost, %d steps left "
                    "unfinished, %d full copies after them, %d wrong images, %d refusals\n",
                    keep, newest, events.size(), prefixes, sampled, tried, claimedLost, notFinished, fullNext, wrong,
                    refusals);
        EXPECT_GT(tried, events.size() / 2) << "crash states were tried";
        EXPECT_EQ(claimedLost, 0);
        EXPECT_EQ(notFinished, 0);
        EXPECT_EQ(fullNext, 0);
        Lay(after, true);
        WriteWhole(paths.state, driver);
    }

    std::mt19937_64 random{5};
    std::map<uint32_t, std::string> images;
    int fullAfter = 0, refusals = 0, lost = 0, wrong = 0;
};

TEST_F(PowerLoss, NoCutOfTheBackupHostLosesABackupOrGivesAWrongImage) {
    Write(8);
    CutEverywhere("the first backup", true, 1);
    Write(3);
    CutEverywhere("an increment", false, 2);
    EXPECT_EQ(refusals, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(wrong, 0);

    // A restore over an image of backup 1: after a cut anywhere in it the
    // target is that image or the whole new one, and the new one once the
    // restore returned.
    const std::string out = dir + "/out", target = out + "/restored.img";
    fs::create_directories(out, ec);
    ASSERT_EQ(kvtool::RestoreImage(repo, 1, target, true, nullptr).status, kvtool::Status::kOk);
    const Disk before = Folder(out);
    rec::Start();
    const kvtool::RestoreOutcome o = kvtool::RestoreImage(repo, 2, target, true, nullptr);
    const std::vector<Event> events = rec::Stop();
    ASSERT_EQ(o.status, kvtool::Status::kOk) << o.error;
    const Bytes older(images[1].begin(), images[1].end()), newer(images[2].begin(), images[2].end());
    size_t states = 0, torn = 0;
    for (size_t k = 0; k <= events.size(); ++k) {
        const InFlight s = Replay(before, events, k);
        const size_t choices = s.names.size() + s.pieces.size();
        for (const std::vector<bool> &keep : Subsets(choices, 77 + k)) {
            Disk crashed = s.durable;
            for (size_t i = 0; i < s.names.size(); ++i)
                if (keep[i]) Apply(crashed, s.names[i]);
            for (size_t i = 0; i < s.pieces.size(); ++i)
                if (keep[s.names.size() + i]) Apply(crashed, s.pieces[i]);
            ++states;
            const auto name = crashed.names.find(target);
            const Bytes *now = name == crashed.names.end() ? nullptr : &crashed.data[name->second];
            if (now == nullptr || (*now != newer && (*now != older || k == events.size()))) {
                if (++torn <= 3)
                    ADD_FAILURE() << "a cut after " << k << " of " << events.size() << " calls of the restore leaves "
                                  << (now == nullptr ? "no target" : "a target that is neither image");
            }
        }
    }
    std::printf("power cuts of a restore: %zu calls recorded, %zu crash states, %zu targets lost or torn\n",
                events.size(), states, torn);
    EXPECT_EQ(torn, 0u);

    // Two more increments, then a forget keeping the newest two: backup 3
    // becomes the full copy of the merged chain, backups 1 and 2 go.
    for (int i = 0; i < 2; ++i) {
        Write(3);
        kvtool::BackupResult made;
        std::string report;
        ASSERT_EQ(Backup(&made, &report), 0) << report;
        ASSERT_FALSE(made.full) << report;
        images[made.number] = ReadWhole(paths.image);
    }
    CutForget(2, 3);
    EXPECT_EQ(refusals, 0);
    EXPECT_EQ(wrong, 0);
}

// What the file layer promises once a call returned, cut right there with
// everything still in flight lost: a new repository (its folder's entry in
// its parent too), a file published under a new name, a file replaced.
TEST_F(PowerLoss, WhatADurableWriteReturnedIsKeptByACutRightAfter) {
    const std::string out = dir + "/durable";
    fs::remove_all(out, ec); // under Windows the test's folder outlives the run
    fs::create_directories(out, ec);
    ASSERT_TRUE(kvtool::Repository::WriteDurably(out + "/replaced", "old\n", &error)) << error;
    struct Case {
        const char *what;
        std::string folder, path; // the folder made, "" for none; the file that must be there
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"a new repository", out + "/repo", out + "/repo/repository",
         [&] { return kvtool::Repository(out + "/repo").Create({4096, 512, 7}, &error); }},
        {"a published file", "", out + "/published",
         [&] { return kvtool::Repository::WriteDurably(out + "/published", "new\n", &error, false); }},
        {"a replaced file", "", out + "/replaced",
         [&] { return kvtool::Repository::WriteDurably(out + "/replaced", "new\n", &error); }},
    };
    for (const Case &c : cases) {
        const Disk before = Folder(out);
        rec::Start();
        const bool ok = c.call();
        const std::vector<Event> events = rec::Stop();
        ASSERT_TRUE(ok) << c.what << ": " << error;
        const Disk kept = Replay(before, events, events.size()).durable;
        if (!c.folder.empty()) EXPECT_TRUE(kept.folders.count(c.folder)) << c.what << ": its folder is lost";
        const auto name = kept.names.find(c.path);
        const std::string now = ReadWhole(c.path);
        ASSERT_FALSE(now.empty()) << c.what;
        if (name == kept.names.end()) {
            ADD_FAILURE() << c.what << ": " << c.path << " is lost";
            continue;
        }
        const auto data = kept.data.find(name->second);
        EXPECT_TRUE(data != kept.data.end() && std::string(data->second.begin(), data->second.end()) == now)
            << c.what << ": " << c.path << " does not hold what was written";
    }
}

} // namespace

// The simulated machine against a model of its driver, on random
// interleavings of several hosts: writes (fresh bytes, zeros, repeated
// blocks, unaligned), backups into one of two repositories (some ending at a
// crash point), requests 2 and 3 of another host (its snapshot out while the
// others write, pause, clear and back up), pauses and resumes, clears, new
// epochs and their end, request 6's answers, hosts that die between steps,
// clean and unclean reboots, and hosts killed at every store of an update
// (the shared driver's crash hook, which ends the update there as a killed
// process would: its lock given up, its memory gone). The model keeps the
// driver's bits and flags; after every step the driver's state must be the
// model's, and after a kill the update must be pending exactly when it was
// announced, for the next holder of the lock (whatever it does) to finish.
// Each backup's restore must equal the image at its hand-back, except blocks
// whose changes another host's hand-back took (a driver has one reader).
//
// A failure prints its sequence's seed: KV_MACHINE_MODEL_SEED=S runs that
// one. KV_MACHINE_MODEL_SEQUENCES=N runs N sequences instead of the budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backup/restore.h"
#include "monitor/bitmapfile/sizing.h"
#include "monitor/driver/records.h"
#include "refdriver/machine_state.h"
#include "tests/backup/machine_fixture.h"
#include "tests/support/driver_request.h"

namespace {

namespace fs = std::filesystem;
using kvref::SharedDriver;
using namespace kvref::machine;

constexpr uint64_t kVolume = 2 << 20;
constexpr uint64_t kUnits = kVolume / 512;
constexpr int kHosts = 3;
constexpr int kRepositories = 2;
constexpr int kStepsPerSequence = 60;
constexpr int kBudgetSequences = 200;

const char *const kOpNames[] = {"none", "mark", "new epoch", "snapshot", "hand back", "clear", "end", "volume snapshot", "volume snapshot drop"};

// ---- killing a host at a store of an update -------------------------------

struct Killed {};
struct KillPlan {
    bool armed = false;
    uint32_t op = 0, store = 0;
    bool fired = false;
};
KillPlan g_kill;
std::map<uint32_t, uint32_t> g_lastStore; // per operation, the last store any update reached

void AtStore(uint32_t op, uint32_t store) {
    uint32_t &last = g_lastStore[op];
    last = std::max(last, store);
    if (g_kill.armed && op == g_kill.op && store == g_kill.store) {
        g_kill.armed = false;
        g_kill.fired = true;
        throw Killed{}; // unwinds out of the lock: the lock is dropped, as for a dead process
    }
}

// ---- the model -----------------------------------------------------------

struct Bits {
    std::vector<uint8_t> bytes;
    bool Get(uint64_t i) const { return i / 8 < bytes.size() && (bytes[i / 8] >> (i % 8) & 1) != 0; }
    void Set(uint64_t i) { bytes[i / 8] |= uint8_t(1u << (i % 8)); }
    void Reset(uint64_t i) { bytes[i / 8] &= uint8_t(~(1u << (i % 8))); }
    void Clear() { std::fill(bytes.begin(), bytes.end(), 0); }
    uint64_t Count() const {
        uint64_t n = 0;
        for (uint64_t i = 0; i < bytes.size() * 8; ++i) n += Get(i);
        return n;
    }
};

uint64_t BitmapBytesFor(uint32_t granularity) { return ((kUnits + granularity - 1) / granularity + 7) / 8; }

struct Model {
    uint64_t tag = 0;
    uint32_t granularity = 0, epoch = 0, sequence = 0, serial = 0;
    bool paused = false, out = false, missed = false, missedOut = false;
    bool reported = false, snapAfterReport = false; // a request 6 showed `missed`; the snapshot out came after one
    int owner = -1; // the host whose snapshot is out; -1: none, or one that died
    Bits live, snap, since;
    uint64_t recoveries = 0, restarts = 0;

    uint64_t BitmapBytes() const { return epoch == 0 ? 0 : BitmapBytesFor(granularity); }

    void Write(uint64_t offset, uint64_t length) {
        if (epoch == 0 || length == 0) return;
        if (paused) {
            if (out) missedOut = true;
            missed = true;
            reported = false;
            return;
        }
        const uint64_t first = offset / 512 / granularity, last = (offset + length - 1) / 512 / granularity;
        for (uint64_t b = first; b <= last; ++b) {
            live.Set(b);
            if (out) since.Set(b);
        }
    }
    void Start(uint64_t newTag, uint32_t newGranularity) {
        tag = newTag;
        granularity = newGranularity;
        epoch = ++sequence;
        paused = out = missed = missedOut = reported = snapAfterReport = false;
        owner = -1;
        live.bytes.assign(BitmapBytes(), 0);
        snap.bytes.assign(BitmapBytes(), 0);
        since.bytes.assign(BitmapBytes(), 0);
    }
    void Snapshot(int host) {
        snap = live;
        since.Clear();
        missedOut = false;
        snapAfterReport = reported;
        ++serial;
        out = true;
        owner = host;
    }
    // The bits the hand-back clears.
    Bits HandBack() {
        Bits taken = live;
        for (uint64_t b = 0; b < live.bytes.size() * 8; ++b) {
            const bool clear = live.Get(b) && snap.Get(b) && !since.Get(b);
            if (clear) live.Reset(b);
            else taken.Reset(b);
        }
        if (snapAfterReport && !missedOut) missed = reported = false;
        out = snapAfterReport = false;
        owner = -1;
        return taken;
    }
    void Clear() {
        const bool dropped = live.Count() != 0;
        live.Clear();
        since.Clear();
        if (!dropped) return;
        if (out) missedOut = true;
        missed = true;
        reported = false;
    }
    void End() {
        live.Clear();
        out = false;
        owner = -1;
        epoch = 0;
        tag = 0;
        granularity = 0;
        paused = missed = missedOut = reported = snapAfterReport = false;
    }
    void Restart() {
        tag = 0;
        granularity = epoch = sequence = 0;
        paused = out = missed = missedOut = reported = snapAfterReport = false;
        owner = -1;
        ++restarts;
    }
    uint32_t Flags() const {
        return (epoch != 0 ? kv::kStateEpochRunning : 0u) | (epoch != 0 && !paused ? kv::kStateTracking : 0u) |
               (out ? kv::kStateSnapshotOut : 0u) | (missed ? kv::kStateMissedWrites : 0u);
    }

    // Why the driver's state is not this one; empty when it is.
    std::string Differs(const SharedDriver::Status &s) const {
        std::ostringstream why;
        const StateHeader &h = s.header;
        auto field = [&](const char *name, uint64_t got, uint64_t want) {
            if (got != want && why.tellp() == 0) why << name << " " << got << ", the model's " << want;
        };
        field("pending update", h.pendingOp, kOpNone);
        field("epoch", h.epoch, epoch);
        field("sequence", h.sequence, sequence);
        field("tag", h.tag, tag);
        field("granularity", h.granularity, granularity);
        field("bitmap bytes", h.bitmapBytes, BitmapBytes());
        field("paused", h.paused, paused);
        field("snapshot out", h.snapshotOut, out);
        field("missed", h.missed, missed);
        field("missed while out", h.missedSinceSnapshot, missedOut);
        field("missed reported", h.missedReported, reported);
        field("snapshot after a report", h.snapshotAfterReport, snapAfterReport);
        field("recoveries", h.recoveries, recoveries);
        field("restarts", h.restarts, restarts);
        if (why.tellp() == 0 && epoch != 0) {
            for (uint64_t b = 0; b < BitmapBytes() * 8; ++b) {
                if (s.live.size() * 8 <= b || live.Get(b) != ((s.live[b / 8] >> (b % 8) & 1) != 0)) {
                    why << "bit " << b << " is " << (live.Get(b) ? "clear" : "set") << ", the model's "
                        << (live.Get(b) ? "set" : "clear");
                    break;
                }
            }
        }
        return why.str();
    }
};

// What a backup of a repository must restore: the image at its hand-back,
// but for the blocks whose changes another host's hand-back took.
struct RepositoryModel {
    std::string dir;
    uint64_t tag = 0;                         // learnt at its first backup
    std::vector<bool> lost;                   // per 512-byte unit
    std::vector<bool> dirty;                  // written since its last hand-back
};

struct Host {
    std::unique_ptr<kvtool::Machine> machine;
    int id = -1;
    bool took = false; // its request 2 answered, no request 3 of it since
    kvtest::DriverReply taken{};
};

struct Counts {
    size_t sequences = 0, steps = 0, writes = 0, zeroWrites = 0, backups = 0, fullBackups = 0, crashedBackups = 0;
    size_t restores = 0, foreignTakes = 0, foreignHandBacks = 0, refusedHandBacks = 0, handBacksWhileWritten = 0;
    size_t pauses = 0, clears = 0, clearsWithSnapshotOut = 0, newEpochs = 0, ends = 0, describes = 0;
    size_t deaths = 0, reboots = 0, kills = 0, killsAfter = 0, firstAfterTornIsWrite = 0, lostBlocksExcused = 0;
    size_t failures = 0;
    std::map<uint32_t, std::set<uint32_t>> killedAt; // per operation, the stores a kill ended
};

uint64_t FromEnvironment(const char *name, uint64_t otherwise) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : otherwise;
}

class MachineModel : public kvtest::MachineFixture {
protected:
    void SetUp() override {
        Make("KV_MACHINE_MODEL_DIR", "kv-machine-model", kVolume);
        SharedDriver::SetCrashHook(AtStore);
    }
    void TearDown() override {
        SharedDriver::SetCrashHook(nullptr);
        hosts_.clear();
        observer_.reset();
        MachineFixture::TearDown();
    }

    // Every update once, so that each kill can fall on any of its stores
    // from the first sequence on (and a seed alone reproduces one).
    void LearnStores() {
        std::unique_ptr<kvtool::Machine> m = kvtool::Machine::Open(machineDir, true, &error);
        ASSERT_TRUE(m) << error;
        kv::MonitorTagRecord start = kv::FreshRecord<kv::MonitorTagRecord>();
        start.tag = 1;
        start.granularity = 1;
        kvtest::SendRequest(m->Driver(), kv::kRequest1StartTag, &start, sizeof start);
        ASSERT_TRUE(m->Write(0, "x", 1, &error)) << error;
        kv::MonitorBitmapRecord rec = kv::FreshRecord<kv::MonitorBitmapRecord>();
        const kvtest::DriverReply taken = kvtest::SendRequest(m->Driver(), kv::kRequest2TakeBitmap, &rec, sizeof rec);
        kvtest::SendRequest(m->Driver(), kv::kRequest3ReturnBitmap, &taken.record, sizeof taken.record);
        kv::MonitorSimpleRecord simple = kv::FreshRecord<kv::MonitorSimpleRecord>();
        kvtest::SendRequest(m->Driver(), kv::kRequest4Clear, &simple, sizeof simple);
        kvtest::SendRequest(m->Driver(), kv::kRequest8End, &simple, sizeof simple);
        for (uint32_t op = kOpMark; op <= kOpEnd; ++op)
            ASSERT_GT(g_lastStore[op], SharedDriver::kAnnounceStore) << kOpNames[op] << " has no store after its announcement";
    }

    // One sequence from `seed` on a new machine; false with *why at the
    // first step that parts from the model.
    bool Run(uint64_t seed, Counts *counts, std::string *why) {
        random_.seed(seed);
        counts_ = counts;
        history_.str("");
        hosts_.clear();
        hosts_.resize(kHosts);
        observer_.reset();
        std::error_code ignored;
        fs::remove(paths.state, ignored);
        fs::remove(paths.image, ignored);
        if (!kvtool::CreateMachine(machineDir, kVolume, 512, &error)) return *why = error, false;
        observer_ = kvtool::Machine::Open(machineDir, false, &error);
        if (!observer_) return *why = error, false;
        model_ = Model();
        image_.assign(kVolume, 0);
        repos_.clear();
        for (int r = 0; r < kRepositories; ++r) {
            RepositoryModel m;
            m.dir = dir + "/repo" + std::to_string(r);
            fs::remove_all(m.dir, ignored);
            m.lost.assign(kUnits, false);
            m.dirty.assign(kUnits, false);
            repos_.push_back(m);
        }
        torn_ = false;
        recent_.clear();
        for (int step = 0; step < kStepsPerSequence; ++step) {
            ++counts_->steps;
            std::string problem;
            const bool wasTorn = torn_;
            if (!Step(&problem)) {
                *why = "step " + std::to_string(step) + " (" + history_.str() + "): " + problem;
                return false;
            }
            if (torn_) {
                problem = CheckTorn();
            } else {
                problem = model_.Differs(observer_->Driver().ReadStatus());
                if (!problem.empty() && wasTorn) problem = "the update a killed host left: " + problem;
            }
            if (!problem.empty()) {
                *why = "after step " + std::to_string(step) + " (" + history_.str() + "): " + problem;
                return false;
            }
        }
        hosts_.clear();
        return true;
    }

private:
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : random_() % n; }

    Host &HostAt(int slot) {
        Host &h = hosts_[slot];
        if (!h.machine) {
            h.machine = kvtool::Machine::Open(machineDir, true, &error);
            EXPECT_TRUE(h.machine) << error;
            h.id = nextHost_++;
            h.took = false;
        }
        return h;
    }
    // The host dies: its memory (the snapshot's copy) is gone, its lock free.
    void Die(int slot) { hosts_[slot] = Host(); }

    // Arms a kill at a store of `op` in a third of the writes and half of the other calls: any store an
    // update of it has reached so far, or one past (none: the host dies once
    // the call returned).
    void MaybeArm(uint32_t op) {
        g_kill = KillPlan();
        if (Below(op == kOpMark ? 3 : 2) != 0) return;
        g_kill.armed = true;
        g_kill.op = op;
        g_kill.store = static_cast<uint32_t>(Below(g_lastStore[op] + 2));
    }
    // After an armed call: whether the host died in it (at a store) or after
    // it; false when no kill was armed. The model's update is applied when
    // `applied` says the kill came after its announcement.
    bool Disarm(int slot, uint32_t op, bool *inside) {
        const KillPlan plan = g_kill;
        g_kill = KillPlan();
        if (!plan.armed && !plan.fired) return false;
        *inside = plan.fired;
        Die(slot);
        if (plan.fired) {
            lastKillStore_ = plan.store;
            ++counts_->kills;
            counts_->killedAt[op].insert(plan.store);
            history_ << "@" << plan.store;
            if (plan.store >= SharedDriver::kAnnounceStore) {
                torn_ = true;
                tornOp_ = op;
                ++model_.recoveries;
            }
        } else {
            ++counts_->killsAfter;
            history_ << "@after";
        }
        return true;
    }
    // Right after a kill, before any other host takes the lock: the update
    // pending exactly when it was announced (read from the file, without the
    // lock that would finish it).
    std::string CheckTorn() {
        std::ifstream in(paths.state, std::ios::binary);
        StateHeader h{};
        in.read(reinterpret_cast<char *>(&h), sizeof h);
        if (!in) return "the state file cannot be read";
        if (h.pendingOp != tornOp_)
            return "pending update " + std::to_string(h.pendingOp) + " after a kill inside " + kOpNames[tornOp_];
        return "";
    }

    // Calls `call` (a driver call of the host in `slot`, an update `op`)
    // with a kill perhaps armed; true when the host was killed inside it
    // (`call`'s effects then are the model's business).
    template <class Call>
    bool Killable(int slot, uint32_t op, bool *killed, Call call) {
        MaybeArm(op);
        bool inside = false;
        try {
            call();
        } catch (const Killed &) {
        }
        *killed = Disarm(slot, op, &inside);
        return inside;
    }

    // The slot of the host whose snapshot is out, if it lives; else `otherwise`.
    int OwnerSlot(int otherwise) const {
        for (int slot = 0; slot < kHosts; ++slot)
            if (hosts_[slot].machine && hosts_[slot].id == model_.owner) return slot;
        return otherwise;
    }

    bool Step(std::string *why) {
        const bool afterTorn = torn_;
        afterTorn_ = afterTorn;
        torn_ = false;
        const uint64_t r = Below(100);
        const int slot = static_cast<int>(Below(kHosts));
        if (r < 34) {
            if (afterTorn) ++counts_->firstAfterTornIsWrite;
            return Write(slot, why);
        }
        if (r < 44) return Backup(static_cast<int>(Below(kRepositories)), why);
        if (r < 53) return Take(slot, why);
        if (r < 66) return Give(Below(8) != 0 ? OwnerSlot(slot) : slot, why);
        if (r < 74) return Pause(slot, why);
        if (r < 78) return Clear(slot, why);
        if (r < 85) return Describe(slot, why);
        if (r < 90) return StartTag(slot, why);
        if (r < 92) return End(slot, why);
        if (r < 97) {
            history_ << " die" << slot;
            if (hosts_[slot].machine) ++counts_->deaths;
            Die(slot);
            return true;
        }
        return Reboot(why);
    }

    bool Write(int slot, std::string *why) {
        Host &h = HostAt(slot);
        // Mostly aligned to 512 bytes, some anywhere; fresh bytes, zeros
        // over data, or one block repeated; a third of them over an earlier
        // write, so that a snapshot's blocks are written again while it is out.
        const uint64_t length = Below(4) == 0 ? 1 + Below(3000) : 512 * (1 + Below(128));
        uint64_t offset = Below(4) == 0 ? Below(kVolume - length + 1) : 512 * Below((kVolume - length) / 512 + 1);
        if (!recent_.empty() && Below(3) == 0) offset = std::min(recent_[Below(recent_.size())], kVolume - length);
        recent_.push_back(offset);
        if (recent_.size() > 8) recent_.erase(recent_.begin());
        std::vector<uint8_t> data(static_cast<size_t>(length));
        const uint64_t kind = Below(3);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = kind == 0 ? 0 : static_cast<uint8_t>(kind == 2 && i >= 512 ? data[i % 512] : random_());
        counts_->zeroWrites += kind == 0;
        ++counts_->writes;
        history_ << " w" << slot;
        bool ok = true, killed = false;
        const bool inside = Killable(slot, kOpMark, &killed, [&] {
            ok = h.machine->Write(offset, data.data(), data.size(), &error);
        });
        if (!inside && !ok) return *why = "a write failed: " + error, false;
        if (!inside || lastKillStore_ >= SharedDriver::kAnnounceStore) {
            model_.Write(offset, length);
            for (RepositoryModel &repo : repos_)
                for (uint64_t u = offset / 512; u <= (offset + length - 1) / 512; ++u) repo.dirty[u] = true;
        }
        if (!inside) std::copy(data.begin(), data.end(), image_.begin() + static_cast<std::ptrdiff_t>(offset));
        return true;
    }
    bool Backup(int which, std::string *why) {
        RepositoryModel &repo = repos_[which];
        const kvtool::CrashPoint points[] = {kvtool::CrashPoint::kBeforeRecord, kvtool::CrashPoint::kAfterBitmap,
                                             kvtool::CrashPoint::kBeforeAck};
        bool crash = Below(6) == 0;
        options.repo = repo.dir;
        options.crashAt = crash ? points[Below(3)] : kvtool::CrashPoint::kNone;
        options.stopAtCrash = crash;
        history_ << " b" << which;
        if (crash) history_ << "!" << static_cast<int>(options.crashAt);
        const Model before = model_;
        std::ostringstream report;
        kvtool::BackupResult result;
        const kvtool::Status status = kvtool::BackupMachine(options, *host, report, report, &result);
        options.crashAt = kvtool::CrashPoint::kNone;
        options.stopAtCrash = false;
        // Where nothing changed, no backup is made and no crash point reached.
        if (crash && status == kvtool::Status::kOk) crash = false;
        if (status != (crash ? kvtool::Status::kCrashed : kvtool::Status::kOk))
            return *why = "backup ended with status " + std::to_string(static_cast<int>(status)) + ": " + report.str(),
                   false;
        ++counts_->backups;
        counts_->crashedBackups += crash;
        // The driver as a backup leaves it: its repository's epoch running
        // and tracking, everything handed back, nothing missed.
        const SharedDriver::Status s = observer_->Driver().ReadStatus();
        if (repo.tag == 0) repo.tag = s.header.tag;
        const uint32_t granularity = kv::GranularityForLength(kUnits);
        const bool continued = before.epoch != 0 && before.tag == repo.tag && before.granularity == granularity;
        if (!continued) model_.Start(repo.tag, granularity);
        model_.paused = model_.missed = model_.reported = false;
        model_.live.Clear();
        // A backup that found nothing changed takes no snapshot: another
        // host's stays out.
        if (s.header.snapshotSerial != before.serial || !continued) {
            model_.out = model_.missedOut = model_.snapAfterReport = false;
            model_.owner = -1;
            model_.since.Clear();
        }
        model_.serial = s.header.snapshotSerial;
        // What it took is in its repository now, or owed by its journal.
        std::fill(repo.dirty.begin(), repo.dirty.end(), false);
        if (continued)
            for (uint64_t u = 0; u < kUnits; ++u)
                if (before.live.Get(u / granularity)) repo.lost[u] = false;
        if (crash) return true;
        counts_->fullBackups += result.full;
        if (result.full) std::fill(repo.lost.begin(), repo.lost.end(), false);
        return Restore(repo, why);
    }

    bool Restore(RepositoryModel &repo, std::string *why) {
        std::vector<uint8_t> real(kVolume);
        std::string problem;
        std::unique_ptr<kvtool::ImageFile> image = kvtool::ImageFile::Open(paths.image, false, &problem);
        if (!image || !image->ReadAt(0, real.data(), real.size(), &problem)) return *why = problem, false;
        for (uint64_t at = 0; at < kVolume; ++at)
            if (real[at] != image_[at])
                return *why = "the machine's image differs from the writes at byte " + std::to_string(at), false;
        const kvtool::RestoreOutcome o = kvtool::RestoreImage(repo.dir, 0, restored, true, nullptr);
        if (o.status != kvtool::Status::kOk) return *why = "restore: " + o.error, false;
        std::vector<uint8_t> back(kVolume);
        std::unique_ptr<kvtool::ImageFile> file = kvtool::ImageFile::Open(restored, false, &problem);
        if (!file || file->Size() != kVolume || !file->ReadAt(0, back.data(), back.size(), &problem))
            return *why = "the restored image: " + problem, false;
        ++counts_->restores;
        for (uint64_t u = 0; u < kUnits; ++u) {
            const size_t at = static_cast<size_t>(u * 512);
            if (std::equal(back.begin() + at, back.begin() + at + 512, image_.begin() + at)) continue;
            if (repo.lost[u]) {
                ++counts_->lostBlocksExcused;
                continue;
            }
            return *why = "the restore of " + repo.dir + " differs from the image at its hand-back in unit " +
                          std::to_string(u),
                   false;
        }
        return true;
    }

    // Request 2 of a host that is no backup.
    bool Take(int slot, std::string *why) {
        Host &h = HostAt(slot);
        history_ << " t" << slot;
        kv::MonitorBitmapRecord rec = kv::FreshRecord<kv::MonitorBitmapRecord>();
        kvtest::DriverReply reply{};
        bool killed = false;
        const bool inside = Killable(slot, kOpSnapshot, &killed, [&] {
            reply = kvtest::SendRequest(h.machine->Driver(), kv::kRequest2TakeBitmap, &rec, sizeof rec);
        });
        if (model_.epoch == 0) {
            if (!inside && (!reply.ok || reply.record.status != kvref::kStatusNoEpoch))
                return *why = "request 2 with no epoch was not refused", false;
            return true;
        }
        if (!inside || lastKillStore_ >= SharedDriver::kAnnounceStore) model_.Snapshot(killed ? -1 : h.id);
        if (killed) return true;
        ++counts_->foreignTakes;
        if (!reply.ok || reply.record.status != kv::kStatusOk || reply.record.bitmapSize != model_.BitmapBytes())
            return *why = "request 2 failed or gave the wrong size", false;
        const uint8_t *at = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(reply.record.bitmapAddress));
        if (!std::equal(at, at + reply.record.bitmapSize, model_.snap.bytes.begin()))
            return *why = "request 2 handed out other bits than the model's", false;
        h.took = true;
        h.taken = reply;
        return true;
    }

    // Request 3 of a host that is no backup: with its last snapshot's
    // record, now and then with a wrong address.
    bool Give(int slot, std::string *why) {
        Host &h = HostAt(slot);
        history_ << " g" << slot;
        kv::MonitorBitmapRecord rec = h.took ? h.taken.record : kv::FreshRecord<kv::MonitorBitmapRecord>();
        if (h.took && Below(8) == 0) rec.bitmapAddress += 8;
        const bool accepted = h.took && rec.bitmapAddress == h.taken.record.bitmapAddress && model_.out &&
                              model_.owner == h.id;
        bool ok = false, killed = false;
        const bool written = accepted && model_.since.Count() > 0;
        const bool inside = Killable(slot, kOpReturn, &killed, [&] {
            ok = kvtest::SendRequest(h.machine->Driver(), kv::kRequest3ReturnBitmap, &rec, sizeof rec).ok;
        });
        if (!accepted) {
            if (!inside && ok) return *why = "request 3 was accepted from a host whose snapshot is not out", false;
            ++counts_->refusedHandBacks;
            return true;
        }
        if (!inside && !ok) return *why = "request 3 of the snapshot that is out was refused", false;
        if (inside && lastKillStore_ < SharedDriver::kAnnounceStore) return true;
        ++counts_->foreignHandBacks;
        counts_->handBacksWhileWritten += written;
        const uint32_t g = model_.granularity;
        // The hand-back takes the flag of missed writes with it where the
        // snapshot came after them: no backup hears of them.
        const bool tookMissed = model_.missed && model_.snapAfterReport && !model_.missedOut;
        const Bits taken = model_.HandBack();
        // Those changes went to this host, not to any repository.
        for (RepositoryModel &repo : repos_)
            for (uint64_t u = 0; u < kUnits; ++u)
                if (taken.Get(u / g) || (tookMissed && repo.dirty[u])) repo.lost[u] = true;
        if (!killed) h.took = false;
        return true;
    }

    bool Pause(int slot, std::string *why) {
        Host &h = HostAt(slot);
        const uint32_t flag = Below(10) == 0 ? 2 : static_cast<uint32_t>(Below(2));
        history_ << " p" << flag << "/" << slot;
        kv::MonitorBitmapRecord rec = kv::FreshRecord<kv::MonitorBitmapRecord>();
        rec.invertedFlag = flag;
        const kvtest::DriverReply reply = kvtest::SendRequest(h.machine->Driver(), kv::kRequest7Pause, &rec, sizeof rec);
        const uint32_t want = model_.epoch == 0 ? kvref::kStatusNoEpoch : flag > 1 ? kvref::kStatusInvalidParameter
                                                                                   : kv::kStatusOk;
        if (!reply.ok || reply.record.status != want) return *why = "request 7 answered another status", false;
        if (want == kv::kStatusOk) model_.paused = flag == 1;
        counts_->pauses += want == kv::kStatusOk && flag == 1;
        return true;
    }

    bool Clear(int slot, std::string *why) {
        Host &h = HostAt(slot);
        history_ << " c" << slot;
        kv::MonitorSimpleRecord rec = kv::FreshRecord<kv::MonitorSimpleRecord>();
        kvtest::DriverReply reply{};
        bool killed = false;
        const bool inside = Killable(slot, kOpClear, &killed, [&] {
            reply = kvtest::SendRequest(h.machine->Driver(), kv::kRequest4Clear, &rec, sizeof rec);
        });
        if (model_.epoch == 0) {
            if (!inside && reply.record.status != kvref::kStatusNoEpoch)
                return *why = "request 4 with no epoch was not refused", false;
            return true;
        }
        if (!inside && reply.record.status != kv::kStatusOk) return *why = "request 4 failed", false;
        if (inside && lastKillStore_ < SharedDriver::kAnnounceStore) return true;
        ++counts_->clears;
        counts_->clearsWithSnapshotOut += model_.out;
        model_.Clear();
        return true;
    }

    bool Describe(int slot, std::string *why) {
        Host &h = HostAt(slot);
        history_ << " d" << slot;
        kv::MonitorBitmapRecord rec = kv::FreshRecord<kv::MonitorBitmapRecord>();
        const kvtest::DriverReply reply =
            kvtest::SendRequest(h.machine->Driver(), kv::kRequest6BitmapInfo, &rec, sizeof rec);
        ++counts_->describes;
        if (model_.missed) model_.reported = true; // the flags it answers do not depend on it
        const kv::MonitorBitmapRecord &got = reply.record;
        if (!reply.ok || got.status != kv::kStatusOk || got.driverQword1 != model_.tag ||
            got.driverQword2 != kUnits || got.driverDword1 != model_.granularity ||
            got.driverQword3 != model_.live.Count() * (model_.epoch != 0) || got.bitmapSize != model_.BitmapBytes() ||
            got.driverDword2 != model_.Flags() || got.driverDword3 != model_.epoch) {
            std::ostringstream text;
            text << "request 6 answered tag " << got.driverQword1 << " granularity " << got.driverDword1 << " bits "
                 << got.driverQword3 << " size " << got.bitmapSize << " flags " << got.driverDword2 << " epoch "
                 << got.driverDword3 << "; the model's flags " << model_.Flags() << " bits " << model_.live.Count();
            return *why = text.str(), false;
        }
        return true;
    }

    // Request 1 of a host that is no backup: the running tag continued (or
    // at another granularity, refused), a tag of its own, a bad granularity.
    bool StartTag(int slot, std::string *why) {
        Host &h = HostAt(slot);
        kv::MonitorTagRecord rec = kv::FreshRecord<kv::MonitorTagRecord>();
        const uint64_t pick = Below(5);
        const uint32_t granularities[] = {1, 4, 64};
        rec.tag = pick <= 1 && model_.epoch != 0 ? model_.tag : 0x5A5A0000 + Below(4);
        rec.granularity = pick == 4 ? (Below(2) == 0 ? 3 : 16384) : granularities[Below(3)];
        if (pick == 0 && model_.epoch != 0) rec.granularity = model_.granularity;
        history_ << " s" << slot;
        kvtest::DriverReply reply{};
        bool killed = false;
        const bool inside = Killable(slot, kOpStart, &killed, [&] {
            reply = kvtest::SendRequest(h.machine->Driver(), kv::kRequest1StartTag, &rec, sizeof rec);
        });
        const bool valid = rec.granularity == 1 || rec.granularity == 4 || rec.granularity == 64;
        uint32_t want = kv::kStatusOk;
        if (!valid) want = kvref::kStatusInvalidParameter;
        else if (model_.epoch != 0 && rec.tag == model_.tag)
            want = rec.granularity == model_.granularity ? kv::kStatusContinued : kvref::kStatusInvalidParameter;
        kv::MonitorTagRecord got;
        std::memcpy(&got, &reply.record, sizeof got);
        if (!inside && got.status != want) return *why = "request 1 answered status " + std::to_string(got.status), false;
        if (want == kv::kStatusContinued) model_.paused = false;
        if (want != kv::kStatusOk) return true;
        if (inside && lastKillStore_ < SharedDriver::kAnnounceStore) return true;
        ++counts_->newEpochs;
        model_.Start(rec.tag, rec.granularity);
        if (!inside && got.replyValue != model_.epoch) return *why = "request 1 gave another epoch", false;
        return true;
    }

    bool End(int slot, std::string *why) {
        Host &h = HostAt(slot);
        history_ << " e" << slot;
        kv::MonitorSimpleRecord rec = kv::FreshRecord<kv::MonitorSimpleRecord>();
        kvtest::DriverReply reply{};
        bool killed = false;
        const bool inside = Killable(slot, kOpEnd, &killed, [&] {
            reply = kvtest::SendRequest(h.machine->Driver(), kv::kRequest8End, &rec, sizeof rec);
        });
        const uint32_t want = model_.epoch == 0 ? kvref::kStatusNoEpoch : kv::kStatusOk;
        if (!inside && reply.record.status != want) return *why = "request 8 answered another status", false;
        if (inside && lastKillStore_ < SharedDriver::kAnnounceStore) return true;
        ++counts_->ends;
        model_.End();
        return true;
    }

    // Every host goes down with the machine; after a clean shutdown the
    // driver keeps its epoch and bits, after an unclean one nothing.
    bool Reboot(std::string *) {
        const bool clean = Below(2) == 0;
        history_ << (clean ? " reboot" : " crash");
        ++counts_->reboots;
        for (int slot = 0; slot < kHosts; ++slot) Die(slot);
        observer_->Driver().Reboot(clean);
        if (!clean && afterTorn_) --model_.recoveries; // the pending update is gone with the driver
        if (clean) {
            model_.out = false;
            model_.owner = -1;
        } else {
            model_.Restart();
        }
        return true;
    }

    std::mt19937_64 random_;
    Counts *counts_ = nullptr;
    std::ostringstream history_;
    std::vector<Host> hosts_;
    std::unique_ptr<kvtool::Machine> observer_;
    int nextHost_ = 0;
    Model model_;
    std::vector<uint8_t> image_;
    std::vector<uint64_t> recent_; // offsets of the last writes
    std::vector<RepositoryModel> repos_;
    bool torn_ = false;
    uint32_t tornOp_ = 0;
    uint32_t lastKillStore_ = 0;
    bool afterTorn_ = false;
};

TEST_F(MachineModel, RandomInterleavingsKeepTheDriversBitsAndEveryBackup) {
    LearnStores();
    Counts counts;
    const uint64_t only = FromEnvironment("KV_MACHINE_MODEL_SEED", 0);
    const uint64_t sequences = only != 0 ? 1 : FromEnvironment("KV_MACHINE_MODEL_SEQUENCES", kBudgetSequences);
    for (uint64_t i = 0; i < sequences && counts.failures < 3; ++i) {
        const uint64_t seed = only != 0 ? only : 0x6D616368696E6500ull + i;
        std::string why;
        ++counts.sequences;
        if (!Run(seed, &counts, &why)) {
            ++counts.failures;
            ADD_FAILURE() << "seed " << seed << " (KV_MACHINE_MODEL_SEED=" << seed << "): " << why;
        }
    }
    // Every store a driver's update reached must have been the one a kill
    // ended. The volume snapshot's table updates (a backup's own snapshot)
    // have their torn-update tests in the machine's tests.
    size_t points = 0, hit = 0;
    for (const auto &entry : g_lastStore) {
        if (entry.first > kOpEnd) continue;
        for (uint32_t store = 0; store <= entry.second; ++store) {
            ++points;
            if (counts.killedAt[entry.first].count(store)) ++hit;
            else if (only == 0) std::printf("machine model: no kill at store %u of %s\n", store, kOpNames[entry.first]);
        }
    }
    std::printf("machine model: %zu sequences, %zu steps: %zu writes (%zu of zeros), %zu backups (%zu full, %zu "
                "ended at a crash point), %zu restores (%zu units excused: taken by another host's hand-back); "
                "another host's snapshots: %zu taken, %zu handed back (%zu with writes since), %zu hand-backs "
                "refused; %zu pauses, %zu clears (%zu with a snapshot out), %zu new epochs, %zu ends, %zu answers "
                "of request 6, %zu hosts died between steps, %zu reboots; %zu kills inside an update (at %zu of "
                "%zu stores), %zu after one, %zu torn updates first met by a write; %zu failing sequences\n",
                counts.sequences, counts.steps, counts.writes, counts.zeroWrites, counts.backups, counts.fullBackups,
                counts.crashedBackups, counts.restores, counts.lostBlocksExcused, counts.foreignTakes,
                counts.foreignHandBacks, counts.handBacksWhileWritten, counts.refusedHandBacks, counts.pauses,
                counts.clears, counts.clearsWithSnapshotOut, counts.newEpochs, counts.ends, counts.describes,
                counts.deaths, counts.reboots, counts.kills, hit, points, counts.killsAfter,
                counts.firstAfterTornIsWrite, counts.failures);
    if (only == 0 && sequences >= kBudgetSequences) {
        EXPECT_EQ(hit, points) << "a store of some update was never the one a kill ended";
        EXPECT_GT(counts.firstAfterTornIsWrite, 0u);
        EXPECT_GT(counts.handBacksWhileWritten, 0u);
        EXPECT_GT(counts.clearsWithSnapshotOut, 0u);
    }
}

} // namespace

/*
 * Makes full and incremental backups of a machine's volume from a driver's bitmap of changed
 * blocks, and carries the command-line entry points for backup, restore and verify. A backup locks
 * the repository, checks the last backup's chain on a worker, takes the driver's bitmap into a
 * journal, copies the ranges named there, and acknowledges the journal last. That order matters: a
 * run ending at any step must leave the changes pending or a full copy owed. Restore and verify
 * share an argument parser and both go through RestoreImage, verify into a temporary file that it
 * compares with the machine's image.
 */
#include "tools/backup.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "kestrovan/hostkit.h"
#include "tools/blocks.h"
#include "tools/change_log.h"
#include "tools/copy.h"
#include "tools/explain.h"
#include "tools/file_io.h"
#include "tools/machine.h"
#include "tools/report.h"
#include "tools/repository.h"
#include "tools/restore.h"
#include "tools/usage.h"
#include "tools/workers.h"

namespace kvtool {

namespace {

// Bits of DriverInfo::state. With this repository's tag, state 3 needs no request to the driver,
// while state 1 is a paused run that Exchange resumes without forcing a full copy.
constexpr uint32_t kEpochRunning = 1, kTracking = 2;

// The driver's info record, read field by field.
struct DriverInfo {
    uint64_t tag = 0;
    uint32_t epoch = 0;
    // Sectors covered by one bit of the bitmap; Copy multiplies it by KVHK_SECTOR_BYTES to get a
    // block's size in bytes.
    uint32_t granularity = 0;
    uint64_t volumeBytes = 0;
    uint64_t bitmapBytes = 0;
    uint32_t state = 0;
};

// Mixes the clock into the random bits because the standard lets random_device be deterministic,
// which could give two repositories the same tag. The multiplication binds before the xor. A
// result of 0 becomes 1, so no repository gets the tag 0 that OpenRepository gives an identity
// before choosing one.
uint64_t NewTag() {
    std::random_device device;
    const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t tag = (uint64_t{device()} << 32 | device()) ^ now * 0x9E3779B97F4A7C15ull;
    return tag == 0 ? 1 : tag;
}

// Lets BackupRun work on a Machine through the BackupSource interface. It owns the machine, so it
// has to outlive the run that reads the image path and mounts the volume.
class MachineSource : public BackupSource {
public:
    explicit MachineSource(std::unique_ptr<Machine> machine) : machine_(std::move(machine)) {}
    uint64_t VolumeBytes() const override { return machine_->VolumeBytes(); }
    uint32_t SectorBytes() const override { return machine_->SectorBytes(); }
    std::string ImagePath() const override { return machine_->Paths().image; }
    bool Mount(HostBackend &host, char letter, std::string *error) override {
        return MountMachine(host, *machine_, letter, error);
    }

private:
    std::unique_ptr<Machine> machine_;
};

// The state of one backup, used for a single Run: fields such as last_, distrust_ and idle_ are
// set along the way and not reset. OpenRepository decides what the backup could build on, Exchange
// whether an increment is still possible, and Copy acts on both.
class BackupRun {
public:
    BackupRun(const BackupOptions &o, BackupSource &source, HostBackend &host, std::ostream &out, std::ostream &err,
              BackupResult *r)
        : o_(o), source_(source), host_(host), out_(out), err_(err), r_(*r), repo_(o.repo) {}

    int Run() {
        int status = OpenRepository();
        if (status == kExitOk) status = Steps();
        // The chain's check uses this run: where the run ended before it was
        // awaited, it still ends first.
        Workers::Serial().Wait(&chain_.group);
        return status;
    }

private:
    // Undoes its steps in reverse, also after a failure: a failed mount still unloads the module.
    // The journal is closed before the unmount because its folder may lie on a drive that goes
    // away with it. A failed unload changes the status only if everything before it succeeded, so
    // the first failure decides the exit code.
    int Steps() {
        std::string error;
        int status = kExitOk;
        // A host that has the module loaded already keeps it.
        const bool load = host_.CreateObject() == nullptr;
        if (load && !host_.LoadModule(&error)) return Fail(error);
        if (!source_.Mount(host_, o_.drive, &error)) {
            status = Fail(error);
        } else {
            // Mounted until the acknowledgement: natively the journal's folder
            // is a drive of the stand-in too, and unmounting takes every drive.
            status = TakeBitmap();
            if (status == kExitOk) status = Copy();
            journal_.reset();
            host_.UnmountVolume();
        }
        if (load && !host_.UnloadModule(&error) && status == kExitOk) status = Fail(error);
        return status;
    }

    // Differs from Fail only in the exit code: Refuse is for a request or repository that cannot
    // be accepted, Fail for an operation that went wrong.
    int Refuse(const std::string &message) {
        err_ << "kestrovan: backup: " << message << "\n";
        return kExitUsage;
    }
    int Fail(const std::string &message) {
        err_ << "kestrovan: backup: " << message << "\n";
        return kExitFailed;
    }
    // Prints the failure itself, so callers only pass on a status; printing again would report the
    // same error twice.
    bool Ok(const char *call, ResultCode code) {
        if (code == 0) return true;
        err_ << "kestrovan: backup: " << call << " failed: " << DescribeCode(code) << "\n";
        return false;
    }
    // True when the run is to stop there (stopAtCrash); else it does not return.
    bool CrashIf(CrashPoint point, const char *where) {
        if (o_.crashAt != point) return false;
        if (o_.stopAtCrash) return true;
        // std::endl rather than a newline, because the stream has to be flushed before the process
        // ends without its normal cleanup. CrashNow must not return: no value is returned after
        // it.
        err_ << "kestrovan: backup: ending abruptly " << where << " (--crash-at)" << std::endl;
        files::CrashNow();
    }

    // The repository's identity against the machine's volume, the last
    // backup's chain, what a crashed run left.
    int OpenRepository() {
        std::string error;
        // The tag stays 0 because a machine brings none of its own. Only the two sizes are
        // compared with the repository's identity below.
        const RepositoryIdentity volume{source_.VolumeBytes(), source_.SectorBytes(), 0};
        if (files::Exists(o_.repo) && !files::IsFolder(o_.repo)) return Refuse(o_.repo + " is not a folder");
        // A lambda because it is asked twice, before the lock and again under it: the folder's
        // content can change while this run has no lock yet.
        auto foreign = [&] { return !repo_.Exists() && !Repository::OnlyLeftovers(files::List(o_.repo)); };
        const std::string notOurs = o_.repo + " is not a backup repository (and not empty)";
        // Refused before the lock's file is made in it.
        if (files::IsFolder(o_.repo) && foreign()) return Refuse(notOurs);
        if (!files::MakeFolder(o_.repo, &error)) return Fail(error);
        // Held from before the number is picked to the end of the run, so
        // that no two backups share a number or a journal.
        uint64_t holder = 0;
        // A holder of 0 means the other run's pid is not known, and the message then leaves it
        // out.
        switch (lock_.Take(repo_.LockPath(), &holder, &error)) {
        case FileLock::kTaken: break;
        case FileLock::kBusy:
            return Refuse("another backup of " + o_.repo + " is running" +
                          (holder != 0 ? " (pid " + std::to_string(holder) + ")" : std::string()));
        case FileLock::kFailed: return Fail(error);
        }
        if (!repo_.Exists()) {
            // A first backup that ended abruptly left only its own files.
            if (foreign()) return Refuse(notOurs);
            identity_ = volume;
            identity_.tag = NewTag();
            if (!repo_.Create(identity_, &error)) return Fail(error);
        } else if (!repo_.ReadIdentity(&identity_, &error)) {
            return Refuse(error);
        }
        // The bitmap's bits and the copied offsets make sense only for a volume of the same size
        // and sectors. A repository just created passes, since its identity was copied from the
        // volume.
        if (identity_.volumeBytes != volume.volumeBytes || identity_.sectorBytes != volume.sectorBytes)
            return Refuse(o_.repo + " keeps a volume of " + std::to_string(identity_.volumeBytes) +
                          " bytes in sectors of " + std::to_string(identity_.sectorBytes) + "; the machine's has " +
                          std::to_string(volume.volumeBytes) + " in sectors of " + std::to_string(volume.sectorBytes));
        // Listed once, under the lock and before this run writes any backup data, so the temporary
        // files ChainChecked later deletes from this list are earlier runs' and not this one's.
        names_ = files::List(o_.repo);
        last_ = Repository::LastIn(names_);
        // Reading and hashing every manifest of the chain was a third of a
        // backup with nothing to copy: it runs beside the module's open, and
        // its answer is awaited before anything changes the driver's state
        // or the repository.
        if (last_ > 0)
            Workers::Serial().Post(&chain_.group, [this] {
                // Runs beside the main thread without a lock: it reads repo_ and last_, which stay
                // unchanged meanwhile, and writes only chain_.distrust, which is read after the
                // Wait. The first test that fails gives the reason. Example: a run ended after
                // writing manifest 7 but before WriteAcknowledged, so the record still says 6
                // while last_ is 7, and the next backup is a full copy.
                std::vector<Manifest> chain;
                Repository::Acknowledged ack;
                std::string digest, error;
                if (!repo_.Chain(last_, &chain, &error) || !repo_.DataSound(chain, &error))
                    chain_.distrust = "the repository's last backup (" + std::to_string(last_) +
                                      ") cannot be restored: " + error;
                else if (!repo_.ReadAcknowledged(&ack))
                    chain_.distrust = "the repository does not say which backup its journal's changes went to";
                else if (ack.number != last_)
                    chain_.distrust = "the journal's changes went to backup " + std::to_string(ack.number) +
                                      ", and the repository's newest backup is " + std::to_string(last_);
                else if (!repo_.ManifestDigest(last_, &digest, &error) || digest != ack.manifestSha256)
                    chain_.distrust = "backup " + std::to_string(last_) +
                                      " is not the one the journal's changes went to (its manifest changed)";
            });
        return kExitOk;
    }

    // Once the chain's check is done: what runs that ended abruptly left
    // behind, their temporary files, is gone. A chain that cannot be
    // restored, or a newest backup the journal did not acknowledge, is no
    // base for an increment (distrust_: the full copy's reason).
    void ChainChecked() {
        // Must come before the journal is opened and before MonitorRequest1, because the answer
        // decides whether an increment is allowed. For a first backup nothing was posted and
        // chain_.distrust is empty.
        Workers::Serial().Wait(&chain_.group);
        if (distrust_.empty()) distrust_ = chain_.distrust;
        for (const std::string &name : names_)
            if (name.find(".tmp-") != std::string::npos) files::Remove(files::Join(o_.repo, name));
        names_.clear();
    }

    // The module's whole sequence, up to the bitmap recorded in the journal.
    int TakeBitmap() { return Talk(); }

    // Owns the monitor from creation to release. The creator is released before the null check so
    // that it goes in both cases, and the volume is closed before the monitor is released. A
    // failed close spoils only a good status; the bitmap is by then in the journal, or was left
    // with the driver, so no change is lost by skipping Copy.
    int Talk() {
        void *made = nullptr;
        if (!Ok("VXCreateObject", host_.CreateObject()(VX_VERSION, VX_IID_DISK_MONITOR, &made))) return kExitFailed;
        auto *creator = static_cast<VxCreator *>(made);
        VxDiskMonitor *m = creator->vtbl->CreateInstance(creator VX_EDX_ARG);
        creator->vtbl->Release(creator);
        if (m == nullptr) return Fail("CreateInstance made no monitor");
        int status = kExitFailed;
        if (Ok("OpenDrive", m->vtbl->OpenDrive(m VX_EDX_ARG, o_.drive))) {
            status = Exchange(m);
            if (!Ok("CloseVolume", m->vtbl->CloseVolume(m VX_EDX_ARG)) && status == kExitOk) status = kExitFailed;
        }
        m->vtbl->Release(m);
        return status;
    }

    // Converts the raw record: driverQword2 counts sectors and becomes bytes. On failure neither
    // output is touched. Callers ask for the raw record too because the journal takes that form.
    bool Info(VxDiskMonitor *m, DriverInfo *d, MonitorBitmapInfo *raw = nullptr) {
        MonitorBitmapInfo info;
        // Fields the call leaves unwritten then read as 0, and Exchange turns away a zero
        // granularity or bitmap size.
        std::memset(&info, 0, sizeof info);
        if (!Ok("GetMonitorBitmapInfo", m->vtbl->GetMonitorBitmapInfo(m VX_EDX_ARG, &info))) return false;
        if (raw != nullptr) *raw = info;
        d->tag = info.driverQword1;
        d->volumeBytes = info.driverQword2 * KVHK_SECTOR_BYTES;
        d->granularity = info.driverDword1;
        d->bitmapBytes = info.bitmapSize;
        d->state = info.driverDword2;
        d->epoch = info.driverDword3;
        return true;
    }

    // Works in a fixed order: read the state, settle the chain's check, open the journal, start or
    // resume tracking, then take the bitmap between the journal's Begin and Record. Returning
    // kExitOk means that Copy can go on, with idle_ telling whether a bitmap was taken at all.
    int Exchange(VxDiskMonitor *m) {
        MonitorBitmapInfo raw;
        if (!Info(m, &info_, &raw)) return kExitFailed;
        ChainChecked();
        std::string error;
        journal_ = ChangeLog::Open(o_.repo, &error);
        if (!journal_) return Fail(error);
        const bool ours = (info_.state & kEpochRunning) && info_.tag == identity_.tag;
        // A run this backup starts is continuous with nothing before it: a
        // driver that restarted starts its epochs again from 1 with the same
        // tag, which the journal cannot tell from the run it knew.
        if (!ours && last_ > 0 && distrust_.empty())
            distrust_ = "no tracking run of this repository was running (the driver restarted, or another "
                        "tag took the volume)";
        if (!ours || !(info_.state & kTracking)) {
            // A new epoch for this repository's tag (or the paused one resumed).
            uint32_t epoch = 0;
            // The 64-bit tag travels as two halves, the low one first: 0x1122334455667788 is
            // passed as 0x55667788 and 0x11223344.
            if (!Ok("MonitorRequest1", m->vtbl->MonitorRequest1(m VX_EDX_ARG, static_cast<uint32_t>(identity_.tag),
                                                                static_cast<uint32_t>(identity_.tag >> 32), &epoch)))
                return kExitFailed;
            // Read again because the request changed the state and epoch; the manifest takes its
            // epoch from info_ and the journal records raw.
            if (!Info(m, &info_, &raw)) return kExitFailed;
        }
        // Copy divides by the block size, so granularity must not be 0, and the bitmap's size has
        // to fit the 32-bit length passed to GetMonitorBitmap. A different volume size would make
        // the bits point at the wrong offsets.
        if (info_.granularity == 0 || info_.bitmapBytes == 0 || info_.bitmapBytes > 0xFFFFFFFFull ||
            info_.volumeBytes != identity_.volumeBytes)
            return Fail("the driver reports granularity " + std::to_string(info_.granularity) + ", a bitmap of " +
                        std::to_string(info_.bitmapBytes) + " bytes and a volume of " +
                        std::to_string(info_.volumeBytes) + " bytes");
        r_.granularity = info_.granularity;
        // Nothing set since the last hand-back, nothing pending: no hand-back
        // and no record (writes from now on stay in the driver's bitmap).
        idle_ = last_ > 0 && distrust_.empty() && raw.driverQword3 == 0 &&
                !(raw.driverDword2 & KVHK_DRIVER_MISSED_WRITES) && journal_->Idle(raw);
        // Distrust rules this shortcut out, because a full copy is then owed even if no block
        // changed. Copy sees idle_ and only reports the last backup.
        if (idle_) return kExitOk;
        std::vector<uint8_t> bitmap(static_cast<size_t>(info_.bitmapBytes));
        // From the hand-back until the record is durable the changes exist
        // only in this process: the journal marks the hand-back first, so
        // that a run ending in between leaves a full copy owed, not a gap.
        if (!journal_->Begin(&error)) return Fail(error);
        const ResultCode handed =
            m->vtbl->GetMonitorBitmap(m VX_EDX_ARG, bitmap.data(), static_cast<uint32_t>(bitmap.size()));
        if (!Ok("GetMonitorBitmap", handed)) {
            // Begin has already marked a hand-back, so the journal has to hear that the call
            // failed, and with which code; otherwise the mark would stay and a full copy would be
            // owed.
            if (!journal_->NothingHandedBack(handed, &error)) return Fail(error);
            return kExitFailed;
        }
        if (CrashIf(CrashPoint::kBeforeRecord, "after the hand-back, before its record in the journal"))
            return kBackupCrashed;
        if (!journal_->Record(raw, bitmap, &error)) return Fail(error);
        // Counts this hand-back only. Changes still pending from earlier runs are copied too, so
        // the increment can hold more blocks than this number says.
        r_.changedBlocks = kvhk_count_bits(bitmap.data(), bitmap.size());
        if (CrashIf(CrashPoint::kAfterBitmap, "after the bitmap was handed back and recorded")) return kBackupCrashed;
        return kExitOk;
    }

    // The pending changes (or the whole volume) into a new backup.
    int Copy() {
        if (idle_) {
            out_ << "nothing changed since backup " << last_ << ": no backup made\n";
            r_.number = last_;
            return kExitOk;
        }
        std::string error, reason;
        std::vector<uint8_t> pending;
        // The journal answers with all changes not yet acknowledged, a reason if they cannot serve
        // as an increment, and the sequence to acknowledge once they are copied.
        if (!journal_->Pending(&pending, &reason, &sequence_, &error)) return Fail(error);
        Manifest m;
        m.number = last_ + 1;
        // The journal's own reason goes before distrust_. With last_ at 3 and no reason this
        // becomes backup 4, an increment with parent 3; with any reason it is still number 4, but
        // full and with parent 0.
        if (reason.empty()) reason = distrust_;
        m.full = last_ == 0 || !reason.empty();
        // Reached when a bitmap was taken but neither it nor earlier runs left a bit set. A full
        // copy skips this test, since it is owed whatever the bitmap says.
        if (!m.full && kvhk_bitmap_clear(pending.data(), pending.size())) {
            out_ << "nothing changed since backup " << last_ << ": no backup made\n";
            r_.number = last_;
            return kExitOk;
        }
        m.reason = last_ == 0 ? "the first backup of this repository" : reason;
        m.parent = m.full ? 0 : last_;
        m.volume = identity_.Label();
        m.volumeBytes = identity_.volumeBytes;
        m.tag = info_.tag;
        m.epoch = info_.epoch;
        m.granularity = info_.granularity;

        File image;
        if (!image.OpenRead(source_.ImagePath(), &error)) return Fail(error);
        std::vector<ByteRange> ranges;
        uint64_t total = 0;
        if (m.full) {
            uint64_t start = 0, end = 0;
            // Collects only the ranges NextData reports, so holes in the image are not read. Data
            // at 0 to 4096 and 8192 to 12288 gives two ranges and a total of 8192. Each search
            // starts where the last range ended.
            for (uint64_t at = 0; image.NextData(at, m.volumeBytes, &start, &end); at = end) {
                ranges.push_back({start, end - start});
                total += end - start;
            }
        } else {
            // Runs of set blocks with clear gaps of up to mergeGapBytes read as
            // one: fewer, larger reads.
            const uint64_t blockBytes = uint64_t{info_.granularity} * KVHK_SECTOR_BYTES;
            kvhk_extents walk;
            // The gap is given in whole blocks, rounded down: with blocks of 4096 bytes, a
            // mergeGapBytes of 10000 allows gaps of 2 blocks, and one below 4096 merges nothing.
            if (kvhk_extents_begin(&walk, pending.data(), pending.size(), info_.granularity, m.volumeBytes,
                                   o_.mergeGapBytes / blockBytes) != KVHK_OK)
                return Fail("the journal's pending bitmap cannot be read as extents");
            // Extents arrive in batches until one comes back empty: 600 of them take calls
            // returning 256, 256, 88 and 0.
            kvhk_extent batch[256];
            for (size_t got; (got = kvhk_extents_next(&walk, batch, 256)) > 0;)
                for (size_t i = 0; i < got; ++i) ranges.push_back({batch[i].offset, batch[i].length});
            for (const ByteRange &range : ranges) total += range.length;
        }

        // Written under a temporary name in the same folder and renamed when complete, so the
        // final name does not stand for a half-written file.
        const std::string dataPath = repo_.DataPath(m.number);
        const std::string temporary = files::TemporaryBeside(dataPath);
        File data;
        if (!data.CreateAlways(temporary, &error)) return Fail(error);
        // Written once, flushed, read only by a restore: around the cache.
        data.DirectWrites();
        Progress progress(o_.quiet ? nullptr : &err_, "copying", total);
        const uint64_t half = total / 2;
        const bool copied = CopyRanges(image, ranges, data, kCopyBufferBytes, m.full, progress, &m.extents, &m.dataBytes,
                                       [&](uint64_t done) {
                                           // The callback has no way to stop CopyRanges, so this
                                           // crash point works only when the process really ends;
                                           // with stopAtCrash set the copy runs through. With a
                                           // total of 1000 it fires at the first report of 500 or
                                           // more.
                                           if (done >= half && !o_.stopAtCrash)
                                               CrashIf(CrashPoint::kMidCopy, "in the middle of the copy");
                                       },
                                       &error);
        progress.Done();
        // Flushed before the rename, or the final name could outlive a power cut without its data.
        // The file is closed before it is removed or renamed because Windows may refuse either on
        // an open file.
        if (!copied || !data.Flush(&error)) {
            data.Close();
            files::Remove(temporary);
            return Fail(error);
        }
        data.Close();
        // Named before the journal's acknowledgement: a run that ends between
        // the two leaves the changes pending on a backup that is the newest.
        Repository::Acknowledged ack{m.number, {}};
        // The order carries the guarantee: data first, so that no manifest names a missing file,
        // then the manifest, then its digest in the acknowledged record, which the next run's
        // chain check compares. The first failure skips the rest.
        if (!files::Replace(temporary, dataPath, &error) || !repo_.WriteManifest(m, &error) ||
            !repo_.ManifestDigest(m.number, &ack.manifestSha256, &error) || !repo_.WriteAcknowledged(ack, &error))
            return Fail(error);
        if (CrashIf(CrashPoint::kBeforeAck, "with the backup durable, before its acknowledgement"))
            return kBackupCrashed;
        // Only now may the journal drop the changes. If this fails the backup still exists, and
        // the changes stay pending for the next run to copy again on top of it.
        if (!journal_->Acknowledge(sequence_, &error)) return Fail(error);

        // These fields are filled only after the acknowledgement, so a failed run leaves them as
        // the caller had them; granularity and changedBlocks may already be set.
        r_.number = m.number;
        r_.full = m.full;
        r_.reason = m.reason;
        r_.extents = m.extents.size();
        r_.bytes = m.dataBytes;
        out_ << "backup " << m.number << ": ";
        if (m.full) out_ << "full copy (" << m.reason << "), ";
        else out_ << "increment on backup " << m.parent << ", " << r_.changedBlocks << " blocks handed back, ";
        out_ << m.extents.size() << " extents, " << FormatBytes(m.dataBytes) << " copied to " << o_.repo << "\n";
        return kExitOk;
    }

    // References to the caller's objects, which must outlive the run; the result pointer is
    // dereferenced in the constructor and must not be null.
    const BackupOptions &o_;
    BackupSource &source_;
    HostBackend &host_;
    std::ostream &out_, &err_;
    BackupResult &r_;
    Repository repo_;
    FileLock lock_; // one backup of the repository at a time
    RepositoryIdentity identity_;
    // Open from Exchange until Steps resets it, just before the unmount.
    std::unique_ptr<ChangeLog> journal_;
    // Number of the newest backup found, 0 when there is none.
    uint32_t last_ = 0;
    std::vector<std::string> names_; // the repository's, as the run found it
    struct {
        Workers::Group group;
        std::string distrust;
    } chain_; // the check of the last backup's chain
    std::string distrust_; // why the journal's pending changes are no base
    DriverInfo info_;
    // Handed out by Pending and given back to Acknowledge, so that exactly the changes that were
    // copied are settled.
    uint64_t sequence_ = 0;
    bool idle_ = false; // nothing to hand back, nothing pending
};

} // namespace

// Leaves *point alone when the name is unknown. A name added here also belongs in the usage
// message in RunBackup, which spells the list out.
bool ParseCrashPoint(const std::string &text, CrashPoint *point) {
    const struct {
        const char *name;
        CrashPoint point;
    } kPoints[] = {{"before-record", CrashPoint::kBeforeRecord},
                   {"after-bitmap", CrashPoint::kAfterBitmap},
                   {"mid-copy", CrashPoint::kMidCopy},
                   {"before-ack", CrashPoint::kBeforeAck}};
    for (const auto &p : kPoints)
        if (text == p.name) return *point = p.point, true;
    return false;
}

int Backup(const BackupOptions &options, BackupSource &source, HostBackend &host, std::ostream &out,
           std::ostream &err, BackupResult *result) {
    return BackupRun(options, source, host, out, err, result).Run();
}

// Opens the machine before any repository is touched, so a bad machine folder is a usage error
// that leaves nothing behind.
int Backup(const BackupOptions &options, HostBackend &host, std::ostream &out, std::ostream &err,
           BackupResult *result) {
    std::string error;
    std::unique_ptr<Machine> machine = Machine::Open(options.machine, false, &error);
    if (!machine) return err << "kestrovan: backup: " << options.machine << ": " << error << "\n", kExitUsage;
    MachineSource source(std::move(machine));
    return Backup(options, source, host, out, err, result);
}

// Nine digits at most keep the value at or below 999999999, so the callers' casts to uint32_t lose
// nothing. "42" builds 4, then 42; "007" gives 7. Zero is refused because RestoreArgs uses 0 for
// no --at. *number is written only on success.
bool ParseBackupNumber(const std::string &text, uint64_t *number) {
    if (text.empty() || text.size() > 9) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v == 0) return false;
    *number = v;
    return true;
}

// Only the path outlives the call, as the machine object is destroyed on return. On failure the
// folder is put in front of the message that Open left in *error, so error must not be null.
bool MachineImage(const std::string &dir, std::string *image, std::string *error) {
    std::unique_ptr<Machine> machine = Machine::Open(dir, false, error);
    if (!machine) return *error = dir + ": " + *error, false;
    *image = machine->Paths().image;
    return true;
}

// The first variable that names an existing folder wins; an unset, empty or stale one is passed
// over rather than failing the command.
std::string TemporaryFolder() {
    for (const char *name : {"TMPDIR", "TEMP", "TMP"}) {
        const char *value = std::getenv(name);
        if (value != nullptr && *value != '\0' && files::IsFolder(value)) return value;
    }
#ifdef _WIN32
    return ".";
#else
    return "/tmp";
#endif
}

// Arguments are read from left to right and the first bad one ends the command, so --help prints
// only if nothing before it was wrong. The checks for missing parts wait until all arguments are
// read, which lets options stand on either side of the folder.
int RunBackup(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    BackupOptions o;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") return PrintCommandHelp(out, "backup"), kExitOk;
        if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--to" || a == "--crash-at" || a == "--drive") {
            if (i + 1 >= args.size()) return UsageError(err, a + " needs a value", "backup");
            const std::string &v = args[++i];
            // A crash point that parses well goes on to the --drive test, which is false for it,
            // so nothing further happens.
            if (a == "--to") o.repo = v;
            else if (a == "--crash-at" && !ParseCrashPoint(v, &o.crashAt))
                return UsageError(err, "--crash-at " + v + ": after-bitmap, mid-copy, before-ack or before-record",
                                  "backup");
            else if (a == "--drive") {
                // The casts to unsigned char are needed because isalpha and toupper are undefined
                // for negative values, which a plain char can hold.
                if (v.size() != 1 || !std::isalpha(static_cast<unsigned char>(v[0])))
                    return UsageError(err, "--drive " + v + ": a letter", "backup");
                o.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
            }
        } else if (!a.empty() && a[0] == '-') {
            return UsageError(err, "unknown option '" + a + "'", "backup");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 1) return UsageError(err, "backup takes one machine folder", "backup");
    if (o.repo.empty()) return UsageError(err, "backup needs --to REPO", "backup");
    o.machine = positional[0];
    std::unique_ptr<HostBackend> host = MakeHostBackend();
    BackupResult result;
    return Backup(o, *host, out, err, &result);
}

namespace {

// REPO, --to IMAGE, --at N, --force, --quiet.
struct RestoreArgs {
    std::vector<std::string> positional;
    std::string to;
    // 0 means that no --at was given and is passed to RestoreImage as it is.
    uint64_t at = 0;
    bool force = false, quiet = false, help = false;
};

// With allowTarget false, --to and --force match no branch and end as unknown options, which is
// how verify rejects them. Help is only noted, so a bad argument after --help still wins, and each
// command prints its own help text.
bool ParseRestoreArgs(const std::vector<std::string> &args, bool allowTarget, RestoreArgs *r, std::string *error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") r->help = true;
        else if (a == "--force" && allowTarget) r->force = true;
        else if (a == "--quiet") r->quiet = true;
        else if ((a == "--to" && allowTarget) || a == "--at") {
            if (i + 1 >= args.size()) return *error = a + " needs a value", false;
            const std::string &v = args[++i];
            if (a == "--to") r->to = v;
            else if (!ParseBackupNumber(v, &r->at)) return *error = "--at " + v + ": not a backup number", false;
        } else if (!a.empty() && a[0] == '-') {
            return *error = "unknown option '" + a + "'", false;
        } else {
            r->positional.push_back(a);
        }
    }
    return true;
}

} // namespace

int RunRestore(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    RestoreArgs r;
    std::string error;
    if (!ParseRestoreArgs(args, true, &r, &error)) return UsageError(err, error, "restore");
    if (r.help) return PrintCommandHelp(out, "restore"), kExitOk;
    if (r.positional.size() != 1) return UsageError(err, "restore takes one repository", "restore");
    if (r.to.empty()) return UsageError(err, "restore needs --to IMAGE", "restore");
    // The driver never sees a restore's writes: onto a machine's own image
    // they would be in no later backup.
    const MachinePaths machine = MachinePathsOf(files::Parent(r.to));
    // Both tests are needed: the folder must hold a machine's state, and the target must be that
    // machine's image. Another file in the same folder can still be written. SameFile compares
    // files rather than spellings of a path.
    if (files::Exists(machine.state) && files::SameFile(machine.image, r.to))
        return err << "kestrovan: restore: " << r.to << " is the image of the machine " << machine.dir
                   << ": write it through the machine, not around its driver\n",
               kExitUsage;
    const RestoreOutcome o =
        RestoreImage(r.positional[0], static_cast<uint32_t>(r.at), r.to, r.force, r.quiet ? nullptr : &err);
    if (o.status != kExitOk) return err << "kestrovan: restore: " << o.error << "\n", o.status;
    out << "restored backup " << o.at << " to " << r.to << " (" << o.volumeBytes << " bytes, " << o.bytesWritten
        << " bytes from the repository)\n";
    return kExitOk;
}

// Restores the backup in full and compares it with the image as it is now, so a machine written to
// since that backup gives a mismatch. A mismatch exits with kExitFailed, like an error, so a
// script can rely on the exit code.
int RunVerify(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    RestoreArgs r;
    std::string error;
    if (!ParseRestoreArgs(args, false, &r, &error)) return UsageError(err, error, "verify");
    if (r.help) return PrintCommandHelp(out, "verify"), kExitOk;
    if (r.positional.size() != 2) return UsageError(err, "verify takes a repository and a machine", "verify");
    const std::string &repo = r.positional[0];
    std::string image;
    if (!MachineImage(r.positional[1], &image, &error)) return err << "kestrovan: verify: " << error << "\n", kExitUsage;
    // The fixed base name lets a later verify find and clear what an interrupted one left, while
    // TemporaryBeside gives this run its own file.
    const std::string scratch = files::Join(TemporaryFolder(), "kestrovan-verify");
    files::RemoveStaleTemporaries(scratch);
    const std::string temporary = files::TemporaryBeside(scratch);
    const RestoreOutcome o = RestoreImage(repo, static_cast<uint32_t>(r.at), temporary, false, r.quiet ? nullptr : &err);
    if (o.status != kExitOk) return err << "kestrovan: verify: " << o.error << "\n", o.status;
    Comparison c;
    const bool compared = CompareFiles(temporary, image, &c, r.quiet ? nullptr : &err, &error);
    // Removed before the result is looked at, so a failed comparison does not leave the restored
    // copy behind.
    files::Remove(temporary);
    if (!compared) return err << "kestrovan: verify: " << error << "\n", kExitFailed;
    out << "backup " << o.at << " restored  SHA-256 " << c.shaA << "\n"
        << "machine's image     SHA-256 " << c.shaB << "\n";
    // UINT64_MAX stands for no difference, because 0 is a real answer: the first byte differs.
    if (c.firstDifference == UINT64_MAX) return out << "match\n", kExitOk;
    out << "MISMATCH: first difference at byte " << c.firstDifference;
    if (c.sizeA != c.sizeB) out << " (the restored image holds " << c.sizeA << " bytes, the machine's " << c.sizeB << ")";
    out << "\n";
    return kExitFailed;
}

} // namespace kvtool

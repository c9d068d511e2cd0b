#include "backup/backup.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "kestrovan/hostkit.h"
#include "protocol/monitor_protocol.h"
#include "backup/blocks.h"
#include "backup/change_log.h"
#include "backup/copy.h"
#include "hostio/explain.h"
#include "hostio/file_io.h"
#include "hostio/format.h"
#include "backup/repository.h"
#include "backup/restore.h"
#include "backup/workers.h"

namespace kvtool {

namespace {

constexpr uint32_t kEpochRunning = kv::kStateEpochRunning, kTracking = kv::kStateTracking;

// The driver's info record, read field by field.
struct DriverInfo {
    uint64_t tag = 0;
    uint32_t epoch = 0;
    uint32_t granularity = 0;
    uint64_t volumeBytes = 0;
    uint64_t bitmapBytes = 0;
    uint32_t state = 0;
};

uint64_t NewTag() {
    std::random_device device;
    const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t tag = (uint64_t{device()} << 32 | device()) ^ now * 0x9E3779B97F4A7C15ull;
    return tag == 0 ? 1 : tag;
}

class BackupRun {
public:
    BackupRun(const BackupOptions &o, BackupSource &source, HostBackend &host, std::ostream &out, std::ostream &err,
              BackupResult *r)
        : o_(o), source_(source), host_(host), out_(out), err_(err), r_(*r), repo_(o.repo) {}

    Status Run() {
        Status status = OpenRepository();
        if (status == Status::kOk) status = Steps();
        // The chain's check uses this run: where the run ended before it was
        // awaited, it still ends first.
        Workers::Serial().Wait(&chain_.group);
        return status;
    }

private:
    Status Steps() {
        std::string error;
        Status status = Status::kOk;
        // A host that has the module loaded already keeps it.
        const bool load = host_.CreateObject() == nullptr;
        if (load && !host_.LoadModule(&error)) return Fail(error);
        if (!source_.Mount(host_, o_.drive, &error)) {
            status = Fail(error);
        } else {
            // Mounted until the acknowledgement: natively the journal's folder
            // is a drive of the stand-in too, and unmounting takes every drive.
            status = TakeBitmap();
            if (status == Status::kOk) status = Copy();
            journal_.reset();
            host_.UnmountVolume();
        }
        if (load && !host_.UnloadModule(&error) && status == Status::kOk) status = Fail(error);
        return status;
    }

    Status Refuse(const std::string &message) {
        err_ << "kestrovan: backup: " << message << "\n";
        return Status::kBadInput;
    }
    Status Fail(const std::string &message) {
        err_ << "kestrovan: backup: " << message << "\n";
        return Status::kFailed;
    }
    bool Ok(const char *call, ResultCode code) {
        if (code == 0) return true;
        err_ << "kestrovan: backup: " << call << " failed: " << DescribeCode(code) << "\n";
        return false;
    }
    // True when the run is to stop there (stopAtCrash); else it does not return.
    bool CrashIf(CrashPoint point, const char *where) {
        if (o_.crashAt != point) return false;
        if (o_.stopAtCrash) return true;
        err_ << "kestrovan: backup: ending abruptly " << where << " (--crash-at)" << std::endl;
        files::CrashNow();
    }

    // The repository's identity against the machine's volume, the last
    // backup's chain, what a crashed run left.
    Status OpenRepository() {
        std::string error;
        const RepositoryIdentity volume{source_.VolumeBytes(), source_.SectorBytes(), 0};
        if (files::Exists(o_.repo) && !files::IsFolder(o_.repo)) return Refuse(o_.repo + " is not a folder");
        auto foreign = [&] { return !repo_.Exists() && !Repository::OnlyLeftovers(files::List(o_.repo)); };
        const std::string notOurs = o_.repo + " is not a backup repository (and not empty)";
        // Refused before the lock's file is made in it.
        if (files::IsFolder(o_.repo) && foreign()) return Refuse(notOurs);
        if (!files::MakeFolder(o_.repo, &error)) return Fail(error);
        // Held from before the number is picked to the end of the run, so
        // that no two backups share a number or a journal.
        uint64_t holder = 0;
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
        if (identity_.volumeBytes != volume.volumeBytes || identity_.sectorBytes != volume.sectorBytes)
            return Refuse(o_.repo + " keeps a volume of " + std::to_string(identity_.volumeBytes) +
                          " bytes in sectors of " + std::to_string(identity_.sectorBytes) + "; the machine's has " +
                          std::to_string(volume.volumeBytes) + " in sectors of " + std::to_string(volume.sectorBytes));
        names_ = files::List(o_.repo);
        last_ = Repository::LastIn(names_);
        // Reading and hashing every manifest of the chain was a third of a
        // backup with nothing to copy: it runs beside the module's open, and
        // its answer is awaited before anything changes the driver's state
        // or the repository.
        if (last_ > 0)
            Workers::Serial().Post(&chain_.group, [this] {
                std::vector<Manifest> chain;
                Repository::Acknowledged ack;
                std::string digest, error;
                if (!repo_.Chain(last_, &chain, &error) || !repo_.DataSound(chain, &error) ||
                    (o_.checkData && !DataChecked(chain, &error)))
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
                else
                    chain_.manifests = std::move(chain); // what an increment need not store again
            });
        return Status::kOk;
    }

    bool DataChecked(const std::vector<Manifest> &chain, std::string *error) const {
        for (const Manifest &m : chain) {
            File data;
            bool damaged = false;
            if (!data.OpenRead(repo_.DataPath(m.number), error) ||
                !CheckBackup(data, m, kCopyBufferBytes, &damaged, error))
                return false;
        }
        return true;
    }

    // Once the chain's check is done: what runs that ended abruptly left
    // behind, their temporary files, is gone. A chain that cannot be
    // restored, or a newest backup the journal did not acknowledge, is no
    // base for an increment (distrust_: the full copy's reason).
    void ChainChecked() {
        Workers::Serial().Wait(&chain_.group);
        if (distrust_.empty()) distrust_ = chain_.distrust;
        for (const std::string &name : names_)
            if (name.find(".tmp-") != std::string::npos) files::Remove(files::Join(o_.repo, name));
        names_.clear();
    }

    // The module's whole sequence, up to the bitmap recorded in the journal.
    Status TakeBitmap() { return Talk(); }

    Status Talk() {
        void *made = nullptr;
        if (!Ok("VXCreateObject", host_.CreateObject()(VX_VERSION, VX_IID_DISK_MONITOR, &made))) return Status::kFailed;
        auto *creator = static_cast<VxCreator *>(made);
        VxDiskMonitor *m = creator->vtbl->CreateInstance(creator VX_EDX_ARG);
        creator->vtbl->Release(creator);
        if (m == nullptr) return Fail("CreateInstance made no monitor");
        Status status = Status::kFailed;
        if (Ok("OpenDrive", m->vtbl->OpenDrive(m VX_EDX_ARG, o_.drive))) {
            status = Exchange(m);
            if (!Ok("CloseVolume", m->vtbl->CloseVolume(m VX_EDX_ARG)) && status == Status::kOk) status = Status::kFailed;
        }
        m->vtbl->Release(m);
        return status;
    }

    bool Info(VxDiskMonitor *m, DriverInfo *d, MonitorBitmapInfo *raw = nullptr) {
        MonitorBitmapInfo info;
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

    Status Exchange(VxDiskMonitor *m) {
        MonitorBitmapInfo raw;
        if (!Info(m, &info_, &raw)) return Status::kFailed;
        ChainChecked();
        std::string error;
        journal_ = ChangeLog::Open(o_.repo, &error);
        if (!journal_) return Fail(error);
        const bool ours = (info_.state & kEpochRunning) && info_.tag == identity_.tag;
        // A run this backup starts is continuous with nothing before it: a
        // driver that restarted starts its epochs again from 1 with the same
        // tag, which the journal cannot tell from the run it knew. Durable
        // before the run starts, so a backup that ends in between owes it.
        if (!ours && !journal_->StartRun(&error)) return Fail(error);
        if (!ours || !(info_.state & kTracking)) {
            // A new epoch for this repository's tag (or the paused one resumed).
            uint32_t epoch = 0;
            if (!Ok("MonitorRequest1", m->vtbl->MonitorRequest1(m VX_EDX_ARG, static_cast<uint32_t>(identity_.tag),
                                                                static_cast<uint32_t>(identity_.tag >> 32), &epoch)))
                return Status::kFailed;
            if (!Info(m, &info_, &raw)) return Status::kFailed;
        }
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
        if (idle_) return Status::kOk;
        std::vector<uint8_t> bitmap(static_cast<size_t>(info_.bitmapBytes));
        // From the hand-back until the record is durable the changes exist
        // only in this process: the journal marks the hand-back first, so
        // that a run ending in between leaves a full copy owed, not a gap.
        if (!journal_->Begin(&error)) return Fail(error);
        const ResultCode handed =
            m->vtbl->GetMonitorBitmap(m VX_EDX_ARG, bitmap.data(), static_cast<uint32_t>(bitmap.size()));
        if (!Ok("GetMonitorBitmap", handed)) {
            if (!journal_->NothingHandedBack(handed, &error)) return Fail(error);
            return Status::kFailed;
        }
        if (CrashIf(CrashPoint::kBeforeRecord, "after the hand-back, before its record in the journal"))
            return Status::kCrashed;
        if (!journal_->Record(raw, bitmap, &error)) return Fail(error);
        r_.changedBlocks = kvhk_count_bits(bitmap.data(), bitmap.size());
        if (CrashIf(CrashPoint::kAfterBitmap, "after the bitmap was handed back and recorded")) return Status::kCrashed;
        return Status::kOk;
    }

    // The pending changes (or the whole volume) into a new backup.
    Status Copy() {
        if (idle_) {
            out_ << "nothing changed since backup " << last_ << ": no backup made\n";
            r_.number = last_;
            return Status::kOk;
        }
        std::string error, reason;
        std::vector<uint8_t> pending;
        if (!journal_->Pending(&pending, &reason, &sequence_, &error)) return Fail(error);
        Manifest m;
        m.number = last_ + 1;
        if (reason.empty()) reason = distrust_;
        m.full = last_ == 0 || !reason.empty();
        if (!m.full && kvhk_bitmap_clear(pending.data(), pending.size())) {
            out_ << "nothing changed since backup " << last_ << ": no backup made\n";
            r_.number = last_;
            return Status::kOk;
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
            for (uint64_t at = 0; image.NextData(at, m.volumeBytes, &start, &end); at = end) {
                ranges.push_back({start, end - start});
                total += end - start;
            }
        } else {
            // Runs of set blocks with clear gaps of up to mergeGapBytes read as
            // one: fewer, larger reads.
            const uint64_t blockBytes = uint64_t{info_.granularity} * KVHK_SECTOR_BYTES;
            kvhk_extents walk;
            if (kvhk_extents_begin(&walk, pending.data(), pending.size(), info_.granularity, m.volumeBytes,
                                   o_.mergeGapBytes / blockBytes) != KVHK_OK)
                return Fail("the journal's pending bitmap cannot be read as extents");
            kvhk_extent batch[256];
            for (size_t got; (got = kvhk_extents_next(&walk, batch, 256)) > 0;)
                for (size_t i = 0; i < got; ++i) ranges.push_back({batch[i].offset, batch[i].length});
            for (const ByteRange &range : ranges) total += range.length;
        }

        const std::string dataPath = repo_.DataPath(m.number), piecesPath = repo_.PiecesPath(m.number);
        const std::string temporary = files::TemporaryBeside(dataPath),
                          piecesTemporary = files::TemporaryBeside(piecesPath);
        File data, pieces;
        if (!data.CreateAlways(temporary, &error) || !pieces.CreateAlways(piecesTemporary, &error)) {
            data.Close();
            files::Remove(temporary);
            return Fail(error);
        }
        // Written once, flushed, read only by a restore: around the cache.
        data.DirectWrites();
        std::unique_ptr<HeldPieces> held;
        if (!m.full) held.reset(new HeldPieces(repo_, std::move(chain_.manifests)));
        Progress progress(o_.quiet ? nullptr : &err_, "copying", total);
        const uint64_t half = total / 2;
        const bool copied = CopyRanges(image, ranges, data, pieces, held.get(), kCopyBufferBytes, m.full, progress,
                                       &m.extents, &m.dataBytes,
                                       [&](uint64_t done) {
                                           if (done >= half && !o_.stopAtCrash)
                                               CrashIf(CrashPoint::kMidCopy, "in the middle of the copy");
                                       },
                                       &error);
        progress.Done();
        if (!copied || !data.Flush(&error) || !pieces.Flush(&error)) {
            data.Close();
            pieces.Close();
            files::Remove(temporary);
            files::Remove(piecesTemporary);
            return Fail(error);
        }
        data.Close();
        pieces.Close();
        // Named before the journal's acknowledgement: a run that ends between
        // the two leaves the changes pending on a backup that is the newest.
        // The piece file before the manifest: a backup that exists has it.
        Repository::Acknowledged ack{m.number, {}};
        if (!files::Replace(piecesTemporary, piecesPath, &error) || !files::Replace(temporary, dataPath, &error) ||
            !repo_.WriteManifest(m, &error) ||
            !repo_.ManifestDigest(m.number, &ack.manifestSha256, &error) || !repo_.WriteAcknowledged(ack, &error))
            return Fail(error);
        if (CrashIf(CrashPoint::kBeforeAck, "with the backup durable, before its acknowledgement"))
            return Status::kCrashed;
        if (!journal_->Acknowledge(sequence_, &error)) return Fail(error);

        r_.number = m.number;
        r_.full = m.full;
        r_.reason = m.reason;
        r_.extents = m.extents.size();
        r_.bytes = m.dataBytes;
        out_ << "backup " << m.number << ": ";
        if (m.full) out_ << "full copy (" << m.reason << "), ";
        else out_ << "increment on backup " << m.parent << ", " << r_.changedBlocks << " blocks handed back, ";
        out_ << m.extents.size() << " extents, " << FormatBytes(m.dataBytes) << " copied to " << o_.repo << "\n";
        return Status::kOk;
    }

    const BackupOptions &o_;
    BackupSource &source_;
    HostBackend &host_;
    std::ostream &out_, &err_;
    BackupResult &r_;
    Repository repo_;
    FileLock lock_; // one backup of the repository at a time
    RepositoryIdentity identity_;
    std::unique_ptr<ChangeLog> journal_;
    uint32_t last_ = 0;
    std::vector<std::string> names_; // the repository's, as the run found it
    struct {
        Workers::Group group;
        std::string distrust;
        std::vector<Manifest> manifests; // the chain, when it is one to build on
    } chain_; // the check of the last backup's chain
    std::string distrust_; // why the journal's pending changes are no base
    DriverInfo info_;
    uint64_t sequence_ = 0;
    bool idle_ = false; // nothing to hand back, nothing pending
};

} // namespace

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

Status Backup(const BackupOptions &options, BackupSource &source, HostBackend &host, std::ostream &out,
           std::ostream &err, BackupResult *result) {
    return BackupRun(options, source, host, out, err, result).Run();
}

} // namespace kvtool

// The demo's cycle: what the host calls and what it checks of each answer.
// How each step is told is DemoTeller's (demo_report.h).
#include "demo/demo.h"

#include "kestrovan/hostkit_bits.h"
#include "demo/demo_backup.h"
#include "demo/demo_files.h"
#include "demo/demo_report.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "protocol/monitor_protocol.h"
#include "backup/blocks.h"
#include "hostio/format.h"
#include "demo/report.h"
#include "hostio/safe_output.h"
#include "hostio/status.h"
#include "demo/workload.h"
#include "demo/written_extents.h"

namespace kvtool {

namespace {

constexpr uint64_t kDemoTag = 0x4B5644454D4F0001ull; // "KVDEMO", job 1
constexpr const char *kBitmapFile = kv::kBitmapFileName;

// The reference driver's state flags (request 6's driverDword2).
constexpr uint32_t kRunning = kv::kStateEpochRunning, kTracking = kv::kStateTracking;

// Runs on the steady clock, so a change of the system time can't bend a timing. It starts when
// built; assigning a fresh one restarts it, as Backup does between its steps.
class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double Ms() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

class Demo {
public:
    // The references are kept, not copied, so the caller's options, host and streams must outlive
    // the object. The driver is sized in sectors, hence the division.
    Demo(const DemoOptions &options, HostBackend &host, std::ostream &out, std::ostream &err, std::ostream &data)
        : o_(options), host_(host), out_(out), err_(err), data_(data), tell_(options, out, err),
          driver_(options.sizeBytes / KVHK_SECTOR_BYTES) {}

    // Bad input is sorted out before the module is loaded, so those failures have nothing to undo.
    // Once the module is loaded, every way out goes through Finish, which reads loaded_, mounted_
    // and opened_ to see what to take down.
    Status Run() {
        // An empty string means no problem. Each later check runs only while the earlier ones
        // found nothing, so the first problem is the one told.
        std::string problem = host_.CheckPlace(PlaceOf(o_));
        if (problem.empty()) {
            std::vector<NamedPath> inputs, outputs;
            if (!o_.writesPath.empty()) inputs.push_back({"--writes", o_.writesPath});
            if (!o_.jsonPath.empty()) outputs.push_back({"--json", o_.jsonPath});
            if (!o_.pngPath.empty()) outputs.push_back({"--png", o_.pngPath});
            problem = CheckOutputPaths(inputs, outputs);
        }
        if (problem.empty()) problem = MakeWorkloadOrProblem();
        // The comma operator prints the message first and then yields kBadInput as the value
        // returned.
        if (!problem.empty()) return err_ << "kestrovan: " << problem << "\n", Status::kBadInput;

        report_ = DemoReport{};
        report_.drive = o_.drive;
        report_.volumeBytes = o_.sizeBytes;
        report_.sectorBytes = o_.sectorBytes;
        report_.seed = o_.seed;
        report_.workload = o_.writesPath.empty() ? MixName(o_.mix) : "file";
        report_.tag = kDemoTag;

        tell_.Start(workload_.Rounds());
        std::string error;
        if (!host_.LoadModule(&error)) return Fail(error);
        loaded_ = true;
        tell_.Module(host_.ModulePath());
        // The sink holds a pointer to this object, so Finish must clear it before the object goes
        // away. It is set before the mount so that lines sent from then on are told too.
        if (o_.trace) host_.SetDebugSink([this](const char *line) { tell_.Debugger(line); });
        if (!host_.MountVolume(PlaceOf(o_), &driver_, &error)) return Finish(Fail(error));
        mounted_ = true;
        tell_.VolumeRoot(host_.RootDescription());

        const Status status = Host();
        if (status == Status::kOk) tell_.AllVerified(report_.pause.made);
        return Finish(status);
    }

private:
    // Returns an empty string on success. For a file the message is prefixed with the option and
    // path, so the caller prints it as it stands.
    std::string MakeWorkloadOrProblem() {
        if (o_.writesPath.empty()) {
            workload_.UseWorkload(MakeWorkload(o_.seed, o_.sizeBytes, o_.sectorBytes, o_.rounds, o_.mix));
            return "";
        }
        if (o_.writesPath == "-") UseBinaryStdin();
        // Read once to check and count, then again for each pass: a file of
        // any length costs no more memory than a short one.
        const std::string error =
            workload_.UseFile(o_.writesPath, o_.sizeBytes, o_.sectorBytes, o_.roundsGiven ? o_.rounds : 0);
        return error.empty() ? "" : "--writes " + o_.writesPath + ": " + error;
    }

    // The writes of a round (WriteSource::kPause: of the pause), each to visit.
    bool EachWrite(int round, const std::function<void(const Write &)> &visit) {
        std::string error;
        // A writes file is read again on each pass, so this can fail long after the first check
        // succeeded, with some writes already visited. The failure is told here; callers just
        // return kFailed.
        if (workload_.ForEach(round, visit, &error)) return true;
        Fail(error);
        return false;
    }

    // The host's side, from the creator to the new tag.
    Status Host() {
        void *made = nullptr;
        if (!Ok("VXCreateObject", host_.CreateObject()(VX_VERSION, VX_IID_DISK_MONITOR, &made))) return Status::kFailed;
        // Through the explicit tables, as a host in any language calls.
        auto *creator = static_cast<VxCreator *>(made);
        monitor_ = creator->vtbl->CreateInstance(creator VX_EDX_ARG);
        // The creator is needed only for this one call, so it is released before the null check
        // and neither path leaks it.
        creator->vtbl->Release(creator);
        if (monitor_ == nullptr) return Fail("CreateInstance made no monitor");

        const Stopwatch open;
        // The time is read straight after the call, before Ok looks at the result, so reporting is
        // not counted in it.
        const ResultCode opened = M().OpenDrive(monitor_ VX_EDX_ARG, o_.drive);
        report_.openMs = open.Ms();
        if (!Ok("OpenDrive", opened)) return Status::kFailed;
        // Set only after OpenDrive succeeded, since Finish calls CloseVolume only for an opened
        // monitor. A monitor that failed to open is still released.
        opened_ = true;
        uint64_t sectors = 0;
        if (!Ok("GetVolumeLength", M().GetVolumeLength(monitor_ VX_EDX_ARG, &sectors))) return Status::kFailed;
        tell_.Opened(report_.openMs, sectors);
        // The module answers in sectors and the option is in bytes, so the answer is scaled before
        // the two are compared.
        if (sectors * KVHK_SECTOR_BYTES != o_.sizeBytes)
            return Fail("the volume length " + std::to_string(sectors) + " units does not match the volume made");

        uint64_t fileBytes = 0;
        uint32_t attributes = 0;
        if (!RootFileInfo(o_.drive, kBitmapFile, &fileBytes, &attributes))
            return Fail(std::string("OpenDrive succeeded but left no ") + kBitmapFile + " in the root");
        report_.bitmapFileBytes = fileBytes;
        tell_.BitmapFile(kBitmapFile, fileBytes, attributes);

        uint32_t epoch = 0;
        // The epoch returned here is the one each later step is checked against, until EndOfCycle
        // asks for a new tag.
        if (!StartTag(kDemoTag, &epoch)) return Status::kFailed;
        tell_.Tracking(kDemoTag, epoch);
        if (!Expect("start", "MonitorRequest1", kDemoTag, kRunning | kTracking, epoch, 0)) return Status::kFailed;

        const unsigned rounds = workload_.Rounds();
        for (unsigned round = 0; round < rounds; ++round) {
            // The layout goes to the teller only for the built-in mixed workload; with a writes
            // file or another mix it gets a null pointer.
            const bool mixed = o_.writesPath.empty() && o_.mix == Mix::Mixed;
            tell_.Round(round, workload_.Describe(static_cast<int>(round)), mixed ? &workload_.Layout() : nullptr);
            // The round's writes go straight to the driver, which stands in for the volume's
            // device. They must all be recorded before Backup asks for the bitmap.
            if (!EachWrite(static_cast<int>(round), [&](const Write &w) { driver_.RecordWrite(w.offset, w.length); }))
                return Status::kFailed;
            Status status = Backup(round);
            // The pause comes after the first backup, and only if a second follows, because that
            // second backup is what shows the paused writes missing. With rounds = 1 there is no
            // pause; with 3 it falls between rounds 1 and 2.
            if (status == Status::kOk && round == 0 && rounds >= 2) status = Pause(epoch);
            if (status != Status::kOk) return status;
        }
        return EndOfCycle(epoch);
    }

    // The call takes the 64-bit tag as two 32-bit halves, low half first: 0x4B5644454D4F0001 goes
    // as 0x4D4F0001, then 0x4B564445.
    bool StartTag(uint64_t tag, uint32_t *epoch) {
        return Ok("MonitorRequest1", M().MonitorRequest1(monitor_ VX_EDX_ARG, static_cast<uint32_t>(tag),
                                                         static_cast<uint32_t>(tag >> 32), epoch));
    }

    // Gives the numbered driver fields their meaning in one place for the steps that Expect
    // checks. Backup reads the same structure directly, because it times the call.
    bool Info(InfoRecord *record) {
        MonitorBitmapInfo info;
        // Zeroed first, so a field the module doesn't fill reads as 0 and not as whatever was on
        // the stack.
        std::fill_n(reinterpret_cast<uint8_t *>(&info), sizeof info, 0);
        if (!Ok("GetMonitorBitmapInfo", M().GetMonitorBitmapInfo(monitor_ VX_EDX_ARG, &info))) return false;
        record->tag = info.driverQword1;
        record->volumeUnits = info.driverQword2;
        record->granularity = info.driverDword1;
        record->bitsSet = info.driverQword3;
        record->bitmapBytes = info.bitmapSize;
        record->state = info.driverDword2;
        record->epoch = info.driverDword3;
        return true;
    }

    // The info record after a step of the cycle, told, kept and checked
    // against what the reference driver must answer then.
    bool Expect(const std::string &name, const std::string &call, uint64_t tag, uint32_t state, uint32_t epoch,
                uint64_t bitsSet, InfoRecord *got = nullptr) {
        Step step{name, call, {}};
        if (!Info(&step.info)) return false;
        const InfoRecord &i = step.info;
        tell_.Info(name, i);
        // The step is kept before it is checked, so a step that fails still appears in the report
        // with what the driver really answered.
        report_.steps.push_back(step);
        if (got != nullptr) *got = i;
        // Only the running and tracking flags are compared; other state bits may be set without
        // failing the step. Tag, epoch and bit count must match exactly.
        if (i.tag == tag && (i.state & (kRunning | kTracking)) == state && i.epoch == epoch && i.bitsSet == bitsSet)
            return true;
        Fail("after " + name + " the driver reports tag " + FormatHex(i.tag) + ", " + DescribeState(i.state) +
             ", epoch " + std::to_string(i.epoch) + ", " + std::to_string(i.bitsSet) + " bits set; expected tag " +
             FormatHex(tag) + ", " + DescribeState(state) + ", epoch " + std::to_string(epoch) + ", " +
             std::to_string(bitsSet) + " bits set");
        return false;
    }

    // What a backup does after the writes: the bitmap's size, the bitmap, and
    // (here) the check of its extents against the writes.
    Status Backup(unsigned round) {
        RoundReport r{static_cast<int>(round + 1), workload_.Count(static_cast<int>(round)), {}, 0, 0, false, {}};
        MonitorBitmapInfo info;
        std::fill_n(reinterpret_cast<uint8_t *>(&info), sizeof info, 0);
        Stopwatch watch;
        const ResultCode described = M().GetMonitorBitmapInfo(monitor_ VX_EDX_ARG, &info);
        r.timings.infoMs = watch.Ms();
        if (!Ok("GetMonitorBitmapInfo", described)) return Status::kFailed;
        const uint32_t g = info.driverDword1;
        // Accepts only powers of two: 8 & 7 is 0 and passes, 12 & 11 is 8 and fails. Zero is
        // tested apart, because 0 & (0 - 1) is also 0, and a zero block size would break the
        // divisions below.
        if (g == 0 || (g & (g - 1)) != 0) return Fail("the driver reports granularity " + std::to_string(g));
        // GetMonitorBitmap takes its length as 32 bits, so a larger size would be cut short by the
        // cast below. An empty bitmap can't describe a volume.
        if (info.bitmapSize == 0 || info.bitmapSize > 0xFFFFFFFFull)
            return Fail("the driver reports a bitmap of " + std::to_string(info.bitmapSize) + " bytes");
        const uint64_t blockBytes = KVHK_SECTOR_BYTES * g;
        const uint64_t blocks = BlockCount(o_.sizeBytes / KVHK_SECTOR_BYTES, g);
        report_.granularity = g;
        report_.blocks = blocks;
        report_.bitmapBytes = info.bitmapSize;
        tell_.Described(info.driverQword1, g, blocks, info.bitmapSize, info.driverQword3);

        std::vector<uint8_t> bitmap(static_cast<size_t>(info.bitmapSize));
        // A new stopwatch, so the time spent checking and telling above is left out of the copy's
        // figure.
        watch = Stopwatch();
        const ResultCode copied =
            M().GetMonitorBitmap(monitor_ VX_EDX_ARG, bitmap.data(), static_cast<uint32_t>(bitmap.size()));
        r.timings.bitmapMs = watch.Ms();
        if (!Ok("GetMonitorBitmap", copied)) return Status::kFailed;
        tell_.Copied(bitmap.size());

        watch = Stopwatch();
        r.extents = ExtentsOf(bitmap, g, o_.sizeBytes);
        r.timings.extentsMs = watch.Ms();
        r.changedBlocks = kvhk_count_bits(bitmap.data(), bitmap.size());
        for (const Extent &e : r.extents) r.changedBytes += e.length;
        tell_.Extents(r);

        // The extents against the writes, through a model of its own; the
        // round's bitmap as the writes give it, for the next round's figures.
        WrittenExtentsModel model(blockBytes, o_.sizeBytes);
        std::vector<uint8_t> expected(kvhk_bitmap_bytes(blocks), 0);
        // One pass over the writes feeds both: the model gives the extents to compare with, the
        // expected bitmap gives the blocks in the driver's own layout.
        if (!EachWrite(static_cast<int>(round), [&](const Write &w) {
                model.Add(w.offset, w.length);
                MarkWrite(expected, w.offset, w.length, g);
            }))
            return Status::kFailed;
        // The driver's count comes from the info call made before the copy, since the hand-back
        // resets it to 0.
        const std::string mismatch = Mismatch(r, model.Extents(), blockBytes, info.driverQword3);
        r.verified = mismatch.empty();
        uint64_t gone = 0;
        // Only the second round can follow the pause, and its figures mean something only if the
        // round's own extents were right.
        const bool afterPause = r.verified && round == 1 && report_.pause.made;
        if (r.verified && round > 0) gone = CountSetInFirstOnly(previous_, bitmap);
        // Blocks written during the pause that this bitmap doesn't hold. A block that round 2
        // wrote as well is in the bitmap and so isn't counted.
        if (afterPause) report_.pause.unreported = CountSetInFirstOnly(pauseTouched_, bitmap);
        tell_.Verdict(round, r, mismatch, gone, afterPause ? &report_.pause : nullptr);
        tell_.Map(round, r, bitmap, blocks, blockBytes);
        // The report takes over r here, so the verdict below has to be read through
        // report_.rounds.back().
        report_.rounds.push_back(std::move(r));
        previous_ = std::move(expected);
        if (!report_.rounds.back().verified) return Status::kFailed;
        // The hand-back cleared what the copy held; nothing was written since.
        return Expect("round " + std::to_string(round + 1) + " handed back", "GetMonitorBitmap", kDemoTag,
                      kRunning | kTracking, epochOf(), 0)
                   ? Status::kOk
                   : Status::kFailed;
    }

    // Empty when the round's extents are the writes' and the bitmap's and the
    // driver's counts agree with them; else what differs.
    static std::string Mismatch(const RoundReport &r, const std::vector<ByteRange> &want, uint64_t blockBytes,
                                uint64_t driverCount) {
        std::vector<ByteRange> reported;
        for (const Extent &e : r.extents) reported.push_back({e.offset, e.length});
        std::string mismatch = CompareExtents(reported, want);
        uint64_t wantBlocks = 0;
        // Rounds up, so a short block at the end of an extent counts as one: with 4096-byte
        // blocks, 10000 bytes make (10000 + 4095) / 4096 = 3 blocks.
        for (const ByteRange &e : want) wantBlocks += (e.length + blockBytes - 1) / blockBytes;
        // The checks run from extents to bitmap to driver count, and each needs the one before to
        // have passed, so the message names the first level that disagrees.
        if (mismatch.empty() && r.changedBlocks != wantBlocks)
            mismatch = "the bitmap holds " + std::to_string(r.changedBlocks) + " bits set, the writes touched " +
                       std::to_string(wantBlocks) + " blocks";
        if (mismatch.empty() && driverCount != r.changedBlocks)
            mismatch = "the driver counts " + std::to_string(driverCount) + " bits set, its bitmap holds " +
                       std::to_string(r.changedBlocks);
        return mismatch;
    }

    // The first step kept is "start", which Host checked against the epoch MonitorRequest1 gave.
    // Backup runs only after that step, and the epoch stays the same until EndOfCycle.
    uint32_t epochOf() const { return report_.steps.empty() ? 0 : report_.steps.front().info.epoch; }

    // A maintenance window after round 1: tracking paused, writes made,
    // tracking resumed. The reference driver records nothing while paused.
    Status Pause(uint32_t epoch) {
        PauseReport &p = report_.pause;
        p.made = true;
        p.afterRound = 1;
        p.writes = workload_.Count(WriteSource::kPause);
        const uint64_t bytes = workload_.Bytes(WriteSource::kPause);
        std::vector<uint8_t> &touched = pauseTouched_;
        // Marks the pause's blocks on the demo's own side, since the driver won't record them.
        // Backup compares this with round 2's bitmap.
        touched.assign(kvhk_bitmap_bytes(report_.blocks), 0);
        if (!EachWrite(WriteSource::kPause,
                       [&](const Write &w) { MarkWrite(touched, w.offset, w.length, report_.granularity); }))
            return Status::kFailed;
        // Counts distinct blocks, so several writes to one block add one here but several to
        // p.writes.
        p.blocks = kvhk_count_bits(touched.data(), touched.size());

        tell_.Paused();
        if (!Ok("MonitorRequest7", M().MonitorRequest7(monitor_ VX_EDX_ARG, 0))) return Status::kFailed;
        InfoRecord info;
        // Paused means still running but not tracking: the tag and epoch stay, and only the
        // tracking flag goes.
        if (!Expect("pause", "MonitorRequest7(0)", kDemoTag, kRunning, epoch, 0, &info)) return Status::kFailed;
        p.bitsBefore = info.bitsSet;
        // The same writes as those marked above, now sent to the driver while it is paused. The
        // next check wants the bit count unchanged by them.
        if (!EachWrite(WriteSource::kPause, [&](const Write &w) { driver_.RecordWrite(w.offset, w.length); }))
            return Status::kFailed;
        const std::string made = std::to_string(p.writes) + " writes (" + FormatBytes(bytes) + ", " +
                                 std::to_string(p.blocks) + " blocks)";
        if (!Expect("the maintenance writes", "(writes while paused)", kDemoTag, kRunning, epoch, p.bitsBefore,
                    &info))
            return Status::kFailed;
        p.bitsAfter = info.bitsSet;
        tell_.NotTracked(made);
        if (!Ok("MonitorRequest7", M().MonitorRequest7(monitor_ VX_EDX_ARG, 1))) return Status::kFailed;
        tell_.Resumed();
        // Resuming brings back the tracking flag within the same epoch and adds no bits for what
        // was written meanwhile.
        if (!Expect("resume", "MonitorRequest7(1)", kDemoTag, kRunning | kTracking, epoch, p.bitsBefore))
            return Status::kFailed;
        tell_.PauseTold(made, p, bytes, touched, report_.blocks);
        return Status::kOk;
    }

    // After the last backup: writes, a clear, the end of the epoch, a new tag.
    Status EndOfCycle(uint32_t epoch) {
        const int last = static_cast<int>(workload_.Rounds()) - 1;
        // Sends the last round's writes once more. The bitmap was empty after its hand-back, so
        // they must mark exactly the blocks in previous_, and the expected count needs no new
        // model.
        if (!EachWrite(last, [&](const Write &w) { driver_.RecordWrite(w.offset, w.length); })) return Status::kFailed;
        const uint64_t marked = kvhk_count_bits(previous_.data(), previous_.size()); // the last round's blocks
        tell_.AfterLast(workload_.Count(last));
        if (!Expect("writes after the last backup", "(writes)", kDemoTag, kRunning | kTracking, epoch, marked))
            return Status::kFailed;
        // The clear empties the bitmap without handing it over: the bits go to 0 while tag, epoch
        // and tracking stay as they were.
        if (!Ok("MonitorRequest4", M().MonitorRequest4(monitor_ VX_EDX_ARG))) return Status::kFailed;
        tell_.Cleared();
        if (!Expect("clear", "MonitorRequest4", kDemoTag, kRunning | kTracking, epoch, 0)) return Status::kFailed;

        if (!Ok("MonitorRequest8", M().MonitorRequest8(monitor_ VX_EDX_ARG))) return Status::kFailed;
        tell_.Ended(kDemoTag);
        // With the epoch ended, the driver must report no tag, no flags, no epoch and no bits.
        if (!Expect("end of epoch", "MonitorRequest8", 0, 0, 0, 0)) return Status::kFailed;

        report_.nextTag = kDemoTag + 1;
        uint32_t next = 0;
        if (!StartTag(report_.nextTag, &next)) return Status::kFailed;
        tell_.NewTag(report_.nextTag, next);
        // A new tag must come with a new epoch; a host that saw the old number again could take
        // the new bitmap for a continuation of the old one.
        if (next == epoch) return Fail("the new tag's epoch is the old one's (" + std::to_string(next) + ")");
        if (!Expect("new tag", "MonitorRequest1", report_.nextTag, kRunning | kTracking, next, 0)) return Status::kFailed;
        tell_.Cycled(marked, epoch, next, report_.nextTag);
        return Status::kOk;
    }

    // Closes, releases and unloads whatever got that far, then writes the
    // files; the worst outcome wins.
    Status Finish(Status status) {
        if (monitor_ != nullptr) {
            if (opened_ && !Ok("CloseVolume", M().CloseVolume(monitor_ VX_EDX_ARG))) status = Status::kFailed;
            M().Release(monitor_);
            monitor_ = nullptr;
            tell_.Released(opened_);
        }
        std::vector<PicturePanel> &panels = tell_.Panels();
        // The backup part runs only after a clean cycle, and needs the drive to itself, so the
        // cycle's volume is unmounted first and mounted_ cleared to keep it from being unmounted
        // twice.
        if (status == Status::kOk && mounted_ && !report_.rounds.empty()) {
            // The backups' volume takes the drive; their calls are not traced.
            host_.UnmountVolume();
            mounted_ = false;
            host_.SetDebugSink(nullptr);
            // Without a picture to draw, a null pointer tells the backups to skip their panels.
            status = RunDemoBackups(o_, host_, out_, tell_.Detail(), err_, o_.pngPath.empty() ? nullptr : &panels);
        }
        if (mounted_) host_.UnmountVolume();
        host_.SetDebugSink(nullptr);
        if (loaded_) {
            const int32_t canUnload = host_.CanUnloadNow()();
            tell_.CanUnload(canUnload);
            // Any answer but 1 means the module still counts something as in use after the
            // release, which fails the run. The unload is tried all the same.
            if (canUnload != 1) status = Status::kFailed;
            std::string error;
            if (host_.UnloadModule(&error)) tell_.Unloaded();
            else status = Fail(error);
        }
        // The writes are streamed from their source, never held.
        if (!report_.rounds.empty())
            status = std::max(status, WriteDemoFiles(o_, report_, panels,
                                                     [&](int round, const std::function<void(const Write &)> &visit) {
                                                         return EachWrite(round, visit);
                                                     },
                                                     out_, err_, data_));
        return status;
    }

    // Needs a monitor: valid from CreateInstance until Finish sets monitor_ to null.
    const VxDiskMonitorVtbl &M() const { return *monitor_->vtbl; }
    bool Ok(const char *call, ResultCode code) { return tell_.Ok(call, code); }
    Status Fail(const std::string &message) { return tell_.Fail(message); }

    const DemoOptions &o_;
    HostBackend &host_;
    std::ostream &out_;
    std::ostream &err_;
    std::ostream &data_;
    DemoTeller tell_;
    // The host is given this object's address at the mount, so the driver has to live until Finish
    // has unmounted the volume.
    kvref::MonitorDriver driver_;
    WriteSource workload_;
    std::vector<uint8_t> previous_;     // the last round's blocks, from its writes
    std::vector<uint8_t> pauseTouched_; // the pause's blocks, from its writes
    DemoReport report_{};
    VxDiskMonitor *monitor_ = nullptr;
    // Each is set right after its step succeeds, and Finish undoes only the steps whose flag is
    // set.
    bool loaded_ = false, mounted_ = false, opened_ = false;
};

} // namespace

Status RunDemo(const DemoOptions &options, HostBackend &host, std::ostream &out, std::ostream &err,
            std::ostream &data) {
    // The Demo lives just for this expression; Run has unmounted the volume and cleared the debug
    // sink by the time it is destroyed.
    return Demo(options, host, out, err, data).Run();
}

} // namespace kvtool

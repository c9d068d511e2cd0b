#include "tools/demo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "tools/blocks.h"
#include "tools/explain.h"
#include "tools/picture.h"
#include "tools/report.h"
#include "tools/usage.h"
#include "tools/workload.h"

namespace kvtool {

namespace {

constexpr uint64_t kDemoTag = 0x4B5644454D4F0001ull; // "KVDEMO", job 1
constexpr char kBitmapFile[] = "QZMONBMP.SYS";
constexpr unsigned kMapColumns = 64, kMapRows = 16;

// The blocks a round's writes touched, from the writes alone.
std::vector<uint8_t> ExpectedBitmap(const std::vector<Write> &writes, uint64_t blocks, uint32_t granularity) {
    std::vector<uint8_t> bitmap(BitmapBytesFor(blocks), 0);
    for (const Write &write : writes) MarkWrite(bitmap, write.offset, write.length, granularity);
    return bitmap;
}

// Empty when the driver's bitmap is exactly the expected one; else the first
// difference in words.
std::string CompareBitmaps(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, uint64_t blockBytes) {
    if (got.size() != want.size())
        return "the bitmap holds " + std::to_string(got.size()) + " bytes, the volume needs " +
               std::to_string(want.size());
    const uint64_t bit = FirstDifferentBit(got, want);
    if (bit == kNoBit) return "";
    return "block " + std::to_string(bit) + " (bytes from " + std::to_string(bit * blockBytes) + ") " +
           (TestBit(got, bit) ? "is reported changed but was not written" : "was written but is not reported");
}

class Demo {
public:
    Demo(const DemoOptions &options, HostBackend &host, std::ostream &out, std::ostream &err)
        : o_(options), host_(host), out_(out), err_(err), driver_(options.sizeBytes / kDriverSectorBytes) {}

    int Run() {
        const std::string problem = host_.CheckOptions(o_);
        if (!problem.empty()) return err_ << "kestrovan: " << problem << "\n", kExitUsage;
        if (!o_.pngPath.empty() && !PictureAvailable())
            return err_ << "kestrovan: --png: PNG output is not available in this build\n", kExitUsage;

        workload_ = MakeWorkload(o_.seed, o_.sizeBytes, o_.sectorBytes);
        report_ = DemoReport{o_.drive, o_.sizeBytes, o_.sectorBytes, o_.seed, kDemoTag, 0, 0, 0, 0, {}};

        out_ << "Kestrovan demo: drive " << o_.drive << ": of " << FormatBytes(o_.sizeBytes) << " ("
             << o_.sizeBytes / o_.sectorBytes << " sectors of " << o_.sectorBytes << " bytes), seed " << o_.seed
             << "\n";
        std::string error;
        if (!host_.LoadModule(&error)) return Fail(error);
        loaded_ = true;
        out_ << "  module       " << host_.ModulePath() << "\n";
        if (o_.trace)
            host_.SetDebugSink([this](const char *line) {
                std::string text(line);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
                out_ << "  [debugger] " << text << "\n";
            });
        if (!host_.MountVolume(o_, &driver_, &error)) return Finish(Fail(error));
        mounted_ = true;
        out_ << "  volume root  " << host_.RootDescription() << "\n";

        const int status = Host();
        return Finish(status);
    }

private:
    // The host's side, up to the last bitmap.
    int Host() {
        void *made = nullptr;
        if (!Ok("VXCreateObject", host_.CreateObject()(VX_VERSION, VX_IID_DISK_MONITOR, &made))) return kExitFailed;
        // Through the explicit tables, as a host in any language calls.
        auto *creator = static_cast<VxCreator *>(made);
        monitor_ = creator->vtbl->CreateInstance(creator VX_EDX_ARG);
        creator->vtbl->Release(creator);
        if (monitor_ == nullptr) return Fail("CreateInstance made no monitor");

        if (!Ok("OpenDrive", M().OpenDrive(monitor_ VX_EDX_ARG, o_.drive))) return kExitFailed;
        opened_ = true;
        uint64_t sectors = 0;
        if (!Ok("GetVolumeLength", M().GetVolumeLength(monitor_ VX_EDX_ARG, &sectors))) return kExitFailed;
        out_ << "opened " << o_.drive << ": (OpenDrive); the driver reports " << sectors << " sectors of 512 bytes ("
             << FormatBytes(sectors * kDriverSectorBytes) << ")\n";
        if (sectors * kDriverSectorBytes != o_.sizeBytes)
            return Fail("the volume length " + std::to_string(sectors) + " sectors does not match the volume made");

        uint64_t fileBytes = 0;
        uint32_t attributes = 0;
        if (!RootFileInfo(o_.drive, kBitmapFile, &fileBytes, &attributes))
            return Fail(std::string("OpenDrive succeeded but left no ") + kBitmapFile + " in the root");
        report_.bitmapFileBytes = fileBytes;
        out_ << "bitmap file " << kBitmapFile << " in the root: " << fileBytes << " bytes ("
             << FormatBytes(fileBytes) << "), " << DescribeAttributes(attributes) << "\n";

        uint32_t epoch = 0;
        if (!Ok("MonitorRequest1",
                M().MonitorRequest1(monitor_ VX_EDX_ARG, static_cast<uint32_t>(kDemoTag), static_cast<uint32_t>(kDemoTag >> 32),
                                    &epoch)))
            return kExitFailed;
        out_ << "tracking writes with tag " << FormatHex(kDemoTag) << " (MonitorRequest1: epoch " << epoch << ")\n";

        const WorkloadLayout &l = workload_.layout;
        for (int round = 0; round < 2; ++round) {
            const std::vector<Write> &writes = workload_.rounds[round];
            out_ << "\nround " << round + 1 << ": " << DescribeRound(writes) << "\n";
            if (round == 0)
                out_ << "  a file of " << FormatBytes(l.runLength) << " copied at " << FormatBytes(l.runOffset)
                     << ", " << FormatBytes(l.hotLength) << " at " << FormatBytes(l.hotOffset)
                     << " rewritten often, the partition table at both ends, small writes all over\n";
            else
                out_ << "  the file grows by " << FormatBytes(l.appendLength) << " at " << FormatBytes(l.appendOffset)
                     << ", the hot region and small writes again\n";
            for (const Write &write : writes) driver_.RecordWrite(write.offset, write.length);
            const int status = Backup(round);
            if (status != kExitOk) return status;
        }
        return kExitOk;
    }

    // What a backup does after the writes: the bitmap's size, then the bitmap.
    int Backup(int round) {
        MonitorBitmapInfo info;
        std::fill_n(reinterpret_cast<uint8_t *>(&info), sizeof info, 0);
        if (!Ok("GetMonitorBitmapInfo", M().GetMonitorBitmapInfo(monitor_ VX_EDX_ARG, &info))) return kExitFailed;
        const uint32_t g = info.driverDword1;
        if (g == 0 || (g & (g - 1)) != 0) return Fail("the driver reports granularity " + std::to_string(g));
        if (info.bitmapSize == 0 || info.bitmapSize > 0xFFFFFFFFull)
            return Fail("the driver reports a bitmap of " + std::to_string(info.bitmapSize) + " bytes");
        const uint64_t blockBytes = kDriverSectorBytes * g;
        const uint64_t blocks = BlockCount(o_.sizeBytes / kDriverSectorBytes, g);
        report_.granularity = g;
        report_.blocks = blocks;
        report_.bitmapBytes = info.bitmapSize;
        out_ << "  GetMonitorBitmapInfo  tag " << FormatHex(info.driverQword1) << ", granularity " << g
             << " sectors (blocks of " << FormatBytes(blockBytes) << ", " << blocks << " blocks), bitmap "
             << info.bitmapSize << " bytes, " << info.driverQword3 << " bits set\n";

        std::vector<uint8_t> bitmap(static_cast<size_t>(info.bitmapSize));
        if (!Ok("GetMonitorBitmap",
                M().GetMonitorBitmap(monitor_ VX_EDX_ARG, bitmap.data(), static_cast<uint32_t>(bitmap.size()))))
            return kExitFailed;
        out_ << "  GetMonitorBitmap      " << bitmap.size() << " bytes copied; the driver has it back\n";

        RoundReport r{round + 1, workload_.rounds[round], ExtentsOf(bitmap, g, o_.sizeBytes), CountSetBits(bitmap),
                      0, false};
        for (const Extent &e : r.extents) r.changedBytes += e.length;
        out_ << "  changed               " << r.changedBlocks << " blocks, " << FormatBytes(r.changedBytes) << " ("
             << FormatShare(r.changedBytes, o_.sizeBytes) << " of the volume)\n";
        const Extent *largest = nullptr;
        for (const Extent &e : r.extents)
            if (largest == nullptr || e.blocks > largest->blocks) largest = &e;
        out_ << "  extents               " << r.extents.size();
        if (largest != nullptr)
            out_ << ", the largest " << largest->blocks << " blocks (" << FormatBytes(largest->length) << ") at "
                 << FormatBytes(largest->offset);
        out_ << "\n";

        const std::vector<uint8_t> expected = ExpectedBitmap(workload_.rounds[round], blocks, g);
        std::string mismatch = CompareBitmaps(bitmap, expected, blockBytes);
        if (mismatch.empty() && info.driverQword3 != r.changedBlocks)
            mismatch = "the driver counts " + std::to_string(info.driverQword3) + " bits set, its bitmap holds " +
                       std::to_string(r.changedBlocks);
        r.verified = mismatch.empty();
        if (r.verified) {
            out_ << "  verified: reported extents match the workload"
                 << (round == 0 ? "" : " (this round's writes only)") << "\n";
            if (round == 1) {
                const std::vector<uint8_t> before = ExpectedBitmap(workload_.rounds[0], blocks, g);
                const uint64_t gone = CountSetInFirstOnly(before, bitmap);
                out_ << "  " << gone << " blocks changed in round 1 only are not reported again\n";
            }
        } else {
            err_ << "kestrovan: round " << round + 1 << ": the reported extents do not match the workload: "
                 << mismatch << "\n";
        }

        const VolumeMap map = MapVolume(bitmap, blocks, kMapColumns, kMapRows);
        out_ << "\n";
        PrintMap(out_, map, blockBytes, o_.sizeBytes, "  ");
        // The picture draws finer where there are blocks enough.
        pictures_.push_back(blocks >= 256 * 64 ? MapVolume(bitmap, blocks, 256, 64) : map);
        report_.rounds.push_back(std::move(r));
        return report_.rounds.back().verified ? kExitOk : kExitFailed;
    }

    // Closes, releases and unloads whatever got that far, then writes the
    // files; the worst outcome wins.
    int Finish(int status) {
        if (monitor_ != nullptr) {
            if (opened_ && !Ok("CloseVolume", M().CloseVolume(monitor_ VX_EDX_ARG))) status = kExitFailed;
            M().Release(monitor_);
            monitor_ = nullptr;
            out_ << "\n" << (opened_ ? "closed the volume and released" : "released") << " the monitor\n";
        }
        if (mounted_) host_.UnmountVolume();
        host_.SetDebugSink(nullptr);
        if (loaded_) {
            const int32_t canUnload = host_.CanUnloadNow()();
            out_ << "VXCanUnloadNow() = " << canUnload << "\n";
            if (canUnload != 1) {
                err_ << "kestrovan: the module still holds references: VXCanUnloadNow answered " << canUnload << "\n";
                status = kExitFailed;
            }
            std::string error;
            if (host_.UnloadModule(&error)) out_ << "module unloaded\n";
            else status = Fail(error);
        }
        if (!report_.rounds.empty()) status = std::max(status, WriteFiles());
        return status;
    }

    int WriteFiles() {
        int status = kExitOk;
        if (!o_.jsonPath.empty()) {
            errno = 0;
            std::ofstream file(o_.jsonPath, std::ios::binary | std::ios::trunc);
            if (file) WriteJson(file, report_);
            if (file.flush()) out_ << "extents written to " << o_.jsonPath << "\n";
            else
                status = Fail("cannot write " + o_.jsonPath +
                              (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
        }
        if (!o_.pngPath.empty()) {
            std::string error;
            if (WritePicture(o_.pngPath, pictures_, pictures_[0].columns == 256 ? 4 : 16, &error))
                out_ << "map picture written to " << o_.pngPath << "\n";
            else status = Fail("cannot write " + o_.pngPath + ": " + error);
        }
        return status;
    }

    const VxDiskMonitorVtbl &M() const { return *monitor_->vtbl; }

    bool Ok(const char *call, ResultCode code) {
        if (code == 0) return true;
        err_ << "kestrovan: " << call << " failed: " << DescribeCode(code) << "\n";
        return false;
    }
    int Fail(const std::string &message) {
        err_ << "kestrovan: " << message << "\n";
        return kExitFailed;
    }

    const DemoOptions &o_;
    HostBackend &host_;
    std::ostream &out_;
    std::ostream &err_;
    kvref::MonitorDriver driver_;
    Workload workload_;
    DemoReport report_{};
    std::vector<VolumeMap> pictures_;
    VxDiskMonitor *monitor_ = nullptr;
    bool loaded_ = false, mounted_ = false, opened_ = false;
};

} // namespace

int RunDemo(const DemoOptions &options, HostBackend &host, std::ostream &out, std::ostream &err) {
    return Demo(options, host, out, err).Run();
}

} // namespace kvtool

/*
 * Shows that a crash between taking the bitmap and copying the blocks loses nothing. It makes a
 * small volume whose writes go both to a reference driver and to an image file, then runs three
 * rounds of writes, each followed by a backup into a temporary repository. The second backup is
 * stopped after the bitmap was handed back, so the third must also copy the blocks the second only
 * recorded. A restore is then compared with the image by content. The volume has to be closed
 * before that, and the temporary folder is removed on the way out.
 */
#include "demo/demo_backup.h"

#include <cstring>
#include <memory>
#include <random>
#include <sstream>

#include "kestrovan/hostkit_bits.h"
#include "refdriver/monitor_driver.h"
#include "backup/backup.h"
#include "backup/blocks.h"
#include "hostio/file_io.h"
#include "demo/report.h"
#include "backup/restore.h"
#include "hostio/status.h"
#include "demo/workload.h"

namespace kvtool {

namespace {

// The demo's volume: the in-process reference driver on the demo's drive,
// its blocks in an image file the demo writes.
class DemoVolume : public BackupSource {
public:
    // options_ is a copy, so the size and root changed here don't reach the caller's options. The
    // driver is sized from the same constant as the image, which keeps bitmap and file describing
    // one volume.
    DemoVolume(const DemoOptions &o, std::string image)
        : options_(o), driver_(kDemoBackupVolumeBytes / KVHK_SECTOR_BYTES), image_(std::move(image)) {
        options_.sizeBytes = kDemoBackupVolumeBytes;
        options_.root.clear(); // a root of its own: a --root folder keeps the cycle's bitmap file
    }
    uint64_t VolumeBytes() const override { return kDemoBackupVolumeBytes; }
    uint32_t SectorBytes() const override { return options_.sectorBytes; }
    std::string ImagePath() const override { return image_; }
    // The drive letter passed in is ignored; the place comes from the options, the same ones that
    // give the backup its drive.
    bool Mount(HostBackend &host, char, std::string *error) override {
        return host.MountVolume(PlaceOf(options_), &driver_, error);
    }

    // Creates the image at its full size first, then opens it again for the reads and writes that
    // follow. Must succeed before the first Write.
    bool Create(std::string *error) {
        File f;
        if (!f.CreateAlways(image_, error) || !f.SetSize(kDemoBackupVolumeBytes, error)) return false;
        return file_.OpenReadWrite(image_, error);
    }
    // A write as the volume sees it: the driver marks it, the bytes land.
    bool Write(const Write &w, std::mt19937_64 &random, std::string *error) {
        // Marked before the bytes land: if the write then fails, a block is reported needlessly,
        // whereas the other order could leave changed bytes unreported.
        driver_.RecordWrite(w.offset, w.length);
        std::vector<uint8_t> bytes(static_cast<size_t>(w.length));
        // Fills whole 8-byte words only, so a tail shorter than that stays zero: a 20-byte write
        // gets 16 random bytes and 4 zeros.
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const uint64_t word = random();
            std::memcpy(&bytes[i], &word, 8);
        }
        return file_.WriteAt(w.offset, bytes.data(), bytes.size(), error);
    }
    void Close() { file_.Close(); }

private:
    DemoOptions options_;
    kvref::MonitorDriver driver_;
    std::string image_;
    File file_;
};

std::string Upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// A null panels means no picture is wanted. The caller must have freed the drive, because the
// volume here is mounted on the same one.
Status RunDemoBackups(const DemoOptions &o, HostBackend &host, std::ostream &out, std::ostream &detail,
                   std::ostream &err, std::vector<PicturePanel> *panels) {
    const std::string dir = files::TemporaryBeside(files::Join(files::TemporaryFolder(), "kestrovan-demo-backups"));
    std::string error;
    if (!files::MakeFolder(dir, &error)) return err << "kestrovan: " << error << "\n", Status::kFailed;
    const std::string image = files::Join(dir, "volume.img"), repo = files::Join(dir, "repo"),
                      restored = files::Join(dir, "restored.img");
    // Files go before the folders that hold them, and the repository before its parent, since a
    // folder is removed only when empty.
    auto cleanUp = [&]() {
        for (const std::string &name : files::List(repo)) files::Remove(files::Join(repo, name));
        for (const std::string &name : files::List(dir)) files::Remove(files::Join(dir, name));
        files::RemoveFolder(repo);
        files::RemoveFolder(dir);
    };
    DemoVolume volume(o, image);
    if (!volume.Create(&error)) return cleanUp(), err << "kestrovan: " << error << "\n", Status::kFailed;

    // Three mixed rounds whatever the options ask for, because the story needs a good backup, a
    // crashed one and one that recovers. Only the seed and sector size are taken over.
    const Workload work = MakeWorkload(o.seed, kDemoBackupVolumeBytes, o.sectorBytes, 3, Mix::Mixed);
    std::mt19937_64 random(o.seed);
    BackupOptions b;
    b.repo = repo;
    b.drive = o.drive;
    b.quiet = true;
    b.stopAtCrash = true;
    detail << "\nbackups: a volume of " << FormatBytes(kDemoBackupVolumeBytes)
           << " of its own, real bytes in an image, backed up into a repository\n";
    std::vector<uint8_t> sinceGood; // blocks written since the last good backup
    Status status = Status::kOk;
    BackupResult results[3];
    for (unsigned round = 0; round < 3 && status == Status::kOk; ++round) {
        for (const Write &w : work.rounds[round])
            if (!volume.Write(w, random, &error)) return cleanUp(), err << "kestrovan: " << error << "\n", Status::kFailed;
        // Rounds count from 0, so the crash falls in the second backup, when there is already a
        // full copy to build on.
        b.crashAt = round == 1 ? CrashPoint::kAfterBitmap : CrashPoint::kNone;
        // The backup's own output is held back and shown only if the round fails.
        std::ostringstream said;
        const Status got = Backup(b, volume, host, said, err, &results[round]);
        const BackupResult &r = results[round];
        // A crash counts as the expected outcome in this round alone; in another round kCrashed
        // falls to the last branch and fails the demo.
        if (round == 1 && got == Status::kCrashed) {
            out << "backup round 2: " << work.rounds[round].size() << " writes; CRASHED after the bitmap ("
                << r.changedBlocks << " blocks) was handed back and recorded: nothing copied, nothing acknowledged\n";
        } else if (got == Status::kOk) {
            out << "backup round " << round + 1 << ": " << work.rounds[round].size() << " writes; backup "
                << r.number << ", " << (r.full ? "a full copy (" + r.reason + ")" : "an increment") << ": "
                << (round == 0 ? "tracking starts with it; " : "")
                << (round == 2 ? std::to_string(r.changedBlocks) + " blocks handed back now, with the crashed "
                                                                   "round's still pending in the journal; "
                               : "")
                << FormatBytes(r.bytes) << " copied in " << r.extents << " extents\n";
        } else {
            err << said.str();
            status = Status::kFailed;
            break;
        }
        if (!panels) continue;
        // The blocks this round's writes touched, at the driver's granularity.
        const uint32_t g = r.granularity != 0 ? r.granularity : 1;
        const uint64_t blocks = BlockCount(kDemoBackupVolumeBytes / KVHK_SECTOR_BYTES, g);
        std::vector<uint8_t> touched(kvhk_bitmap_bytes(blocks), 0);
        // Drawn from this round's writes and not from what the backup copied, so the third panel
        // leaves out the blocks carried over from the crashed round.
        for (const Write &w : work.rounds[round]) MarkWrite(touched, w.offset, w.length, g);
        PicturePanel panel;
        panel.label = round == 1 ? "BACKUP 2, CRASHED:" : "BACKUP " + std::to_string(round + 1) + ":";
        panel.figures = std::to_string(kvhk_count_bits(touched.data(), touched.size())) + " BLOCKS WRITTEN ON A " +
                        Upper(FormatBytes(kDemoBackupVolumeBytes)) + " VOLUME OF ITS OWN";
        panel.note = round == 0   ? "FULL COPY: THE REPOSITORY'S FIRST BACKUP"
                     : round == 1 ? "CRASHED AFTER THE HAND-BACK: RECORDED, NOT COPIED, NOT ACKNOWLEDGED"
                                  : "INCREMENT WITH THE CRASHED ROUND'S BLOCKS";
        panel.map = MapVolume(touched, blocks, kPictureColumns, kPictureRows);
        panels->push_back(std::move(panel));
    }
    // Closed before the comparison reads the image through its path.
    volume.Close();
    if (status == Status::kOk) {
        const RestoreOutcome restore = RestoreImage(repo, 0, restored, false, nullptr);
        Comparison c;
        if (restore.status != Status::kOk) {
            err << "kestrovan: the demo's restore: " << restore.error << "\n";
            status = Status::kFailed;
        } else if (!CompareFiles(image, restored, &c, nullptr, &error)) {
            err << "kestrovan: " << error << "\n";
            status = Status::kFailed;
        } else {
            // UINT64_MAX as the first differing offset stands for no difference found.
            const bool equal = c.firstDifference == UINT64_MAX;
            out << "restored backup " << restore.at << ": SHA-256 " << c.shaB << "\nthe volume's image: SHA-256 "
                << c.shaA << (equal ? "\nequal: no block lost to the crash\n" : "\nTHEY DIFFER\n");
            if (!equal) status = Status::kFailed;
            // The outcome is added to the last round's panel, so the picture shows whether the
            // restore matched.
            if (panels && !panels->empty())
                panels->back().note += equal ? "; RESTORE EQUALS THE VOLUME" : "; RESTORE DIFFERS";
        }
    }
    cleanUp();
    return status;
}

} // namespace kvtool

/*
 * Prints a demo run step by step and collects the panels of its picture. Each call formats one
 * step: summary lines go to out_, finer ones to detail_, which is either the same stream or a
 * muted one, and failures go to err_. The caller sets the order, since lines and panels come out
 * as the calls are made; the panel list is what builds up between calls. Ok and Fail print an
 * error and give back a result the caller can act on or return.
 */
#include "demo/demo_report.h"

#include <cctype>
#include <cstdio>

#include "kestrovan/hostkit_bits.h"
#include "backup/blocks.h"
#include "hostio/format.h"
#include "hostio/host.h"
#include "hostio/status.h"

namespace kvtool {

namespace {

// The size of the text map in cells, 1024 in all; the picture's panels use their own, separate
// grid.
constexpr unsigned kMapColumns = 64, kMapRows = 16;

std::string Upper(std::string text) {
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Three decimals keep short calls visible: 1.5 becomes "1.500 ms". snprintf cuts anything longer
// than the buffer instead of overrunning it.
std::string Ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", ms);
    return text;
}

} // namespace

// An ostream built on a null buffer is in the bad state from the start and drops what is sent to
// it, so the methods can write to detail_ without testing quiet. As detail_ may refer to null_,
// null_ has to live as long as the teller, hence a member.
DemoTeller::DemoTeller(const DemoOptions &options, std::ostream &out, std::ostream &err)
    : o_(options), out_(out), err_(err), null_(nullptr), detail_(options.quiet ? null_ : out) {}

void DemoTeller::Start(unsigned rounds) {
    // The division is exact for options that passed CheckVolume, which demands whole sectors: 64
    // MiB in sectors of 4096 bytes gives 16384.
    out_ << "Kestrovan demo: drive " << o_.drive << ": of " << FormatBytes(o_.sizeBytes) << " ("
         << o_.sizeBytes / o_.sectorBytes << " sectors of " << o_.sectorBytes << " bytes), "
         << (o_.writesPath.empty()
                 ? std::string("workload ") + MixName(o_.mix) + ", seed " + std::to_string(o_.seed)
                 : "writes from " + o_.writesPath)
         << ", " << rounds << " round" << (rounds == 1 ? "" : "s") << "\n";
}

void DemoTeller::Module(const std::string &path) { detail_ << "  module       " << path << "\n"; }

void DemoTeller::Debugger(const char *line) {
    // The debugger's text may bring its own line end; stripping it keeps each message to one
    // newline, the one added below.
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Asked for by name: shown with --quiet too.
    out_ << "  [debugger] " << text << "\n";
}

void DemoTeller::VolumeRoot(const std::string &description) {
    detail_ << "  volume root  " << description << "\n";
}

void DemoTeller::Opened(double ms, uint64_t units) {
    detail_ << "opened " << o_.drive << ": (OpenDrive, " << Ms(ms) << "); the driver reports " << units
            << " units of 512 bytes (" << FormatBytes(units * KVHK_SECTOR_BYTES) << ")";
    // With larger sectors the unit count differs from the sector count told by Start: 1 MiB is
    // 2048 units but only 256 sectors of 4096 bytes. The extra text explains the difference.
    if (o_.sectorBytes != KVHK_SECTOR_BYTES)
        detail_ << ": the driver's unit is always 512 bytes, whatever the volume's " << o_.sectorBytes
                << "-byte sectors";
    detail_ << "\n";
}

void DemoTeller::BitmapFile(const char *name, uint64_t bytes, uint32_t attributes) {
    detail_ << "bitmap file " << name << " in the root: " << bytes << " bytes (" << FormatBytes(bytes) << "), "
            << DescribeAttributes(attributes) << "\n";
}

void DemoTeller::Tracking(uint64_t tag, uint32_t epoch) {
    detail_ << "tracking writes with tag " << FormatHex(tag) << " (MonitorRequest1: epoch " << epoch << ")\n";
}

void DemoTeller::Info(const std::string &after, const InfoRecord &i) {
    detail_ << "  info after " << after << ": tag " << FormatHex(i.tag) << ", epoch " << i.epoch << ", "
            << DescribeState(i.state) << ", " << i.bitsSet << " bits set, bitmap " << i.bitmapBytes << " bytes\n";
}

// round counts from 0 and is shown from 1. The layout is optional: with null only the heading is
// printed, as there are no regions to describe.
void DemoTeller::Round(unsigned round, const std::string &description, const WorkloadLayout *l) {
    detail_ << "\nround " << round + 1 << ": " << description << "\n";
    if (l == nullptr) return;
    // The first round lays down the whole file, later ones only append to it, so each case reads
    // different fields of the layout.
    if (round == 0)
        detail_ << "  a file of " << FormatBytes(l->runLength) << " copied at " << FormatBytes(l->runOffset) << ", "
                << FormatBytes(l->hotLength) << " at " << FormatBytes(l->hotOffset)
                << " rewritten often, the partition table at both ends, small writes all over\n";
    else
        detail_ << "  the file grows by " << FormatBytes(l->appendLength)
                << ", the hot region and small writes again\n";
}

// g is in units of KVHK_SECTOR_BYTES, not in bytes or volume sectors: 256 units make blocks of 128
// KiB.
void DemoTeller::Described(uint64_t tag, uint32_t g, uint64_t blocks, uint64_t bitmapBytes, uint64_t bitsSet) {
    detail_ << "  GetMonitorBitmapInfo  tag " << FormatHex(tag) << ", granularity " << g
            << " units of 512 bytes (blocks of " << FormatBytes(KVHK_SECTOR_BYTES * g) << ", " << blocks
            << " blocks), bitmap " << bitmapBytes << " bytes, " << bitsSet << " bits set\n";
}

void DemoTeller::Copied(uint64_t bytes) {
    detail_ << "  GetMonitorBitmap      " << bytes << " bytes copied; the driver has it back\n";
}

void DemoTeller::Extents(const RoundReport &r) {
    detail_ << "  changed               " << r.changedBlocks << " blocks, " << FormatBytes(r.changedBytes) << " ("
            << FormatShare(r.changedBytes, o_.sizeBytes) << " of the volume)\n";
    // Stays null when the round has no extents, and the clause about the largest is then left out.
    // The strict comparison keeps the first of several equally large ones.
    const Extent *largest = nullptr;
    for (const Extent &e : r.extents)
        if (largest == nullptr || e.blocks > largest->blocks) largest = &e;
    detail_ << "  extents               " << r.extents.size();
    if (largest != nullptr)
        detail_ << ", the largest " << largest->blocks << " blocks (" << FormatBytes(largest->length) << ") at "
                << FormatBytes(largest->offset);
    detail_ << "\n  timings               info " << Ms(r.timings.infoMs) << ", bitmap copy " << Ms(r.timings.bitmapMs)
            << ", extents " << Ms(r.timings.extentsMs) << "\n";
}

void DemoTeller::Verdict(unsigned round, const RoundReport &r, const std::string &mismatch, uint64_t gone,
                         const PauseReport *pause) {
    // The match itself was worked out by the caller and arrives in r.verified; mismatch is read
    // only when that is false, gone and pause only when it is true.
    if (r.verified) {
        detail_ << "  verified: the " << r.extents.size() << " extents and " << r.changedBlocks
                << " blocks reported are those the " << r.writes
                << (round == 0 ? " writes" : " writes of this round") << " touched (worked out from the writes"
                << " alone), and the driver counts as many bits\n";
        // The zero-based round is also the one-based number of the round before: at round 1, shown
        // as round 2, the line speaks of blocks changed in round 1.
        if (round > 0) detail_ << "  " << gone << " blocks changed in round " << round << " only are not reported again\n";
        if (pause != nullptr)
            detail_ << "  " << pause->unreported << " of the " << pause->blocks
                    << " blocks written during the pause are not reported (written only then)\n";
    } else {
        // Goes to err_, so --quiet does not hide a mismatch.
        err_ << "kestrovan: round " << round + 1 << ": the reported extents do not match the workload: " << mismatch
             << "\n";
    }
    // Printed for a failed round as well, so the summary has a line for each round judged.
    out_ << "round " << round + 1 << ": " << r.writes << " writes; " << r.changedBlocks << " blocks changed ("
         << FormatShare(r.changedBytes, o_.sizeBytes) << " of the volume) in " << r.extents.size() << " extents; "
         << (r.verified ? "verified" : "NOT verified") << "; bitmap copy " << Ms(r.timings.bitmapMs) << "\n";
}

// Draws the same bitmap up to twice, at two resolutions: as text for the console and as a panel
// for the picture. Either can be wanted without the other.
void DemoTeller::Map(unsigned round, const RoundReport &r, const std::vector<uint8_t> &bitmap, uint64_t blocks,
                     uint64_t blockBytes) {
    // Testing quiet here, rather than relying on the muted stream, also saves computing a map
    // nobody would see.
    if (!o_.quiet) {
        detail_ << "\n";
        PrintMap(detail_, MapVolume(bitmap, blocks, kMapColumns, kMapRows), blockBytes, o_.sizeBytes, "  ");
    }
    // Without --png no panel is stored, so the panel list stays empty.
    if (o_.pngPath.empty()) return;
    PicturePanel panel;
    panel.label = "ROUND " + std::to_string(round + 1) + ":";
    panel.figures = std::to_string(r.changedBlocks) + " BLOCKS CHANGED, " + FormatShare(r.changedBytes, o_.sizeBytes) +
                    " OF THE VOLUME";
    panel.note = std::to_string(r.writes) + " WRITES, " + std::to_string(r.extents.size()) + " EXTENTS, " +
                 Upper(FormatBytes(r.changedBytes)) +
                 (r.verified ? "; MATCHES THE WRITES" : "; DOES NOT MATCH THE WRITES");
    panel.map = MapVolume(bitmap, blocks, kPictureColumns, kPictureRows);
    panels_.push_back(std::move(panel));
}

void DemoTeller::Paused() { detail_ << "\nmaintenance window: tracking paused (MonitorRequest7 with 0)\n"; }

void DemoTeller::NotTracked(const std::string &made) {
    detail_ << "  " << made << " made while paused: NOT TRACKED. The reference driver records no write while\n"
            << "  tracking is paused, so no later backup reports these blocks; a backup tool must copy\n"
            << "  what a maintenance window changes some other way (or take a full copy).\n";
}

void DemoTeller::Resumed() { detail_ << "tracking resumed (MonitorRequest7 with 1)\n"; }

// The map here comes from touched, the blocks the caller says were written, because the driver's
// bitmap does not show writes made during a pause. It must use the same one-bit-per-block form
// that Map passes to MapVolume.
void DemoTeller::PauseTold(const std::string &made, const PauseReport &p, uint64_t bytes,
                           const std::vector<uint8_t> &touched, uint64_t blocks) {
    // The round number is fixed text, here and in the panel below, so a pause moved to another
    // place in the cycle needs both changed.
    out_ << "pause after round 1: " << made << " not tracked (the reference driver's pause), then resumed\n";
    if (o_.pngPath.empty()) return;
    PicturePanel panel;
    panel.pause = true;
    panel.label = "PAUSE:";
    panel.figures =
        "MAINTENANCE WINDOW AFTER ROUND 1: " + std::to_string(p.writes) + " WRITES, " + Upper(FormatBytes(bytes));
    panel.note = "NOT TRACKED: NO BACKUP REPORTS THESE BLOCKS";
    panel.map = MapVolume(touched, blocks, kPictureColumns, kPictureRows);
    panels_.push_back(std::move(panel));
}

void DemoTeller::AfterLast(uint64_t writes) {
    detail_ << "\nafter the last backup: the last round's " << writes << " writes once more\n";
}

void DemoTeller::Cleared() {
    detail_ << "bitmap cleared (MonitorRequest4): the next backup would start from nothing changed\n";
}

void DemoTeller::Ended(uint64_t tag) {
    detail_ << "end of the epoch (MonitorRequest8): tag " << FormatHex(tag) << " is done\n";
}

void DemoTeller::NewTag(uint64_t tag, uint32_t epoch) {
    detail_ << "new tag " << FormatHex(tag) << " (MonitorRequest1: epoch " << epoch << ")\n";
}

// Sums up in one line what Cleared, Ended and NewTag tell on detail_, so a quiet run still shows
// the end of the cycle. epoch is the one that ended, next the one just started.
void DemoTeller::Cycled(uint64_t cleared, uint32_t epoch, uint32_t next, uint64_t tag) {
    out_ << "cleared " << cleared << " bits (MonitorRequest4), ended epoch " << epoch << " (MonitorRequest8), started epoch "
         << next << " with tag " << FormatHex(tag) << "\n";
}

void DemoTeller::Released(bool opened) {
    detail_ << "\n" << (opened ? "closed the volume and released" : "released") << " the monitor\n";
}

// Only 1 counts as ready to unload; another answer is told on err_ as well. Nothing is returned,
// so a caller that wants the run to fail on it must test the answer itself.
void DemoTeller::CanUnload(int32_t answer) {
    detail_ << "VXCanUnloadNow() = " << answer << "\n";
    if (answer != 1)
        err_ << "kestrovan: the module still holds references: VXCanUnloadNow answered " << answer << "\n";
}

void DemoTeller::Unloaded() { detail_ << "module unloaded\n"; }

// Claims success for the whole cycle without checking anything, so it may be called only after
// each step has passed. paused is false for a run of one round, which has no pause.
void DemoTeller::AllVerified(bool paused) {
    out_ << "every round verified; pause" << (paused ? " and resume" : " not shown (one round)")
         << ", clear, end of epoch and new tag as expected\n";
}

// Zero is the only success; a positive code counts as a failure too. The bool lets a caller stop
// at the first failing call, with the message already printed.
bool DemoTeller::Ok(const char *call, ResultCode code) {
    if (code == 0) return true;
    err_ << "kestrovan: " << call << " failed: " << DescribeCode(code) << "\n";
    return false;
}

// The result is kFailed whatever the message, so a caller can print and leave with one return
// statement.
Status DemoTeller::Fail(const std::string &message) {
    err_ << "kestrovan: " << message << "\n";
    return Status::kFailed;
}

} // namespace kvtool

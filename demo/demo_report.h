// How the demo tells its tracking cycle: one call per step, each printing the
// step's lines (out: the summary, always; detail: the rest, which --quiet
// mutes) and adding the picture's panel where --png asks for one. The cycle
// (demo.cpp) makes the calls and checks the answers; nothing here decides.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "hostio/explain.h"
#include "demo/options.h"
#include "hostio/status.h"
#include "demo/picture.h"
#include "demo/report.h"
#include "demo/workload.h"

namespace kvtool {

class DemoTeller {
public:
    DemoTeller(const DemoOptions &options, std::ostream &out, std::ostream &err);

    std::ostream &Detail() { return detail_; }
    std::vector<PicturePanel> &Panels() { return panels_; }

    void Start(unsigned rounds);
    void Module(const std::string &path);
    void Debugger(const char *line);
    void VolumeRoot(const std::string &description);
    void Opened(double ms, uint64_t units);
    void BitmapFile(const char *name, uint64_t bytes, uint32_t attributes);
    void Tracking(uint64_t tag, uint32_t epoch);
    void Info(const std::string &after, const InfoRecord &info);

    void Round(unsigned round, const std::string &description, const WorkloadLayout *layout);
    void Described(uint64_t tag, uint32_t granularity, uint64_t blocks, uint64_t bitmapBytes, uint64_t bitsSet);
    void Copied(uint64_t bytes);
    void Extents(const RoundReport &r);
    // The round's verdict; gone and unreported are told from round 2 on (the
    // latter after a pause only).
    void Verdict(unsigned round, const RoundReport &r, const std::string &mismatch, uint64_t gone,
                 const PauseReport *pause);
    void Map(unsigned round, const RoundReport &r, const std::vector<uint8_t> &bitmap, uint64_t blocks,
             uint64_t blockBytes);

    void Paused();
    void NotTracked(const std::string &made);
    void Resumed();
    void PauseTold(const std::string &made, const PauseReport &p, uint64_t bytes, const std::vector<uint8_t> &touched,
                   uint64_t blocks);

    void AfterLast(uint64_t writes);
    void Cleared();
    void Ended(uint64_t tag);
    void NewTag(uint64_t tag, uint32_t epoch);
    void Cycled(uint64_t cleared, uint32_t epoch, uint32_t next, uint64_t tag);
    void Released(bool opened);
    void CanUnload(int32_t answer);
    void Unloaded();
    void AllVerified(bool paused);

    bool Ok(const char *call, ResultCode code);
    Status Fail(const std::string &message);

private:
    const DemoOptions &o_;
    std::ostream &out_;
    std::ostream &err_;
    std::ostream null_;
    std::ostream &detail_;
    std::vector<PicturePanel> panels_;
};

} // namespace kvtool

/*
 * Writes the results of a finished demo run to the places its options name, the JSON first and
 * then the picture. WriteDemoFiles makes a DemoFiles for one call; its Write builds each content
 * and hands it to WriteOutput as a callback, which sends it to the data stream for "-" and through
 * a SafeOutput otherwise. An empty path means that output was not asked for. A failed output turns
 * the status to kFailed but does not keep the other from being tried.
 */
#include "demo/demo_files.h"

#include <cctype>
#include <functional>
#include <string>

#include "kestrovan/hostkit_bits.h"
#include "backup/blocks.h"
#include "hostio/format.h"
#include "hostio/safe_output.h"
#include "hostio/status.h"

namespace kvtool {

namespace {

// The cast to unsigned char matters: std::toupper is undefined for a negative value, which a plain
// char can hold.
std::string Upper(std::string text) {
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class DemoFiles {
public:
    DemoFiles(const DemoOptions &options, std::ostream &out, std::ostream &err, std::ostream &data)
        : o_(options), out_(out), err_(err), data_(data) {}

    Status Write(const DemoReport &report, const std::vector<PicturePanel> &panels, const WritesOf &writes) {
        Status status = Status::kOk;
        if (!o_.jsonPath.empty()) {
            if (!WriteOutput(o_.jsonPath, "the run as JSON",
                             [&](std::ostream &out) { return WriteJson(out, report, writes); }))
                status = Status::kFailed;
        }
        if (!o_.pngPath.empty()) {
            Picture picture;
            picture.volumeBytes = o_.sizeBytes;
            picture.title = "KESTROVAN DEMO: CHANGED BLOCKS OF DRIVE " + std::string(1, o_.drive) + ": (" +
                            Upper(FormatBytes(o_.sizeBytes)) + ")";
            // granularity counts units of KVHK_SECTOR_BYTES, so the product is the block size in
            // bytes. Mix and seed are named only when the writes did not come from a file, as they
            // say nothing about those.
            picture.subtitle = (o_.writesPath.empty() ? "WORKLOAD " + Upper(MixName(o_.mix)) + ", SEED " +
                                                            std::to_string(o_.seed)
                                                      : std::string("WRITES FROM A FILE")) +
                               "; BLOCKS OF " + Upper(FormatBytes(KVHK_SECTOR_BYTES * report.granularity)) + ", " +
                               std::to_string(report.blocks) + " IN ALL";
            picture.panels = panels;
            std::vector<uint8_t> png;
            std::string error;
            // The PNG is complete in memory before any output is opened, so a failed encoding
            // leaves an existing file untouched.
            if (!EncodePng(RenderPicture(picture), &png, &error)) status = Fail("cannot encode the picture: " + error);
            else if (!WriteOutput(o_.pngPath, "the picture", [&](std::ostream &out) {
                         out.write(reinterpret_cast<const char *>(png.data()), static_cast<std::streamsize>(png.size()));
                         return true;
                     }))
                status = Status::kFailed;
        }
        return status;
    }

private:
    // An output file appears whole or not at all (SafeOutput); standard
    // output is written as it comes and checked.
    // write is false when what it writes cannot be had (it said why).
    bool WriteOutput(const std::string &path, const std::string &what,
                     const std::function<bool(std::ostream &)> &write) {
        std::string error;
        if (path == "-") {
            if (!write(data_)) return false;
            // A stream may buffer, so a write can fail late; the checked flush is what decides
            // success here.
            if (FlushChecked(data_, what + " to standard output", &error)) return true;
            // Fail prints the message; the comma drops its Status, since this method answers with
            // a bool.
            return Fail(error), false;
        }
        SafeOutput file;
        if (!file.Open(path, &error)) return Fail(error), false;
        if (!write(file.Stream())) return false; // discarded: the target stays as it was
        // The line on out_ follows the commit, so it is not printed for a file whose commit
        // failed.
        if (!file.Commit(&error)) return Fail(error), false;
        out_ << what << " written to " << path << "\n";
        return true;
    }

    Status Fail(const std::string &message) {
        err_ << "kestrovan: " << message << "\n";
        return Status::kFailed;
    }

    const DemoOptions &o_;
    std::ostream &out_;
    std::ostream &err_;
    std::ostream &data_;
};

} // namespace

Status WriteDemoFiles(const DemoOptions &options, const DemoReport &report, const std::vector<PicturePanel> &panels,
                   const WritesOf &writes, std::ostream &out, std::ostream &err, std::ostream &data) {
    return DemoFiles(options, out, err, data).Write(report, panels, writes);
}

} // namespace kvtool

/*
 * Creates, opens and writes to simulated machines kept as folders, and carries out the `machine`
 * command's init, write, status and serve actions. A machine counts as openable when its state
 * file, image and root folder are there and the image is as long as the volume the driver state
 * describes. Writes pass through Machine::Write, which hands the image write to the driver as a
 * callback, so recording and writing are one call. The command functions check their options
 * first, then create or open the machine, and report on `out`, or on `err` with an exit code. Init
 * has to come before the other actions, since they look for the state file it makes last.
 */
#include "tools/machine.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "refdriver/bitmap_bits.h"
#include "tools/file_io.h"
#include "tools/host.h"
#include "tools/machine_serve.h"
#include "tools/options.h"
#include "tools/report.h"
#include "tools/usage.h"
#include "tools/workload.h"

namespace kvtool {

namespace fs = std::filesystem;

namespace {

// The image through the tools' own positioned file calls.
class FileImage : public ImageFile {
public:
    FileImage(File file, uint64_t size) : file_(std::move(file)), size_(size) {}
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void *data, size_t length, std::string *error) override {
        return file_.ReadAt(offset, data, length, error);
    }
    bool WriteAt(uint64_t offset, const void *data, size_t length, std::string *error) override {
        // The range is not checked here; Machine::Write compares it with the volume's size before
        // the driver's callback gets this far.
        return file_.WriteAt(offset, data, length, error);
    }

private:
    File file_;
    // Measured once by ImageFile::Open and not refreshed, so a change of the image's length while
    // it is open goes unseen.
    uint64_t size_;
};

// Under Windows a Unix path of the machine (as scripts pass it) is read
// through Wine's drive Z:, which maps the Unix root.
std::string NativeDir(const std::string &dir) {
#ifdef _WIN32
    // Only a path that starts with a slash gets the drive: /srv/m becomes Z:/srv/m and then
    // Z:\srv\m. A relative path, or one such as C:/m, keeps its start and just has its slashes
    // turned.
    std::string path = !dir.empty() && dir[0] == '/' ? "Z:" + dir : dir;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
#else
    return dir;
#endif
}

} // namespace

// Builds strings and touches no disk, so it works for a machine that does not exist yet.
// CreateMachine, Machine::Open and RunInit go through it and so agree on the layout.
MachinePaths MachinePathsOf(const std::string &dir) {
    const fs::path base(NativeDir(dir));
    MachinePaths paths;
    paths.dir = base.string();
    paths.root = (base / kvref::machine::kRootFolder).string();
    paths.image = (base / kvref::machine::kImageFile).string();
    paths.state = (base / kvref::machine::kStateFile).string();
    return paths;
}

// The size is taken while `file` is still a local, because after the move into the FileImage it
// must not be used again. Returns null when the open or the size query fails; the reason is left
// to the File call that failed.
std::unique_ptr<ImageFile> ImageFile::Open(const std::string &path, bool writable, std::string *error) {
    File file;
    if (!(writable ? file.OpenReadWrite(path, error) : file.OpenRead(path, error))) return nullptr;
    uint64_t size = 0;
    if (!file.Size(&size, error)) return nullptr;
    return std::unique_ptr<ImageFile>(new FileImage(std::move(file), size));
}

// Makes the root folder, then the image, then the state. When sizing the image or making the state
// fails, the image is removed again, otherwise the next attempt would be refused by the check for
// existing files. The root folder stays behind, which does no harm, as create_directories accepts
// one that exists.
bool CreateMachine(const std::string &dir, uint64_t sizeBytes, uint32_t sectorBytes, std::string *error) {
    const MachinePaths paths = MachinePathsOf(dir);
    std::error_code ec;
    // Either file is enough to refuse. Without this, the stream below, opened with trunc, would
    // empty the image of an existing machine.
    if (fs::exists(paths.state, ec) || fs::exists(paths.image, ec))
        return *error = paths.dir + " already holds a machine", false;
    // Makes the machine's folder too, as the parent of the root folder.
    fs::create_directories(paths.root, ec);
    if (ec) return *error = "cannot make " + paths.root + ": " + ec.message(), false;
    {
        // The inner scope closes the stream before resize_file changes the file's length by its
        // path.
        std::ofstream image(paths.image, std::ios::binary | std::ios::trunc);
        if (!image) return *error = "cannot create " + paths.image, false;
    }
    fs::resize_file(paths.image, sizeBytes, ec); // sparse: no block is written
    if (ec) {
        fs::remove(paths.image, ec);
        return *error = "cannot size " + paths.image + ": " + ec.message(), false;
    }
    // The state last: a machine whose state file exists is whole.
    if (!kvref::SharedDriver::Create(paths.state, sizeBytes, sectorBytes, error)) {
        fs::remove(paths.image, ec);
        return false;
    }
    return true;
}

// Returns null with *error unless the whole machine is in order. `writable` concerns just the
// image: the driver's state is opened the same way in both cases.
std::unique_ptr<Machine> Machine::Open(const std::string &dir, bool writable, std::string *error) {
    std::unique_ptr<Machine> machine(new Machine);
    machine->paths_ = MachinePathsOf(dir);
    std::error_code ec;
    // Tested ahead of the driver's own open, so that a folder without a machine gets a message
    // naming the command that makes one.
    if (!fs::exists(machine->paths_.state, ec))
        return *error = machine->paths_.dir + ": no machine there (no " + kvref::machine::kStateFile +
                        "; kestrovan machine init makes one)",
               nullptr;
    machine->driver_ = kvref::SharedDriver::Open(machine->paths_.state, error);
    if (!machine->driver_) return nullptr;
    machine->image_ = ImageFile::Open(machine->paths_.image, writable, error);
    if (!machine->image_) return nullptr;
    // The driver's offsets refer to the volume size in its state, so the image must match it
    // exactly: for a volume of 1048576 bytes, an image cut to 1048064 is refused here, before any
    // write reaches it.
    if (machine->image_->Size() != machine->driver_->VolumeBytes())
        return *error = machine->paths_.image + " holds " + std::to_string(machine->image_->Size()) +
                        " bytes, the volume " + std::to_string(machine->driver_->VolumeBytes()),
               nullptr;
    if (!fs::is_directory(machine->paths_.root, ec))
        return *error = machine->paths_.root + ": the volume's root folder is missing", nullptr;
    return machine;
}

bool Machine::Write(uint64_t offset, const void *data, size_t length, std::string *error) {
    // Compares by subtraction so that no sum can wrap; the first test keeps the subtraction from
    // going below zero. For a volume of 1048576 bytes, offset 1048064 leaves 512: a length of 512
    // passes, 513 is refused. An empty write exactly at the end passes.
    if (offset > VolumeBytes() || length > VolumeBytes() - offset)
        return *error = "a write past the volume's end", false;
    // The callback's bool is how RecordWrite learns that the image write failed. It captures by
    // reference, so it may be called only while this function is running.
    return driver_->RecordWrite(offset, length, [&] { return image_->WriteAt(offset, data, length, error); });
}

bool MountMachine(HostBackend &host, Machine &machine, char letter, std::string *error) {
    // The host receives a pointer into the machine, so the machine has to stay alive for as long
    // as the host uses the device.
    return host.MountDevice(letter, machine.Paths().root, machine.SectorBytes(), &machine.Driver(), error);
}

// ---- the commands ---------------------------------------------------------

namespace {

const char kMachineSynopsis[] =
    "usage: kestrovan machine init DIR --size BYTES [--sector-size N]\n"
    "       kestrovan machine write DIR [--workload scattered|sequential|hot|mixed] [--seed N]\n"
    "                                   [--writes FILE|-]\n"
    "       kestrovan machine status DIR\n"
    "       kestrovan machine serve DIR [--socket PATH | --port N]\n";

const char kMachineHelp[] =
    "\n"
    "A simulated machine: the folder DIR holds the volume's root folder (root/),\n"
    "its blocks (volume.img, a sparse file of the volume's size) and the reference\n"
    "driver's state (driver.state), which every process attached to the machine\n"
    "shares, so the driver keeps tracking while programs come, go and crash.\n"
    "\n"
    "  init     makes the machine; --size as for demo (at least 1 MiB, at most\n"
    "           what the module tracks), --sector-size a power of two from 512\n"
    "  write    writes pseudo-random bytes (from --seed and the writes the machine\n"
    "           has seen) into the image; the driver marks what each write\n"
    "           touches, as it sees it. --workload as for demo (default mixed),\n"
    "           or --writes FILE (- for standard input) in demo's format, every\n"
    "           listed write made once in round order\n"
    "  status   the driver's state: epoch, tag, granularity, tracking, the set\n"
    "           bits, a snapshot out, the writes and requests it has seen\n"
    "  serve    the volume as an NBD export through nbdkit (Linux only): every\n"
    "           write, zero and trim is marked as `write` marks it; a Unix socket\n"
    "           (default DIR/nbd.sock) or --port N on 127.0.0.1; SIGINT or SIGTERM\n"
    "           stops it\n"
    "\n"
    "Exit status: 0, 1 when a write failed, 2 for a bad command line or a folder\n"
    "that holds no machine (or already holds one, for init; or is served\n"
    "already, or nbdkit is missing, for serve).\n";

// Returns the exit code, so that a caller can print the message and leave in one statement.
int MachineUsage(std::ostream &err, const std::string &message) {
    err << "kestrovan: " << message << "\n" << kMachineSynopsis << "(kestrovan machine --help tells more)\n";
    return kExitUsage;
}

// --name value or --name=value; the machine's folder is the one bare argument.
struct MachineArgs {
    std::string dir;
    // Names keep their dashes, and the order and repeats of the command line are kept. The
    // commands walk the list from the front, so the last of two --seed options wins.
    std::vector<std::pair<std::string, std::string>> options;
};

// `from` skips the action's own word. `valued` names the options the action accepts, each of which
// takes a value. For example `DIR --seed=7 --writes -` gives the folder DIR and the pairs (--seed,
// 7) and (--writes, -).
bool ParseMachineArgs(const std::vector<std::string> &args, size_t from, const std::vector<std::string> &valued,
                      MachineArgs *out, std::string *error) {
    for (size_t i = from; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            std::string name = arg, value;
            const size_t equals = arg.find('=');
            const bool inline_ = equals != std::string::npos;
            if (inline_) name = arg.substr(0, equals), value = arg.substr(equals + 1);
            if (std::find(valued.begin(), valued.end(), name) == valued.end())
                return *error = "unknown option '" + arg + "'", false;
            if (!inline_) {
                if (i + 1 == args.size()) return *error = name + " needs a value", false;
                // The next argument is taken whatever it looks like, which lets `--writes -`
                // through. Advancing i keeps it from being read a second time as an option or
                // folder.
                value = args[++i];
            }
            // Refuses `--seed=` as well as an empty separate argument. RunWrite relies on this: an
            // empty writesPath there means that --writes was not given.
            if (value.empty()) return *error = name + " needs a value", false;
            out->options.emplace_back(name, value);
        } else if (out->dir.empty()) {
            out->dir = arg;
        } else {
            return *error = "unexpected argument '" + arg + "'", false;
        }
    }
    if (out->dir.empty()) return *error = "no machine folder given", false;
    return true;
}

// Nothing is made on disk until all values have passed. The check of size against sector size has
// to wait for the end of the loop, since the two options may come in either order.
int RunInit(const MachineArgs &a, std::ostream &out, std::ostream &err) {
    uint64_t size = 0;
    uint32_t sector = 512;
    bool sized = false;
    for (const auto &o : a.options) {
        const std::string bad = "bad value for " + o.first + ": '" + o.second + "'";
        uint64_t v = 0;
        if (o.first == "--size") {
            if (!ParseSize(o.second, &v)) return MachineUsage(err, bad + " (bytes, or with K, M, G, T)");
            size = v, sized = true;
        } else {
            // v & (v - 1) clears the lowest set bit, which leaves zero for a power of two: 4096 &
            // 4095 is 0, but 1536 & 1535 is 1024. The upper bound also makes the cast to 32 bits
            // below lossless.
            if (!ParseSize(o.second, &v) || v < 512 || v > 65536 || (v & (v - 1)) != 0)
                return MachineUsage(err, bad + " (a power of two from 512 to 65536)");
            sector = static_cast<uint32_t>(v);
        }
    }
    // `sized` tells a missing --size from `--size 0`, which gets the message about 1 MiB instead.
    if (!sized) return MachineUsage(err, "machine init needs --size");
    if (size < 1024 * 1024) return MachineUsage(err, "the volume must hold at least 1 MiB");
    if (size % sector != 0) return MachineUsage(err, "the volume size must be a multiple of the sector size");
    const std::string untrackable = UntrackableSize(size);
    if (!untrackable.empty()) return MachineUsage(err, untrackable);
    std::string error;
    if (!CreateMachine(a.dir, size, sector, &error)) return err << "kestrovan: " << error << "\n", kExitUsage;
    const MachinePaths paths = MachinePathsOf(a.dir);
    out << "machine " << paths.dir << ": a volume of " << size << " bytes (" << FormatBytes(size) << "), sectors of "
        << sector << " bytes\n"
        << "  root folder   " << paths.root << "\n"
        << "  image         " << paths.image << " (sparse)\n"
        << "  driver state  " << paths.state << " (no epoch yet)\n";
    return kExitOk;
}

// The bytes of one write: from the seed and the write's number on the machine.
void FillData(uint64_t seed, uint64_t number, std::vector<uint8_t> &data) {
    // Seed and number are multiplied by different odd constants, wrapping at 64 bits, before they
    // are combined, so chunks with neighbouring numbers start the generator from different values.
    // The + 1 keeps number 0 from dropping out of the mix.
    Rng rng(seed * 0x9E3779B97F4A7C15ull ^ (number + 1) * 0xD1B54A32D192ED03ull);
    for (size_t i = 0; i < data.size(); i += 8) {
        const uint64_t word = rng.Next();
        // The last word is cut to what is left: 20 bytes are filled by copies of 8, 8 and 4.
        memcpy(data.data() + i, &word, std::min<size_t>(8, data.size() - i));
    }
}

// The machine is opened before the writes are gathered, because both the generated workload and
// the listed file need its volume and sector size. The first chunk that fails ends the run: chunks
// before it stay written, and no summary is printed.
int RunWrite(const MachineArgs &a, std::ostream &out, std::ostream &err) {
    uint64_t seed = 1;
    Mix mix = Mix::Mixed;
    std::string writesPath;
    for (const auto &o : a.options) {
        const std::string bad = "bad value for " + o.first + ": '" + o.second + "'";
        if (o.first == "--seed") {
            if (!ParseUnsigned(o.second, &seed)) return MachineUsage(err, bad);
        } else if (o.first == "--workload") {
            bool found = false;
            for (Mix m : {Mix::Mixed, Mix::Scattered, Mix::Sequential, Mix::Hot})
                if (o.second == MixName(m)) mix = m, found = true;
            if (!found) return MachineUsage(err, bad + " (scattered, sequential, hot or mixed)");
        } else {
            // Only --writes is left here, since ParseMachineArgs lets no other name through.
            writesPath = o.second;
        }
    }
    std::string error;
    std::unique_ptr<Machine> machine = Machine::Open(a.dir, true, &error);
    if (!machine) return err << "kestrovan: " << error << "\n", kExitUsage;

    std::vector<Write> writes;
    if (writesPath.empty()) {
        writes = MakeWorkload(seed, machine->VolumeBytes(), machine->SectorBytes(), 1, mix).rounds[0];
    } else {
        Workload listed;
        std::ifstream file;
        if (writesPath != "-") {
            // Binary: a 0x1A byte ends a text stream on Windows.
            file.open(writesPath, std::ios::binary);
            if (!file) return MachineUsage(err, "cannot read " + writesPath);
        } else {
            UseBinaryStdin();
        }
        std::istream &in = writesPath == "-" ? std::cin : file;
        if (!ReadWrites(in, machine->VolumeBytes(), machine->SectorBytes(), 0, &listed, &error))
            return MachineUsage(err, "--writes " + writesPath + ": " + error);
        // Flattens the list into one sequence, the rounds in their order and the pause's writes
        // after them.
        for (const std::vector<Write> &round : listed.rounds) writes.insert(writes.end(), round.begin(), round.end());
        writes.insert(writes.end(), listed.pause.begin(), listed.pause.end());
    }

    // Large writes go as a file copy's do, a chunk at a time.
    constexpr uint64_t kChunk = 1024 * 1024;
    // Numbering goes on from the driver's count, so a second run with the same seed does not
    // repeat the first one's data: after 10 writes seen, the next chunk gets number 10.
    const uint64_t before = machine->Driver().ReadStatus().header.writes;
    std::vector<uint8_t> data;
    uint64_t bytes = 0, number = before;
    for (const Write &w : writes) {
        // A write of 2.5 MiB becomes chunks of 1, 1 and 0.5 MiB, and each is a separate write to
        // the driver with its own number. A write of length zero makes no chunk, though the
        // summary still counts it.
        for (uint64_t done = 0; done < w.length; done += kChunk) {
            // The minimum is taken in 64 bits and is at most 1 MiB, so the cast cannot lose
            // anything where size_t has 32 bits.
            data.resize(static_cast<size_t>(std::min(kChunk, w.length - done)));
            FillData(seed, number++, data);
            if (!machine->Write(w.offset + done, data.data(), data.size(), &error))
                return err << "kestrovan: " << error << "\n", kExitFailed;
            bytes += data.size();
        }
    }
    // Read again after the last chunk, so the bit count includes what this run marked. Epoch 0 is
    // tested before the pause, because without an epoch there is nothing to pause.
    const kvref::SharedDriver::Status status = machine->Driver().ReadStatus();
    out << "wrote " << writes.size() << " writes, " << bytes << " bytes (" << FormatBytes(bytes) << ") to "
        << machine->Paths().image << " (" << (writesPath.empty() ? std::string(MixName(mix)) + " workload" : writesPath)
        << ", seed " << seed << ")\n"
        << "driver: " << (status.header.epoch == 0 ? "no epoch, nothing tracked"
                                                   : status.header.paused ? "paused, these writes not tracked"
                                                                          : "tracking")
        << "; " << status.setBits << " bits set\n";
    return kExitOk;
}

// Prints from a single reading of the driver's status, so the lines belong together. The image is
// opened without write access and serves just for the size check in Machine::Open.
int RunStatus(const MachineArgs &a, std::ostream &out, std::ostream &err) {
    if (!a.options.empty()) return MachineUsage(err, "machine status takes no options");
    std::string error;
    std::unique_ptr<Machine> machine = Machine::Open(a.dir, false, &error);
    if (!machine) return err << "kestrovan: " << error << "\n", kExitUsage;
    const kvref::SharedDriver::Status s = machine->Driver().ReadStatus();
    const kvref::machine::StateHeader &h = s.header;
    out << "machine       " << machine->Paths().dir << "\n"
        << "volume        " << h.volumeBytes << " bytes (" << FormatBytes(h.volumeBytes) << "), sectors of "
        << h.sectorBytes << " bytes, " << h.volumeBytes / kvref::kSectorBytes << " units of 512 bytes\n"
        << "state         version " << h.version << "\n";
    if (h.epoch == 0) {
        out << "epoch         none (" << h.sequence << " started so far)\n";
    } else {
        // The granularity counts units of 512 bytes, so 128 means blocks of 65536 bytes. It is
        // widened first, so the product is formed in 64 bits.
        out << "epoch         " << h.epoch << ", tag " << FormatHex(h.tag) << ", granularity " << h.granularity
            << " (blocks of " << FormatBytes(uint64_t{h.granularity} * kvref::kSectorBytes) << ")\n"
            << "tracking      " << (h.paused ? "paused" : "on") << "\n"
            << "bitmap        " << h.bitmapBytes << " bytes, " << s.setBits << " bits set\n";
    }
    out << "snapshot      " << (h.snapshotOut ? "out (taken by request 2, not handed back)" : "none out") << "\n"
        << "writes        " << h.writes << " seen, " << h.writtenBytes << " bytes\n"
        << "requests      " << h.requests << " answered\n"
        << "recoveries    " << h.recoveries << " (updates finished after their process died)\n";
    return kExitOk;
}

} // namespace

void PrintMachineHelp(std::ostream &out) { out << kMachineSynopsis << kMachineHelp; }

int RunMachine(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    // Help is looked for among all arguments before anything else is done, so `machine init DIR
    // --help` makes no machine.
    for (const std::string &arg : args)
        if (arg == "--help" || arg == "-h") return PrintMachineHelp(out), kExitOk;
    if (args.empty()) return MachineUsage(err, "machine needs init, write, status or serve");
    const std::string &what = args[0];
    MachineArgs a;
    std::string error;
    if (what == "init") {
        if (!ParseMachineArgs(args, 1, {"--size", "--sector-size"}, &a, &error)) return MachineUsage(err, error);
        return RunInit(a, out, err);
    }
    if (what == "write") {
        if (!ParseMachineArgs(args, 1, {"--workload", "--seed", "--writes"}, &a, &error))
            return MachineUsage(err, error);
        return RunWrite(a, out, err);
    }
    if (what == "status") {
        if (!ParseMachineArgs(args, 1, {}, &a, &error)) return MachineUsage(err, error);
        return RunStatus(a, out, err);
    }
    if (what == "serve") {
        if (!ParseMachineArgs(args, 1, {"--socket", "--port"}, &a, &error)) return MachineUsage(err, error);
        const int status = ServeMachine(a.dir, a.options, out, err, &error);
        // A negative status means a bad option described in `error`, and becomes a usage message;
        // other values are exit codes already.
        return status < 0 ? MachineUsage(err, error) : status;
    }
    return MachineUsage(err, "unknown machine command '" + what + "' (init, write, status or serve)");
}

} // namespace kvtool

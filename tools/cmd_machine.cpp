// `kestrovan machine init|write|status`: a simulated machine made, written
// and described (machine/machine.h).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "kestrovan/hostkit_bits.h"
#include "demo/options.h"
#include "demo/workload.h"
#include "hostio/file_io.h"
#include "hostio/format.h"
#include "machine/machine.h"
#include "refdriver/bitmap_bits.h"
#include "tools/commands.h"
#include "tools/machine_serve.h"

namespace kvtool {

namespace {

// Makes, changes and describes a simulated machine kept in a folder. Run picks the subcommand from
// the first argument; snapshot parses its own arguments because it takes several bare ones, and
// the others share ParseMachineArgs. Init calls CreateMachine and serve hands over to
// ServeMachine, while write, status, reboot and snapshot go through Machine::Open and work on the
// object it returns. Bad arguments leave through MachineUsage, a machine that does not open gives
// kExitUsage, and a failure while writing or exporting gives kExitFailed.
int MachineUsage(std::ostream &err, const std::string &message) { return UsageError(err, message, "machine"); }

// --name value or --name=value; the machine's folder is the one bare argument.
struct MachineArgs {
    // Empty means that no folder has been seen yet; ParseMachineArgs uses this to tell the first
    // bare argument from a surplus one.
    std::string dir;
    // Kept in command-line order, repeats included. RunInit and RunWrite go through it from the
    // front, so the last of two equal options wins.
    std::vector<std::pair<std::string, std::string>> options;
};

// Reads args from index `from` on. Every name in `valued` needs a value, so a caller with a plain
// flag must take it out first, as Run does with --unclean. On failure *error holds the reason and
// *out may be partly filled.
bool ParseMachineArgs(const std::vector<std::string> &args, size_t from, const std::vector<std::string> &valued,
                      MachineArgs *out, std::string *error) {
    for (size_t i = from; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A lone - is a bare argument here, not an option.
        if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            std::string name = arg, value;
            const size_t equals = arg.find('=');
            const bool inline_ = equals != std::string::npos;
            // For --size=1G equals is 6, the name --size and the value 1G. Only the first =
            // splits, so a value may contain more of them.
            if (inline_) name = arg.substr(0, equals), value = arg.substr(equals + 1);
            if (std::find(valued.begin(), valued.end(), name) == valued.end())
                return *error = "unknown option '" + arg + "'", false;
            if (!inline_) {
                if (i + 1 == args.size()) return *error = name + " needs a value", false;
                // The next argument is the value whatever it looks like: this lets `--writes -`
                // through, and it also makes --seed the value in `--size --seed`.
                value = args[++i];
            }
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

// All size rules are checked before CreateMachine is called, so a refused size creates nothing.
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
            // v & (v - 1) clears the lowest set bit and leaves zero for a power of two: 4096 &
            // 4095 is 0, but 1536 & 1535 is 1024. Zero would pass that test too, and the lower
            // bound shuts it out.
            if (!ParseSize(o.second, &v) || v < 512 || v > 65536 || (v & (v - 1)) != 0)
                return MachineUsage(err, bad + " (a power of two from 512 to 65536)");
            sector = static_cast<uint32_t>(v);
        }
    }
    if (!sized) return MachineUsage(err, "machine init needs --size");
    if (size < 1024 * 1024) return MachineUsage(err, "the volume must hold at least 1 MiB");
    // Checked after the loop because --sector-size may follow --size. With 512-byte sectors
    // 1048576 bytes pass as 2048 sectors, while 1050000 leave 400 bytes over and are refused.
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

// What a write's bytes are: pseudo-random, zeros (as a wipe, mkfs or a
// discard writes), one 4 KiB block repeated (as a file of one pattern), or
// each write one of the three.
enum class Data { kRandom, kZeros, kRepeat, kMixed };
// Indexed by the value of Data, and RunWrite turns a position found here back into a Data, so the
// names must keep the order of the enumerators.
constexpr const char *kDataNames[] = {"random", "zeros", "repeat", "mixed"};

// The bytes of one write: from the seed and the write's number on the machine.
void FillData(uint64_t seed, uint64_t number, Data kind, std::vector<uint8_t> &data) {
    // Each number gets a generator of its own, so the bytes depend on seed, number, kind and
    // length alone and not on what was written before. Adding 1 keeps number 0 from making its
    // factor vanish.
    Rng rng(seed * 0x9E3779B97F4A7C15ull ^ (number + 1) * 0xD1B54A32D192ED03ull);
    // Drawn from the same generator as the bytes, so the kind is reproducible as well. The
    // remainder is 0, 1 or 2, which covers the first three enumerators; kMixed must therefore stay
    // last.
    if (kind == Data::kMixed) kind = static_cast<Data>(rng.Next() % 3);
    if (kind == Data::kZeros) return std::fill(data.begin(), data.end(), 0);
    // The count of bytes to generate; the last loop copies them over the rest. For a repeat of
    // 10240 bytes it is 4096, and the copies are 4096 bytes at offset 4096 and 2048 at 8192. For
    // random data it is the full size and that loop does not run.
    const size_t fresh = kind == Data::kRepeat ? std::min<size_t>(4096, data.size()) : data.size();
    for (size_t i = 0; i < fresh; i += 8) {
        const uint64_t word = rng.Next();
        // The last word is cut to the space left, so a length that is no multiple of 8 does not
        // write past the end: 20 bytes are filled as 8, 8 and 4.
        memcpy(data.data() + i, &word, std::min<size_t>(8, fresh - i));
    }
    for (size_t i = fresh; i < data.size(); i += fresh)
        memcpy(data.data() + i, data.data(), std::min(fresh, data.size() - i));
}

// Collects the writes first, from the generator or from a listing, and then sends them through
// Machine::Write. The first failure ends the command; the chunks before it have already been
// written.
int RunWrite(const MachineArgs &a, std::ostream &out, std::ostream &err) {
    uint64_t seed = 1;
    Mix mix = Mix::Mixed;
    Data kind = Data::kRandom;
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
        } else if (o.first == "--data") {
            const auto *name = std::find_if(std::begin(kDataNames), std::end(kDataNames),
                                            [&](const char *n) { return o.second == n; });
            if (name == std::end(kDataNames)) return MachineUsage(err, bad + " (random, zeros, repeat or mixed)");
            kind = static_cast<Data>(name - std::begin(kDataNames));
        } else {
            // --writes is the only name left here, since ParseMachineArgs was given just four.
            // Another valued option needs a branch of its own above, or its value would be taken
            // as this path.
            writesPath = o.second;
        }
    }
    std::string error;
    // Opened before the writes are collected, because both the generator and the listing's parser
    // need the volume and sector sizes.
    std::unique_ptr<Machine> machine = Machine::Open(a.dir, true, &error);
    if (!machine) return err << "kestrovan: " << error << "\n", kExitUsage;

    std::vector<Write> writes;
    if (writesPath.empty()) {
        // A workload of one round is made and only that round's writes are used.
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
        // No backup runs between rounds here, so they are joined into one list in round order. The
        // pause writes always go last, wherever they stood in the listing.
        for (const std::vector<Write> &round : listed.rounds) writes.insert(writes.end(), round.begin(), round.end());
        writes.insert(writes.end(), listed.pause.begin(), listed.pause.end());
    }

    // Large writes go as a file copy's do, a chunk at a time.
    constexpr uint64_t kChunk = 1024 * 1024;
    // Taken before the first write, since it numbers the data. If the driver has seen 40 writes,
    // the first chunk here gets number 40, so a second run with the same seed goes on with new
    // bytes instead of repeating the first run's.
    const uint64_t before = machine->Driver().ReadStatus().header.writes;
    std::vector<uint8_t> data;
    uint64_t bytes = 0, number = before;
    for (const Write &w : writes) {
        for (uint64_t done = 0; done < w.length; done += kChunk) {
            // A write of 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB. Each chunk uses up a number
            // of its own, so with --data mixed one long write can contain different kinds of data.
            data.resize(static_cast<size_t>(std::min(kChunk, w.length - done)));
            FillData(seed, number++, kind, data);
            if (!machine->Write(w.offset + done, data.data(), data.size(), &error))
                return err << "kestrovan: " << error << "\n", kExitFailed;
            bytes += data.size();
        }
    }
    // Read again after the last write, so that the printed bits include those this run has set.
    // The report tests the epoch before the pause flag, because without an epoch there is no
    // tracking to pause.
    const kvref::SharedDriver::Status status = machine->Driver().ReadStatus();
    out << "wrote " << writes.size() << " writes, " << bytes << " bytes (" << FormatBytes(bytes) << ") to "
        << machine->Paths().image << " (" << (writesPath.empty() ? std::string(MixName(mix)) + " workload" : writesPath)
        << ", seed " << seed << (kind == Data::kRandom ? "" : std::string(", ") + kDataNames[static_cast<int>(kind)] + " data")
        << ")\n"
        << "driver: " << (status.header.epoch == 0 ? "no epoch, nothing tracked"
                                                   : status.header.paused ? "paused, these writes not tracked"
                                                                          : "tracking")
        << "; " << status.setBits << " bits set\n";
    return kExitOk;
}

int RunStatus(const MachineArgs &a, std::ostream &out, std::ostream &err) {
    if (!a.options.empty()) return MachineUsage(err, "machine status takes no options");
    std::string error;
    std::unique_ptr<Machine> machine = Machine::Open(a.dir, false, &error);
    if (!machine) return err << "kestrovan: " << error << "\n", kExitUsage;
    // The driver's figures below all come from this one reading; only the count of volume
    // snapshots is asked for separately.
    const kvref::SharedDriver::Status s = machine->Driver().ReadStatus();
    const kvref::machine::StateHeader &h = s.header;
    out << "machine       " << machine->Paths().dir << "\n"
        << "volume        " << h.volumeBytes << " bytes (" << FormatBytes(h.volumeBytes) << "), sectors of "
        << h.sectorBytes << " bytes, " << h.volumeBytes / KVHK_SECTOR_BYTES << " units of 512 bytes\n"
        << "state         version " << h.version << "\n";
    // An epoch of 0 means none is running. The tag, granularity and bitmap belong to an epoch, so
    // they are printed only in the other branch.
    if (h.epoch == 0) {
        out << "epoch         none (" << h.sequence << " started so far)\n";
    } else {
        // The granularity is widened to 64 bits before the multiplication, so the product cannot
        // wrap at 32. A granularity of 128 gives blocks of 128 * 512 = 65536 bytes.
        out << "epoch         " << h.epoch << ", tag " << FormatHex(h.tag) << ", granularity " << h.granularity
            << " (blocks of " << FormatBytes(uint64_t{h.granularity} * KVHK_SECTOR_BYTES) << ")\n"
            << "tracking      " << (h.paused ? "paused" : "on") << "\n"
            << "bitmap        " << h.bitmapBytes << " bytes, " << s.setBits << " bits set\n";
    }
    out << "snapshot      " << (h.snapshotOut ? "out (taken by request 2, not handed back)" : "none out") << "\n"
        << "writes        " << h.writes << " seen, " << h.writtenBytes << " bytes\n"
        << "requests      " << h.requests << " answered\n"
        << "recoveries    " << h.recoveries << " (updates finished after their process died)\n"
        << "volume snapshots " << machine->Snapshots().size() << " (kestrovan machine snapshot DIR list)\n";
    return kExitOk;
}

// The image as at snapshot `id` into the new file `to`, sparse: pieces of
// zeros stay holes. Each read holds the machine's lock for up to 1 MiB, so
// writers go on meanwhile.
int ExportSnapshot(Machine &machine, uint64_t id, const std::string &to, std::ostream &out, std::ostream &err) {
    std::string error;
    // Opened before the target file is created, so an id that cannot be opened leaves no file
    // behind.
    std::unique_ptr<VolumeReader> reader = machine.OpenSnapshot(id, &error);
    if (!reader) return err << "kestrovan: " << error << "\n", kExitUsage;
    File file;
    // A failure here returns without removing `to`, which may be a file that was there before.
    if (!file.CreateNew(to, &error)) return err << "kestrovan: " << error << "\n", kExitUsage;
    const uint64_t volume = machine.VolumeBytes();
    constexpr size_t kPiece = 64 * 1024;
    std::vector<uint8_t> buffer(1u << 20);
    uint64_t data = 0;
    // The full length is set before any data is written, so skipped ranges read back as zeros and
    // a volume that ends in zeros still gets its whole size.
    bool ok = file.SetSize(volume, &error);
    uint64_t start = 0, end = 0;
    // NextData puts the next range to copy into start and end, and going on from end passes over
    // the gap without reading it. Any failure clears ok, which stops all three loops and keeps its
    // message in error.
    for (uint64_t at = 0; ok && reader->NextData(at, volume, &start, &end); at = end) {
        for (uint64_t from = start; ok && from < end; from += buffer.size()) {
            // The last read of a range is cut to its end, so 2.5 MiB are read as 1 MiB, 1 MiB and
            // 512 KiB.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - from));
            ok = reader->ReadAt(from, buffer.data(), n, &error);
            for (size_t i = 0; ok && i < n; i += kPiece) {
                const size_t piece = std::min(kPiece, n - i);
                // A range from NextData can still contain zeros. This test is used on volume data
                // here, and a piece without a set bit is neither written nor counted in data.
                if (kvhk_bitmap_clear(buffer.data() + i, piece)) continue;
                ok = file.WriteAt(from + i, buffer.data() + i, piece, &error);
                data += piece;
            }
        }
    }
    // A failed flush counts as a failed export, because bytes accepted earlier may not have
    // reached the disk.
    ok = ok && file.Flush(&error);
    // Must precede the removal below: Windows does not normally let a file be deleted while it is
    // open.
    file.Close();
    if (!ok) {
        // Removes the partial file, which already has the volume's full size and could be mistaken
        // for a complete export.
        files::Remove(to);
        return err << "kestrovan: snapshot " << id << ": " << error << "\n", kExitFailed;
    }
    out << "exported snapshot " << id << " of " << machine.Paths().dir << " to " << to << ": "
        << FormatBytes(data) << " of data in " << FormatBytes(volume) << "\n";
    return kExitOk;
}

// `snapshot DIR create [--label TEXT] | list | delete ID | export ID FILE`.
int RunSnapshot(const CommandArgs &args, std::ostream &out, std::ostream &err) {
    // Gathers the bare arguments and the label, then checks the form of the whole command before
    // the machine is opened. Reading starts at 1 because args[0] is the word snapshot itself.
    std::vector<std::string> bare;
    std::string label = "kestrovan machine snapshot";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--label" || arg.rfind("--label=", 0) == 0) {
            if (arg == "--label" && i + 1 == args.size()) return MachineUsage(err, "--label needs a value");
            // The prefix `--label=` is 8 characters long, so substr(8) is what follows the =.
            label = arg == "--label" ? args[++i] : arg.substr(8);
            if (label.empty() || label.size() > 31) return MachineUsage(err, "--label: 1 to 31 characters");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return MachineUsage(err, "unknown option '" + arg + "'");
        } else {
            bare.push_back(arg);
        }
    }
    if (bare.size() < 2)
        return MachineUsage(err, "machine snapshot needs DIR and create, list, delete ID or export ID FILE");
    const std::string &dir = bare[0], &what = bare[1];
    uint64_t id = 0;
    if (what == "delete") {
        // ParseUnsigned runs only when there are exactly three bare arguments, so bare[2] exists.
        // An id of 0 is refused here as well.
        if (bare.size() != 3 || !ParseUnsigned(bare[2], &id) || id == 0)
            return MachineUsage(err, "machine snapshot DIR delete takes one snapshot id");
    } else if (what == "export") {
        if (bare.size() != 4 || !ParseUnsigned(bare[2], &id) || id == 0)
            return MachineUsage(err, "machine snapshot DIR export takes a snapshot id and a new file");
    } else if (what != "create" && what != "list") {
        return MachineUsage(err, "unknown snapshot command '" + what + "' (create, list, delete ID or export ID FILE)");
    } else if (bare.size() != 2) {
        // Only create and list get here, and they take nothing after their name. There are at
        // least two bare arguments and not exactly two, so bare[2] exists.
        return MachineUsage(err, "unexpected argument '" + bare[2] + "'");
    }
    // The label still being the default text is what tells that none was given; delete, list and
    // export refuse any other.
    if (what != "create" && label != "kestrovan machine snapshot")
        return MachineUsage(err, "--label is for create");
    std::string error;
    std::unique_ptr<Machine> machine = Machine::Open(dir, false, &error);
    if (!machine) return err << "kestrovan: " << error << "\n", kExitUsage;
    if (what == "create") {
        SnapshotInfo made;
        if (!machine->MakeSnapshot(label, &made, &error)) return err << "kestrovan: " << error << "\n", kExitUsage;
        out << "snapshot " << made.id << " of " << machine->Paths().dir << ": the volume as after write "
            << made.writes << "; each block's old bytes kept before its first overwrite (blocks of "
            << FormatBytes(made.blockBytes) << ")\n";
        return kExitOk;
    }
    if (what == "export") return ExportSnapshot(*machine, id, bare[3], out, err);
    if (what == "delete") {
        bool missing = false;
        if (!machine->DeleteSnapshot(id, &error, &missing)) return err << "kestrovan: " << error << "\n", kExitUsage;
        out << "deleted snapshot " << id << " of " << machine->Paths().dir << "\n";
        return kExitOk;
    }
    const std::vector<SnapshotInfo> list = machine->Snapshots();
    if (list.empty()) return out << "no snapshots of " << machine->Paths().dir << "\n", kExitOk;
    out << "id  made (UTC)           after write  blocks kept          label\n";
    for (const SnapshotInfo &i : list) {
        // The ? stays when gmtime returns null for a time it cannot convert. Otherwise a
        // four-digit year gives 19 characters, which fit both this buffer and the column of 20.
        char made[32] = "?";
        const std::time_t t = static_cast<std::time_t>(i.madeAt);
        if (const std::tm *utc = std::gmtime(&t)) std::strftime(made, sizeof made, "%Y-%m-%d %H:%M:%S", utc);
        const std::string kept = std::to_string(i.keptBlocks) + " of " + FormatBytes(i.blockBytes);
        char line[160];
        // The casts make the arguments match %llu, since uint64_t is unsigned long on some
        // platforms. snprintf stops at the size of line, its closing zero included.
        std::snprintf(line, sizeof line, "%-3llu %-20s %-12llu %-20s %s%s\n", static_cast<unsigned long long>(i.id),
                      made, static_cast<unsigned long long>(i.writes), kept.c_str(), i.label.c_str(),
                      i.broken ? " (broken: a block's old bytes could not be kept)" : "");
        out << line;
    }
    return kExitOk;
}

} // namespace


namespace cmd_machine {

extern const char kHelp[] =
    "\n"
    "  kestrovan machine init DIR --size BYTES [--sector-size N]\n"
    "  kestrovan machine write DIR [--workload scattered|sequential|hot|mixed] [--seed N]\n"
    "                               [--writes FILE|-] [--data random|zeros|repeat|mixed]\n"
    "  kestrovan machine status DIR\n"
    "  kestrovan machine serve DIR [--socket PATH | --port N]\n"
    "  kestrovan machine reboot DIR [--unclean]\n"
    "  kestrovan machine snapshot DIR create [--label TEXT] | list | delete ID\n"
    "                                  | export ID FILE\n"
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
    "           listed write made once in round order. --data: pseudo-random\n"
    "           (the default), zeros (a wipe, mkfs, a discard), one 4 KiB block\n"
    "           repeated, or each write one of these\n"
    "  status   the driver's state: epoch, tag, granularity, tracking, the set\n"
    "           bits, a snapshot out, the writes and requests it has seen\n"
    "\n"
    "  serve    the volume as an NBD export through nbdkit (Linux only): every\n"
    "           write, zero and trim is marked as `write` marks it; a Unix socket\n"
    "           (default DIR/nbd.sock) or --port N on 127.0.0.1; SIGINT or SIGTERM\n"
    "           stops it\n"
    "  reboot   the machine starting again: after a clean shutdown the driver\n"
    "           kept its epoch and its bits (no snapshot is out); --unclean, a\n"
    "           crash or a power cut: it restarts with nothing tracked\n"
    "  snapshot create: a read-only view of the volume as at this instant (the\n"
    "           model of a volume shadow copy, up to 8 at once), kept by\n"
    "           copy-on-write: a block's old bytes are saved before its first\n"
    "           overwrite; list: each with its instant and the blocks it keeps;\n"
    "           delete ID; export ID FILE: the volume as at the snapshot into\n"
    "           the new file FILE (sparse). kestrovan backup copies from one of\n"
    "           its own (--keep-snapshot leaves it for export)\n"
    "\n"
    "Exit status: 0, 1 when a write failed, 2 for a bad command line or a folder\n"
    "that holds no machine (or already holds one, for init; or is served\n"
    "already, or nbdkit is missing, for serve).\n";

int Run(const CommandArgs &args, std::ostream &out, std::ostream &err) {
    // Searched for before anything else, so `machine init --help` works without a folder or a
    // size.
    for (const std::string &arg : args)
        if (arg == "--help" || arg == "-h") return PrintCommandHelp(out, "machine"), kExitOk;
    if (args.empty()) return MachineUsage(err, "machine needs init, write, status, serve, reboot or snapshot");
    const std::string &what = args[0];
    MachineArgs a;
    std::string error;
    if (what == "init") {
        if (!ParseMachineArgs(args, 1, {"--size", "--sector-size"}, &a, &error)) return MachineUsage(err, error);
        return RunInit(a, out, err);
    }
    if (what == "write") {
        if (!ParseMachineArgs(args, 1, {"--workload", "--seed", "--writes", "--data"}, &a, &error))
            return MachineUsage(err, error);
        return RunWrite(a, out, err);
    }
    if (what == "status") {
        if (!ParseMachineArgs(args, 1, {}, &a, &error)) return MachineUsage(err, error);
        return RunStatus(a, out, err);
    }
    if (what == "reboot") {
        std::vector<std::string> rest;
        bool unclean = false;
        // ParseMachineArgs knows only options that take a value, so the flag is taken out here and
        // may stand before or after the folder.
        for (size_t i = 1; i < args.size(); ++i)
            if (args[i] == "--unclean") unclean = true;
            else rest.push_back(args[i]);
        // Puts the subcommand back in front so that parsing starts at index 1 as elsewhere:
        // `reboot m --unclean` becomes reboot, m.
        rest.insert(rest.begin(), what);
        if (!ParseMachineArgs(rest, 1, {}, &a, &error)) return MachineUsage(err, error);
        std::unique_ptr<Machine> machine = Machine::Open(a.dir, true, &error);
        if (!machine) return err << "kestrovan: " << error << "\n", kExitUsage;
        // The parameter says whether the shutdown was clean, hence the negation.
        machine->Driver().Reboot(!unclean);
        out << "rebooted " << a.dir << (unclean ? " uncleanly: the driver restarted with nothing tracked\n"
                                                : ": the driver kept its epoch and its bits\n");
        return kExitOk;
    }
    if (what == "snapshot") return RunSnapshot(args, out, err);
    if (what == "serve") {
        if (!ParseMachineArgs(args, 1, {"--socket", "--port"}, &a, &error)) return MachineUsage(err, error);
        // A negative result stands for a usage error whose text is in error; any other value is
        // the exit status itself.
        const int status = ServeMachine(a.dir, a.options, out, err, &error);
        return status < 0 ? MachineUsage(err, error) : status;
    }
    return MachineUsage(err, "unknown machine command '" + what + "' (init, write, status, serve, reboot or snapshot)");
}

} // namespace cmd_machine

} // namespace kvtool

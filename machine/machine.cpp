/*
 * Sets up and attaches folder-backed volumes, routes writes through the shared driver, and
 * presents a volume to the backup engine as a source of snapshots. The state file is the mark of a
 * finished volume: creation writes it last, and attaching looks for it first, then holds the
 * image's size against the driver's and looks for the root folder. Each write runs inside the
 * driver's RecordWrite, where old bytes go to the live snapshots before the image changes. A
 * backup attaches, wraps the Machine in a source and reads through a snapshot, which goes with its
 * reader unless the caller asked to keep it.
 */
#include "machine/machine.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "refdriver/bitmap_bits.h"
#include "backup/backup.h"
#include "hostio/file_io.h"
#include "hostio/host.h"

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
        return file_.WriteAt(offset, data, length, error);
    }
    bool ZeroAt(uint64_t offset, uint64_t length, std::string *error) override {
        return file_.Zero(offset, length, error);
    }

private:
    File file_;
    // Measured once by ImageFile::Open and not asked for again, so a later resize of the file does
    // not show here.
    uint64_t size_;
};

// Under Windows a Unix path of the machine (as scripts pass it) is read
// through Wine's drive Z:, which maps the Unix root.
std::string NativeDir(const std::string &dir) {
#ifdef _WIN32
    // Only a leading slash gets the drive: "/tmp/m" ends as "Z:\tmp\m", while "C:/m" just becomes
    // "C:\m".
    std::string path = !dir.empty() && dir[0] == '/' ? "Z:" + dir : dir;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
#else
    return dir;
#endif
}

} // namespace

MachinePaths MachinePathsOf(const std::string &dir) {
    const fs::path base(NativeDir(dir));
    MachinePaths paths;
    paths.dir = base.string();
    paths.root = (base / kvref::machine::kRootFolder).string();
    paths.image = (base / kvref::machine::kImageFile).string();
    paths.state = (base / kvref::machine::kStateFile).string();
    return paths;
}

std::unique_ptr<ImageFile> ImageFile::Open(const std::string &path, bool writable, std::string *error) {
    File file;
    if (!(writable ? file.OpenReadWrite(path, error) : file.OpenRead(path, error))) return nullptr;
    uint64_t size = 0;
    if (!file.Size(&size, error)) return nullptr;
    return std::unique_ptr<ImageFile>(new FileImage(std::move(file), size));
}

bool CreateMachine(const std::string &dir, uint64_t sizeBytes, uint32_t sectorBytes, std::string *error) {
    const MachinePaths paths = MachinePathsOf(dir);
    std::error_code ec;
    // Either file alone is reason to refuse: the image is opened below with trunc and would lose
    // its bytes.
    if (fs::exists(paths.state, ec) || fs::exists(paths.image, ec))
        return *error = paths.dir + " already holds a machine", false;
    // A root folder that is already there is no error, so an attempt that failed further down does
    // not block the next one here.
    fs::create_directories(paths.root, ec);
    if (ec) return *error = "cannot make " + paths.root + ": " + ec.message(), false;
    {
        // The inner scope closes the stream before the file is resized by its path.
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
        // Left in place, the image would make the next attempt fail the check at the top.
        fs::remove(paths.image, ec);
        return false;
    }
    return true;
}

std::unique_ptr<Machine> Machine::Open(const std::string &dir, bool writable, std::string *error) {
    // The constructor is private, so std::make_unique could not reach it.
    std::unique_ptr<Machine> machine(new Machine);
    machine->paths_ = MachinePathsOf(dir);
    std::error_code ec;
    if (!fs::exists(machine->paths_.state, ec))
        return *error = machine->paths_.dir + ": no machine there (no " + kvref::machine::kStateFile +
                        "; kestrovan machine init makes one)",
               nullptr;
    // The driver is opened before the image because its volume size is what the image is measured
    // against below.
    machine->driver_ = kvref::SharedDriver::Open(machine->paths_.state, error);
    if (!machine->driver_) return nullptr;
    machine->image_ = ImageFile::Open(machine->paths_.image, writable, error);
    if (!machine->image_) return nullptr;
    if (machine->image_->Size() != machine->driver_->VolumeBytes())
        return *error = machine->paths_.image + " holds " + std::to_string(machine->image_->Size()) +
                        " bytes, the volume " + std::to_string(machine->driver_->VolumeBytes()),
               nullptr;
    // A file system error counts as a missing folder too, since is_directory then returns false.
    if (!fs::is_directory(machine->paths_.root, ec))
        return *error = machine->paths_.root + ": the volume's root folder is missing", nullptr;
    return machine;
}

bool Machine::Write(uint64_t offset, const void *data, size_t length, std::string *error) {
    // Compared by subtraction because offset + length could wrap past 64 bits. With a volume of
    // 1000 bytes, offset 900 and length 200, 200 exceeds the 100 left and the write is refused;
    // offset 1000 with length 0 passes.
    if (offset > VolumeBytes() || length > VolumeBytes() - offset)
        return *error = "a write past the volume's end", false;
    // Preserve copies from the image, so it must run before WriteAt replaces the range, and inside
    // the callback because it needs the lock held. It returns nothing: a snapshot that cannot keep
    // its bytes does not stop the write.
    return driver_->RecordWrite(offset, length, [&] {
        Preserve(offset, length);
        return image_->WriteAt(offset, data, length, error);
    });
}

bool Machine::Zero(uint64_t offset, uint64_t length, std::string *error) {
    if (offset > VolumeBytes() || length > VolumeBytes() - offset)
        return *error = "a write past the volume's end", false;
    // Zeroing destroys the old bytes just as a write does, so the same order holds here.
    return driver_->RecordWrite(offset, length, [&] {
        Preserve(offset, length);
        return image_->ZeroAt(offset, length, error);
    });
}

bool MountMachine(HostBackend &host, Machine &machine, char letter, std::string *error) {
    // The host gets a bare pointer to a driver the Machine still owns, so keep the Machine alive
    // until the volume is unmounted.
    return host.MountDevice(letter, machine.Paths().root, machine.SectorBytes(), &machine.Driver(), error);
}

namespace {

// The machine's volume as the backup engine reads it.
class MachineSource : public BackupSource {
public:
    MachineSource(std::unique_ptr<Machine> machine, bool keep) : machine_(std::move(machine)), keep_(keep) {}
    uint64_t VolumeBytes() const override { return machine_->VolumeBytes(); }
    uint32_t SectorBytes() const override { return machine_->SectorBytes(); }
    std::string ImagePath() const override { return machine_->Paths().image; }
    bool Mount(HostBackend &host, char letter, std::string *error) override {
        return MountMachine(host, *machine_, letter, error);
    }
    std::unique_ptr<VolumeReader> Snapshot(const std::string &label, uint64_t *id, std::string *error) override {
        std::string ignored;
        // Snapshots with the same label go first, which also frees their slots for the one made
        // below. Snapshots() returns a copy of the list, so deleting inside the loop does not
        // disturb it. A failed delete is ignored here.
        for (const SnapshotInfo &left : machine_->Snapshots())
            if (left.label == label) machine_->DeleteSnapshot(left.id, &ignored);
        SnapshotInfo made;
        if (!machine_->MakeSnapshot(label, &made, error)) return nullptr;
        std::unique_ptr<VolumeReader> reader = machine_->OpenSnapshot(made.id, error);
        if (!reader) {
            // A snapshot nobody can read would still occupy a slot and make writers keep old bytes
            // for it. The delete reports into a string of its own, so *error still tells why the
            // reader could not be opened.
            machine_->DeleteSnapshot(made.id, &ignored);
            return nullptr;
        }
        *id = made.id;
        if (keep_) return reader;
        // The wrapper refers to the Machine without owning it, so it has to be destroyed before
        // this source is.
        return std::unique_ptr<VolumeReader>(new Owned(*machine_, made.id, std::move(reader)));
    }

private:
    // A snapshot deleted when its reader goes.
    class Owned : public VolumeReader {
    public:
        Owned(Machine &machine, uint64_t id, std::unique_ptr<VolumeReader> reader)
            : machine_(machine), id_(id), reader_(std::move(reader)) {}
        ~Owned() override {
            // The reader lets go of its open files before the delete tries to remove them; a file
            // still held may not be removable under Windows.
            reader_.reset();
            std::string ignored;
            machine_.DeleteSnapshot(id_, &ignored);
        }
        bool ReadAt(uint64_t offset, void *data, size_t bytes, std::string *error) override {
            return reader_->ReadAt(offset, data, bytes, error);
        }
        bool NextData(uint64_t from, uint64_t size, uint64_t *start, uint64_t *end) override {
            return reader_->NextData(from, size, start, end);
        }

    private:
        Machine &machine_;
        uint64_t id_;
        std::unique_ptr<VolumeReader> reader_;
    };

    std::unique_ptr<Machine> machine_;
    bool keep_; // the snapshot outlives the backup
};

} // namespace

Status BackupMachine(const BackupOptions &options, HostBackend &host, std::ostream &out, std::ostream &err,
                     BackupResult *result, bool keepSnapshot) {
    std::string error;
    // Only the image is opened for reading alone. Making and deleting snapshots still changes the
    // driver's state and the files in the snapshot folder.
    std::unique_ptr<Machine> machine = Machine::Open(options.machine, false, &error);
    if (!machine) return err << "kestrovan: backup: " << options.machine << ": " << error << "\n", Status::kBadInput;
    // The source takes the Machine over and lives until Backup returns, which keeps it valid for
    // the readers Backup gets from it.
    MachineSource source(std::move(machine), keepSnapshot);
    return Backup(options, source, host, out, err, result);
}

bool MachineImage(const std::string &dir, std::string *image, std::string *error) {
    // Attaches in full just to learn a path, so a folder with a wrong image size or no root folder
    // fails as well. *image is left alone on failure.
    std::unique_ptr<Machine> machine = Machine::Open(dir, false, error);
    if (!machine) return *error = dir + ": " + *error, false;
    *image = machine->Paths().image;
    return true;
}

} // namespace kvtool

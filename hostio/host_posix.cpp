// Native host: the module is the shared library next to this program, loaded
// with dlopen; the Win32 stand-in (a shared library too, so the module and this
// program see the same volumes) maps the drive to a folder and routes device
// requests to the reference driver.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kvwin32_test.h"
#include "refdriver/stand_in_target.h"
#include "hostio/host.h"
#include "hostio/safe_output.h"

namespace kvtool {

namespace {

namespace fs = std::filesystem;

std::string ProgramFolder() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return ".";
    self[length] = '\0';
    return fs::path(self).parent_path().string();
}

std::string FolderProblem(const std::string &dir) {
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (ec || !fs::exists(status)) return "no such folder";
    if (!fs::is_directory(status)) return "not a folder";
    return "";
}

// Creating and removing a file is the only sure test: permission bits say
// nothing to root, nor about a read-only mount. For the demo's --root, asked
// once before a long run.
std::string WritableFolderProblem(const std::string &dir) {
    std::string problem = FolderProblem(dir);
    if (!problem.empty()) return problem;
    std::string probe = (fs::path(dir) / ".kestrovan-probe-XXXXXX").string();
    const int fd = mkstemp(&probe[0]);
    if (fd < 0) return std::string("cannot create files there (") + std::strerror(errno) + ")";
    close(fd);
    unlink(probe.c_str());
    return "";
}

// Asked before every backup, where a file made and removed was a large part
// of a run with nothing to copy. The kernel's answer for this process is
// enough there: access() with the effective ids knows root and read-only
// mounts, and what it cannot know the module's OpenDrive reports.
std::string MountableFolderProblem(const std::string &dir) {
    std::string problem = FolderProblem(dir);
    if (!problem.empty()) return problem;
    if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::string("cannot create files there (") + std::strerror(errno) + ")";
    return "";
}

class PosixHost : public HostBackend {
public:
    ~PosixHost() override {
        UnmountVolume();
        std::string ignored;
        UnloadModule(&ignored);
    }

    std::string CheckPlace(const VolumePlace &options) override {
        if (options.root.empty()) return "";
        const std::string problem = WritableFolderProblem(options.root);
        return problem.empty() ? "" : "--root " + options.root + ": " + problem;
    }

    bool LoadModule(std::string *error) override {
        path_ = (fs::path(ProgramFolder()) / "Kestrovan.so").string();
        module_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module_ == nullptr) return *error = std::string("cannot load the module: ") + dlerror(), false;
        create_ = reinterpret_cast<VXCreateObjectFn>(dlsym(module_, "VXCreateObject"));
        canUnload_ = reinterpret_cast<VXCanUnloadNowFn>(dlsym(module_, "VXCanUnloadNow"));
        if (create_ == nullptr || canUnload_ == nullptr) {
            *error = path_ + " does not export VXCreateObject and VXCanUnloadNow";
            UnloadModule(error);
            return false;
        }
        return true;
    }
    std::string ModulePath() const override { return path_; }
    VXCreateObjectFn CreateObject() const override { return create_; }
    VXCanUnloadNowFn CanUnloadNow() const override { return canUnload_; }
    bool UnloadModule(std::string *error) override {
        create_ = nullptr;
        canUnload_ = nullptr;
        if (module_ == nullptr) return true;
        const bool ok = dlclose(module_) == 0;
        module_ = nullptr;
        if (!ok) *error = std::string("cannot unload the module: ") + dlerror();
        return ok;
    }

    bool MountVolume(const VolumePlace &options, kvref::MonitorDriver *driver, std::string *error) override {
        if (options.root.empty()) {
            std::string pattern = (fs::temp_directory_path() / "kestrovan-demo-XXXXXX").string();
            if (mkdtemp(&pattern[0]) == nullptr)
                return *error = std::string("cannot make a temporary folder: ") + std::strerror(errno), false;
            root_ = pattern;
            temporary_ = true;
            // Ctrl+C or a kill before the end removes it too.
            interruptSlot_ = RemoveOnInterrupt(root_, true);
        } else {
            root_ = fs::absolute(options.root).string();
            temporary_ = false;
        }
        target_.reset(new kvref::StandInTarget(driver));
        kvw::VolumeConfig config;
        config.letter = options.drive;
        config.rootDir = root_;
        config.bytesPerSector = options.sectorBytes;
        config.device = target_.get();
        kvw::MountVolume(config);
        mounted_ = true;
        return true;
    }
    bool MountDevice(char letter, const std::string &rootDir, uint32_t sectorBytes, kvref::RequestTarget *device,
                     std::string *error) override {
        const std::string problem = MountableFolderProblem(rootDir);
        if (!problem.empty()) return *error = rootDir + ": " + problem, false;
        UnmountVolume();
        root_ = fs::absolute(rootDir).string();
        temporary_ = false;
        target_.reset(new kvref::StandInTarget(device));
        kvw::VolumeConfig config;
        config.letter = letter;
        config.rootDir = root_;
        config.bytesPerSector = sectorBytes;
        config.device = target_.get();
        kvw::MountVolume(config);
        mounted_ = true;
        return true;
    }
    void UnmountVolume() override {
        if (!mounted_) return;
        kvw::UnmountAll();
        mounted_ = false;
        target_.reset();
        if (temporary_) {
            std::error_code ignored;
            fs::remove_all(root_, ignored);
            ForgetOnInterrupt(interruptSlot_);
            interruptSlot_ = -1;
        }
    }
    std::string RootDescription() const override { return root_ + (temporary_ ? " (temporary)" : ""); }

    void SetDebugSink(std::function<void(const char *)> sink) override { kvw::SetDebugSink(std::move(sink)); }

private:
    std::string path_;
    void *module_ = nullptr;
    VXCreateObjectFn create_ = nullptr;
    VXCanUnloadNowFn canUnload_ = nullptr;
    std::string root_;
    bool temporary_ = false;
    int interruptSlot_ = -1;
    bool mounted_ = false;
    std::unique_ptr<kvref::StandInTarget> target_;
};

} // namespace

std::unique_ptr<HostBackend> MakeHostBackend() { return std::unique_ptr<HostBackend>(new PosixHost()); }

void PrepareConsole() {} // terminals take UTF-8 as it comes

void UseBinaryStdout() {} // no text mode to leave

void UseBinaryStdin() {}

} // namespace kvtool

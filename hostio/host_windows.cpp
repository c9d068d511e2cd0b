// Windows host: Kestrovan.dll from beside this program, loaded with
// LoadLibrary; the volume is a real drive (under Wine a folder mapped to the
// letter); the test kit puts the reference driver behind the DLL's volume
// handles and hands on its debugger lines.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "testkit/testkit.h"
#include "hostio/file_io.h"
#include "hostio/host.h"

namespace kvtool {

namespace {

std::string ProgramFolder() {
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string path(self, length < sizeof self ? length : 0);
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Whether two paths name one folder: a file made in one shows in the other.
bool SameFolder(const std::string &drive, const std::string &folder) {
    const std::string name = "kestrovan-probe-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount());
    std::string inFolder = folder;
    if (!inFolder.empty() && inFolder.back() != '\\' && inFolder.back() != '/') inFolder += '\\';
    inFolder += name;
    HANDLE made = CreateFileA(inFolder.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (made == INVALID_HANDLE_VALUE) return false;
    const DWORD seen = GetFileAttributesA((drive + name).c_str());
    CloseHandle(made);
    return seen != INVALID_FILE_ATTRIBUTES;
}

class WindowsHost : public HostBackend {
public:
    ~WindowsHost() override {
        UnmountVolume();
        std::string ignored;
        UnloadModule(&ignored);
    }

    std::string CheckPlace(const VolumePlace &options) override {
        if (!options.root.empty())
            return "--root is not available in this build: the volume is a drive of the system (--drive LETTER)";
        const std::string root = std::string(1, options.drive) + ":\\";
        const DWORD attributes = GetFileAttributesA(root.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return "--drive " + std::string(1, options.drive) +
                   ": no such drive (under Wine, a link in the prefix's dosdevices folder maps one)";
        return "";
    }

    bool LoadModule(std::string *error) override {
        path_ = ProgramFolder() + "\\Kestrovan.dll";
        module_ = LoadLibraryA(path_.c_str());
        if (module_ == nullptr) return *error = "cannot load " + path_ + ": " + LastErrorText(), false;
        create_ =
            reinterpret_cast<VXCreateObjectFn>(reinterpret_cast<void *>(GetProcAddress(module_, "VXCreateObject")));
        canUnload_ =
            reinterpret_cast<VXCanUnloadNowFn>(reinterpret_cast<void *>(GetProcAddress(module_, "VXCanUnloadNow")));
        if (create_ == nullptr || canUnload_ == nullptr) {
            *error = path_ + " does not export VXCreateObject and VXCanUnloadNow";
            UnloadModule(error);
            return false;
        }
        if (!kvtk::Attach(module_)) {
            *error = "the test kit cannot attach to " + path_;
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
        kvtk::Detach(); // before the DLL's import table goes away
        const bool ok = FreeLibrary(module_) != 0;
        module_ = nullptr;
        if (!ok) *error = "cannot unload " + path_ + ": " + LastErrorText();
        return ok;
    }

    bool MountVolume(const VolumePlace &options, kvref::MonitorDriver *driver, std::string *) override {
        root_ = std::string(1, options.drive) + ":\\";
        kvtk::SetDriver(driver, options.drive);
        kvtk::OverrideSectorBytes(options.sectorBytes);
        mounted_ = true;
        return true;
    }
    bool MountDevice(char letter, const std::string &rootDir, uint32_t sectorBytes, kvref::RequestTarget *device,
                     std::string *error) override {
        const std::string drive = std::string(1, letter) + ":\\";
        if (!SameFolder(drive, rootDir))
            return *error = "drive " + std::string(1, letter) + ": is not the folder " + rootDir +
                            " (under Wine, link the prefix's dosdevices/" + std::string(1, letter) +
                            ": to it)",
                   false;
        UnmountVolume();
        root_ = drive;
        kvtk::SetDevice(device, letter);
        kvtk::OverrideSectorBytes(sectorBytes);
        mounted_ = true;
        return true;
    }
    void UnmountVolume() override {
        if (!mounted_) return;
        kvtk::SetDriver(nullptr);
        kvtk::ClearSectorBytes();
        mounted_ = false;
    }
    std::string RootDescription() const override { return root_ + " (a drive of the system)"; }

    void SetDebugSink(std::function<void(const char *)> sink) override { kvtk::SetDebugSink(std::move(sink)); }

private:
    std::string path_;
    HMODULE module_ = nullptr;
    VXCreateObjectFn create_ = nullptr;
    VXCanUnloadNowFn canUnload_ = nullptr;
    std::string root_;
    bool mounted_ = false;
};

} // namespace

std::unique_ptr<HostBackend> MakeHostBackend() { return std::unique_ptr<HostBackend>(new WindowsHost()); }

void PrepareConsole() { SetConsoleOutputCP(CP_UTF8); }

void UseBinaryStdout() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

void UseBinaryStdin() { _setmode(_fileno(stdin), _O_BINARY); }

} // namespace kvtool

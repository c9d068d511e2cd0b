// A machine with a repository beside it and the module loaded in this
// process: the backups of the tests that run them in-process. Natively in a
// memory-backed folder of its own; under Windows in the folder the test's
// environment names, whose machine/root/ is drive M:.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "backup/backup.h"
#include "hostio/host.h"
#include "machine/machine.h"
#include "tools/commands.h"

namespace kvtest {

class MachineFixture : public ::testing::Test {
protected:
    // `windowsFolder`: the environment variable naming the folder under
    // Windows; `stem`: the folder's name natively.
    void Make(const char *windowsFolder, const std::string &stem, uint64_t volumeBytes) {
        namespace fs = std::filesystem;
#ifdef _WIN32
        const char *named = std::getenv(windowsFolder);
        dir = named != nullptr ? named : "";
        ASSERT_FALSE(dir.empty()) << windowsFolder << " names the test's folder (its machine/root/ is drive M:)";
#else
        (void)windowsFolder;
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        dir = (base / (stem + "-" + std::to_string(getpid()))).string();
#endif
        volume = volumeBytes;
        machineDir = dir + "/machine";
        repo = dir + "/repo";
        restored = dir + "/restored.img";
        paths = kvtool::MachinePathsOf(machineDir);
        fs::remove(paths.state, ec);
        fs::remove(paths.image, ec);
        fs::remove_all(repo, ec);
        fs::create_directories(paths.root, ec);
        ASSERT_TRUE(kvtool::CreateMachine(machineDir, volume, 512, &error)) << error;
        host = kvtool::MakeHostBackend();
        ASSERT_TRUE(host->LoadModule(&error)) << error;
        options.machine = machineDir;
        options.repo = repo;
        options.drive = 'M';
        options.quiet = true;
    }
    void TearDown() override {
        if (host) host->UnloadModule(&error);
#ifndef _WIN32
        std::filesystem::remove_all(dir, ec);
#endif
    }

    // The backup's exit code; its report in *report.
    int Backup(kvtool::BackupResult *r, std::string *report) {
        std::ostringstream out;
        const int status = kvtool::ExitCode(kvtool::BackupMachine(options, *host, out, out, r));
        *report = out.str();
        return status;
    }

    uint64_t volume = 0;
    std::string dir, machineDir, repo, restored, error;
    kvtool::MachinePaths paths;
    std::unique_ptr<kvtool::HostBackend> host;
    kvtool::BackupOptions options;
    mutable std::error_code ec;
};

} // namespace kvtest

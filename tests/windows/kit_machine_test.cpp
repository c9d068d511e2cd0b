// The kit's machine folder: a driver whose state outlives the kit's
// attachment (and so a host's process), behind drive M: of the prefix, whose
// root is the machine's root folder (KV_MACHINE_TEST_DIR).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrovan/kestrovan.h"
#include "kestrovan/testkit.h"
#include "machine/machine.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kVolume = 64ull << 20; // granularity 1
constexpr uint32_t kTag = 0x4D41u;

class KitMachine : public ::testing::Test {
protected:
    void SetUp() override {
        const char *given = std::getenv("KV_MACHINE_TEST_DIR");
        if (given == nullptr) GTEST_SKIP() << "KV_MACHINE_TEST_DIR names no machine folder for drive M:";
        dir_ = given;
        fs::remove(fs::path(kvtool::MachinePathsOf(dir_).state));
        fs::remove(fs::path(kvtool::MachinePathsOf(dir_).image));
        fs::remove(fs::path(kvtool::MachinePathsOf(dir_).root) / "QZMONBMP.SYS");
        std::string error;
        ASSERT_TRUE(kvtool::CreateMachine(dir_, kVolume, 512, &error)) << error;
        dll_ = LoadLibraryA("Kestrovan.dll");
        ASSERT_NE(dll_, nullptr);
        create_ = reinterpret_cast<VXCreateObjectFn>(reinterpret_cast<void *>(GetProcAddress(dll_, "VXCreateObject")));
    }
    void TearDown() override {
        kvtk_detach();
        if (dll_ != nullptr) FreeLibrary(dll_);
    }

    // One agent's visit: a monitor on M:, the info record, and (start) an
    // epoch of ours; the bitmap handed back when `take`.
    MonitorBitmapInfo Visit(bool start, std::vector<uint8_t> *taken = nullptr) {
        MonitorBitmapInfo info{};
        void *made = nullptr;
        EXPECT_EQ(create_(VX_VERSION, VX_IID_DISK_MONITOR, &made), VX_OK);
        auto *creator = static_cast<VxCreator *>(made);
        VxDiskMonitor *m = VxCreator_CreateInstance(creator);
        VxCreator_Release(creator);
        EXPECT_EQ(VxDiskMonitor_OpenDrive(m, 'M'), VX_OK);
        uint32_t epoch = 0;
        if (start) EXPECT_EQ(VxDiskMonitor_MonitorRequest1(m, kTag, 0, &epoch), VX_OK);
        EXPECT_EQ(VxDiskMonitor_GetMonitorBitmapInfo(m, &info), VX_OK);
        if (taken != nullptr) {
            taken->assign(static_cast<size_t>(info.bitmapSize), 0);
            EXPECT_EQ(VxDiskMonitor_GetMonitorBitmap(m, taken->data(), static_cast<uint32_t>(taken->size())), VX_OK);
        }
        VxDiskMonitor_CloseVolume(m);
        VxDiskMonitor_Release(m);
        return info;
    }

    std::string dir_;
    HMODULE dll_ = nullptr;
    VXCreateObjectFn create_ = nullptr;
};

TEST_F(KitMachine, RefusesWhatIsNoMachineOnItsDrive) {
    EXPECT_EQ(kvtk_machine_write(0, "x", 1), 0); // nothing attached
    EXPECT_EQ(kvtk_attach_machine(dll_, (dir_ + "/none").c_str(), "M:"), 0);
    EXPECT_EQ(kvtk_attach_machine(dll_, dir_.c_str(), "Q:"), 0); // Q:'s root is another folder
    EXPECT_EQ(kvtk_attach_machine(dll_, dir_.c_str(), "M:x"), 0);
    EXPECT_EQ(kvtk_attach_machine(nullptr, dir_.c_str(), "M:"), 0);
    EXPECT_EQ(kvtk_open_handle_count(), 0u);
    for (const char *volume : {"M", "M:", "M:\\", "\\\\.\\M:"}) {
        SCOPED_TRACE(volume);
        ASSERT_EQ(kvtk_attach_machine(dll_, dir_.c_str(), volume), 1);
    }
    EXPECT_EQ(kvtk_machine_write(kVolume - 512, "x", 512), 1);
    EXPECT_EQ(kvtk_machine_write(kVolume - 511, "x", 512), 0); // past the end
    EXPECT_EQ(kvtk_machine_write(0, nullptr, 512), 0);
}

TEST_F(KitMachine, TheDriverOutlivesTheAttachment) {
    ASSERT_EQ(kvtk_attach_machine(dll_, dir_.c_str(), "M:"), 1);
    const MonitorBitmapInfo first = Visit(true);
    ASSERT_EQ(first.driverQword1, kTag);
    const std::vector<uint8_t> data(1024, 0xA5);
    ASSERT_EQ(kvtk_machine_write(8192, data.data(), 1024), 1); // blocks 16 and 17
    kvtk_detach();

    // Attached afresh, as a new agent would be: the epoch goes on, the bits
    // are there, and the bytes are in the image.
    ASSERT_EQ(kvtk_attach_machine(dll_, dir_.c_str(), "M:"), 1);
    std::vector<uint8_t> bitmap;
    const MonitorBitmapInfo again = Visit(false, &bitmap);
    EXPECT_EQ(again.driverQword1, kTag);
    EXPECT_EQ(again.driverDword3, first.driverDword3);
    EXPECT_EQ(again.driverQword3, 2u);
    ASSERT_GT(bitmap.size(), 2u);
    EXPECT_EQ(bitmap[2], 0x03);
    std::string error;
    auto machine = kvtool::Machine::Open(dir_, false, &error);
    ASSERT_TRUE(machine) << error;
    std::vector<uint8_t> image(1024);
    ASSERT_TRUE(machine->Image().ReadAt(8192, image.data(), image.size(), &error)) << error;
    EXPECT_EQ(image, data);
    machine.reset();
    kvtk_detach();

    // The hand-back reached the state file: a third attachment finds the bits clear.
    ASSERT_EQ(kvtk_attach_machine(dll_, dir_.c_str(), "M:"), 1);
    EXPECT_EQ(Visit(false).driverQword3, 0u);
}

} // namespace

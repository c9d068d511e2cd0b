// The bitmap file's size for any granularity, reached inside the module: a
// power of two is divided by shifting, anything else the long way, with the
// same result.
#include <gtest/gtest.h>

#include "monitor/monitor.h"
#include "tests/support/env.h"

namespace {

TEST(BitmapFileSizeTest, EveryGranularityGivesTheSizeOfItsBitmap) {
    kvtest::MountVolume(4194296, 512);
    IDiskMonitor *monitor = kvtest::NewMonitor();
    ASSERT_EQ(monitor->OpenVolume("Q:\\"), 0u);
    auto *inside = static_cast<kv::CKestrovan *>(monitor);
    const struct {
        uint32_t granularity;
        uint32_t size;
    } cases[] = {
        {1, 524800}, {2, 262656}, {8192, 1024},                  // shifts
        {3, 175616}, {5, 105472}, {6, 88064}, {7, 75776}, {0x80000001u, 1024}, // divisions
        {0, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(inside->BitmapFileSize(c.granularity), c.size) << c.granularity;
    monitor->Release();
    kvtest::UnmountVolume();
}

} // namespace

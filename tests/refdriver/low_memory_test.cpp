// The bitmap memory the reference driver hands out through a 32-bit address.
#include "refdriver/low_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#if defined(_WIN64)
#include <windows.h>
#endif

namespace {

constexpr uint64_t k4GiB = uint64_t(1) << 32;

// Every block lies wholly below 4 GiB and is usable to its last byte, from the
// smallest to the largest bitmap; several at once do not overlap.
TEST(LowMemory, BlocksLieBelow4GiB) {
    std::vector<std::pair<uint8_t *, size_t>> blocks;
    for (size_t bytes : {size_t(1), size_t(4096), size_t(65537), size_t(0x7FFFF)}) {
        uint8_t *block = kvref::AllocateLow(bytes);
        ASSERT_NE(block, nullptr) << bytes;
        const uint64_t at = reinterpret_cast<uintptr_t>(block);
        EXPECT_LE(at + bytes, k4GiB) << bytes << " bytes at 0x" << std::hex << at;
        memset(block, 0xA5, bytes);
        for (const auto &[other, size] : blocks) {
            const uint64_t from = reinterpret_cast<uintptr_t>(other);
            EXPECT_TRUE(at + bytes <= from || from + size <= at) << "overlapping blocks";
        }
        blocks.push_back({block, bytes});
    }
    for (const auto &[block, bytes] : blocks) {
        EXPECT_EQ(block[0], 0xA5);
        EXPECT_EQ(block[bytes - 1], 0xA5);
        kvref::FreeLow(block, bytes);
    }
}

#if defined(_WIN64)
// A 64-bit process has room between 2 and 4 GiB, and the block goes to the
// top of it: bit 31 of the address is set, so a reader that sign-extends the
// 32-bit address misses the bitmap and every test through the kit fails.
TEST(LowMemory, PlacedAbove2GiBAndReleased) {
    uint8_t *block = kvref::AllocateLow(0x80000 - 1);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(reinterpret_cast<uintptr_t>(block), uintptr_t(0x80000000u));
    MEMORY_BASIC_INFORMATION region;
    kvref::FreeLow(block, 0x80000 - 1);
    ASSERT_NE(VirtualQuery(block, &region, sizeof region), 0u);
    EXPECT_EQ(region.State, static_cast<DWORD>(MEM_FREE)) << "the whole reservation is given back";
}
#endif

} // namespace

// The demo's own logic: the volume map, the expected blocks of a write, the
// seeded workload and the demo's command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "frame/result.h"
#include "monitor/bitmapfile/sizing.h"
#include "backup/blocks.h"
#include "demo/options.h"
#include "demo/report.h"
#include "demo/workload.h"
#include "demo/written_extents.h"
#include "tests/support/bitmap_cases.h"

namespace kvtool {
namespace {

using namespace kvtest;

// Each cell's share counted bit by bit.
std::vector<double> SlowShares(const std::vector<uint8_t> &bitmap, uint64_t blocks, uint64_t cells) {
    std::vector<double> shares(cells, 0.0);
    for (uint64_t cell = 0; cell < cells; ++cell) {
        const uint64_t first = cell * blocks / cells, end = (cell + 1) * blocks / cells;
        if (end > first) shares[cell] = static_cast<double>(SlowCount(bitmap, first, end - first)) / (end - first);
    }
    return shares;
}

TEST(VolumeMap, CellsFromRunsCountLikeBits) {
    // Cells of 32 bits (two a word), of 37 (bounds anywhere in a word), of
    // 4096 or more (counted cell by cell), and as many blocks as cells.
    Rng rng(5);
    std::vector<uint8_t> scattered(4096, 0);
    for (int n = 0; n < 60; ++n) {
        const uint64_t first = rng.Below(scattered.size() * 8), length = 1 + rng.Below(100);
        for (uint64_t bit = first; bit < first + length && bit < scattered.size() * 8; ++bit)
            scattered[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
    struct Case {
        const char *what;
        std::vector<uint8_t> bitmap;
        uint64_t blocks;
    } cases[] = {
        {"scattered runs, 32 blocks a cell", scattered, 4096 * 8},
        {"scattered runs, uneven cells", scattered, 1024 * 37 + 5},
        {"scattered runs, fewer blocks than bits", scattered, 20000},
        {"scattered runs, more blocks than bits", scattered, 50000},
        {"alternating bits, many runs a cell", std::vector<uint8_t>(4096, 0x55), 4096 * 8},
        {"all set, uneven cells", std::vector<uint8_t>(4096, 0xFF), 4096 * 8 - 3},
        {"all set, one block a cell", std::vector<uint8_t>(128, 0xFF), 1024},
        {"wide cells, counted", scattered, 4096 * 1024},
        {"a run across one cell and into the next", BitsSet(8, {31, 32, 33}), 64},
    };
    for (const Case &c : cases) {
        const VolumeMap map = MapVolume(c.bitmap, c.blocks, 64, 16);
        EXPECT_EQ(map.shares, SlowShares(c.bitmap, c.blocks, 1024)) << c.what;
    }
    const std::vector<uint8_t> edge = BitsSet(8, {31, 32, 33});
    EXPECT_EQ(MapVolume(edge, 64, 2, 1).shares, (std::vector<double>{1.0 / 32, 2.0 / 32}));

    // Every block count from one per cell to two, over a cell count that is no
    // power of two: cells of one and two blocks in every mix, where a cell
    // found or started from a reciprocal is off by one if uncorrected.
    std::vector<uint8_t> mixed(256);
    for (uint8_t &byte : mixed) byte = static_cast<uint8_t>(rng.Next() | rng.Next());
    for (uint64_t blocks = 1020; blocks <= 2040; ++blocks) {
        ASSERT_EQ(MapVolume(mixed, blocks, 60, 17).shares, SlowShares(mixed, blocks, 1020)) << blocks << " blocks";
    }
}

TEST(VolumeMap, CellsAcrossWordEdgesCountLikeBits) {
    // 100 bits in 7 cells of uneven width (100 / 7), over words 0 and 1.
    const std::vector<uint8_t> bitmap = WithRuns({"", 13, {{10, 20}, {60, 70}, {99, 100}}});
    const VolumeMap map = MapVolume(bitmap, 100, 7, 1);
    ASSERT_EQ(map.shares.size(), 7u);
    for (uint64_t cell = 0; cell < 7; ++cell) {
        const uint64_t first = cell * 100 / 7, end = (cell + 1) * 100 / 7;
        EXPECT_EQ(map.shares[cell], static_cast<double>(SlowCount(bitmap, first, end - first)) / (end - first))
            << "cell " << cell;
    }
    // More blocks than the bitmap holds: the cells past its end are clear.
    const VolumeMap past = MapVolume(std::vector<uint8_t>(2, 0xFF), 32, 4, 1);
    EXPECT_EQ(past.shares, (std::vector<double>{1.0, 1.0, 0.0, 0.0}));
}

TEST(Workload, GeneratorIsPinnedToTheBit) {
    // SplitMix64's published first outputs for seed 0: every build, 32 or 64
    // bits, must make the same workload.
    Rng rng(0);
    EXPECT_EQ(rng.Next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(rng.Next(), 0x6E789E6AA1B965F4ull);
}

TEST(Workload, SameSeedSameWritesOtherSeedOther) {
    const uint64_t size = 64 * kGiB;
    const Workload a = MakeWorkload(7, size, 512), b = MakeWorkload(7, size, 512), c = MakeWorkload(8, size, 512);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(a.rounds[round], b.rounds[round]) << "round " << round + 1;
        EXPECT_NE(a.rounds[round], c.rounds[round]) << "round " << round + 1;
    }
}

TEST(Workload, WritesAreAlignedInsideTheVolumeAndOfEveryKind) {
    struct Case {
        uint64_t size;
        uint32_t sector;
    } cases[] = {{1 << 20, 512}, {kGiB + 3 * 4096, 4096}, {64 * kGiB, 512}, {2048 * kGiB, 65536}};
    for (const Case &c : cases) {
        for (uint64_t seed : {1ull, 0xDEADBEEFull}) {
            const Workload w = MakeWorkload(seed, c.size, c.sector);
            std::set<WriteKind> kinds;
            for (const auto &round : w.rounds)
                for (const Write &write : round) {
                    kinds.insert(write.kind);
                    ASSERT_GT(write.length, 0u);
                    ASSERT_EQ(write.offset % c.sector, 0u) << c.size;
                    ASSERT_EQ(write.length % c.sector, 0u) << c.size;
                    ASSERT_LE(write.offset + write.length, c.size) << c.size << " " << KindName(write.kind);
                }
            EXPECT_EQ(kinds.size(), 6u) << c.size;
            EXPECT_EQ(w.rounds[0].back().kind, WriteKind::Hot);
            const WorkloadLayout &l = w.layout;
            EXPECT_LE(l.hotOffset + l.hotLength, c.size);
            EXPECT_LE(l.appendOffset + l.appendLength, c.size);
        }
    }
}

TEST(Workload, MixesRoundsAndThePause) {
    const uint64_t size = 64 * kGiB;
    struct Case {
        Mix mix;
        std::set<WriteKind> first, later; // the kinds of round 1 and of every later round
    } cases[] = {
        {Mix::Mixed,
         {WriteKind::Boot, WriteKind::Tail, WriteKind::Scattered, WriteKind::Sequential, WriteKind::Hot},
         {WriteKind::Hot, WriteKind::Scattered, WriteKind::Append}},
        {Mix::Scattered, {WriteKind::Scattered}, {WriteKind::Scattered}},
        {Mix::Sequential, {WriteKind::Sequential}, {WriteKind::Append}},
        {Mix::Hot, {WriteKind::Hot}, {WriteKind::Hot}},
    };
    for (const Case &c : cases) {
        const Workload w = MakeWorkload(3, size, 4096, 5, c.mix);
        ASSERT_EQ(w.rounds.size(), 5u);
        for (size_t round = 0; round < w.rounds.size(); ++round) {
            std::set<WriteKind> kinds;
            for (const Write &write : w.rounds[round]) {
                kinds.insert(write.kind);
                ASSERT_LE(write.offset + write.length, size) << MixName(c.mix);
            }
            EXPECT_EQ(kinds, round == 0 ? c.first : c.later) << MixName(c.mix) << " round " << round + 1;
        }
        // Fewer rounds are a prefix; the pause does not depend on them.
        const Workload two = MakeWorkload(3, size, 4096, 2, c.mix);
        EXPECT_EQ(two.rounds[1], w.rounds[1]) << MixName(c.mix);
        EXPECT_EQ(two.pause, w.pause) << MixName(c.mix);
        ASSERT_FALSE(w.pause.empty());
        for (const Write &write : w.pause) EXPECT_EQ(write.kind, WriteKind::Maintenance);
        EXPECT_TRUE(MakeWorkload(3, size, 4096, 1, c.mix).pause.empty()) << "no round 2, no pause";
    }
    // A growing file goes on where the last round's growth ended.
    const Workload seq = MakeWorkload(1, size, 512, 3, Mix::Sequential);
    EXPECT_EQ(seq.rounds[2].front().offset, seq.rounds[1].back().offset + seq.rounds[1].back().length);
}

TEST(Workload, WritesFromText) {
    const uint64_t volume = 64ull << 20;
    Workload w;
    std::string error;
    std::istringstream good("# a comment\n\n1 0 4K\n 2  1M   512 # trailing\npause 8M 64K\n1 0x1000 1K\n");
    ASSERT_TRUE(ReadWrites(good, volume, 512, 0, &w, &error)) << error;
    ASSERT_EQ(w.rounds.size(), 2u);
    EXPECT_EQ(w.rounds[0], (std::vector<Write>{{0, 4096, WriteKind::Listed}, {4096, 1024, WriteKind::Listed}}));
    EXPECT_EQ(w.rounds[1], (std::vector<Write>{{1 << 20, 512, WriteKind::Listed}}));
    EXPECT_EQ(w.pause, (std::vector<Write>{{8 << 20, 64 << 10, WriteKind::Maintenance}}));
    std::istringstream again("1 0 4K\n");
    ASSERT_TRUE(ReadWrites(again, volume, 512, 4, &w, &error)) << error;
    EXPECT_EQ(w.rounds.size(), 4u) << "--rounds may add rounds without writes";
    // A byte-order mark at the start (only there) is no part of the text.
    std::istringstream marked("\xEF\xBB\xBF" "1 0 4K\n");
    ASSERT_TRUE(ReadWrites(marked, volume, 512, 0, &w, &error)) << error;
    EXPECT_EQ(w.rounds[0], (std::vector<Write>{{0, 4096, WriteKind::Listed}}));
    std::istringstream markedLate("1 0 4K\n\xEF\xBB\xBF" "1 0 4K\n");
    EXPECT_FALSE(ReadWrites(markedLate, volume, 512, 0, &w, &error));

    struct Bad {
        const char *text;
        unsigned rounds;
        uint32_t sector;
        const char *named;
    } bad[] = {
        {"1 0\n", 0, 512, "line 1: expected ROUND OFFSET LENGTH"},
        {"1 0 4K 5\n", 0, 512, "line 1: expected"},
        {"\n0 0 4K\n", 0, 512, "line 2: round '0'"},
        {"17 0 4K\n", 0, 512, "round '17'"},
        {"x 0 4K\n", 0, 512, "round 'x'"},
        {"1 zz 4K\n", 0, 512, "bad offset 'zz'"},
        {"1 0 0\n", 0, 512, "bad length '0'"},
        {"1 100 4K\n", 0, 512, "multiples of the sector size (512)"},
        {"1 0 512\n", 0, 4096, "multiples of the sector size (4096)"},
        {"1 63M 2M\n", 0, 512, "past the volume's end"},
        {"1 64M 512\n", 0, 512, "past the volume's end"},
        {"# nothing\n", 0, 512, "no writes"},
        {"pause 0 4K\n", 0, 512, "no writes"},
        {"1 0 4K\npause 0 4K\n", 0, 512, "need a round 2"},
        {"3 0 4K\n", 2, 512, "name round 3, --rounds is 2"},
    };
    for (const Bad &b : bad) {
        std::istringstream in(b.text);
        std::string message;
        EXPECT_FALSE(ReadWrites(in, volume, b.sector, b.rounds, &w, &message)) << b.text;
        EXPECT_NE(message.find(b.named), std::string::npos) << b.text << ": " << message;
    }
}

// A file longer than the reader's block: lines cut at the block's end are
// read whole, and line numbers run on across blocks.
TEST(Workload, WritesAcrossReadBlocks) {
    const uint64_t volume = 64ull << 30;
    std::string text;
    uint64_t sum = 0, count = 0;
    Rng rng(11);
    while (text.size() < (5u << 19)) { // 2.5 MiB: three blocks of 1 MiB
        const uint64_t offset = rng.Below(volume / 4096 - 1) * 4096, length = 4096 * (1 + rng.Below(4));
        text += (count % 3 == 0 ? "1 0x" : "2 0x");
        char hex[24];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(offset));
        text += std::string(hex) + " " + std::to_string(length) + (count % 7 == 0 ? "   # note\n" : "\n");
        sum += offset ^ (length << 1) ^ (count % 3 == 0 ? 1 : 2);
        ++count;
    }
    std::istringstream in(text);
    uint64_t seenSum = 0, seen = 0;
    std::string error;
    ASSERT_TRUE(ScanWrites(in, volume, 512,
                           [&](const ListedWrite &w) {
                               seenSum += w.offset ^ (w.length << 1) ^ w.round;
                               ++seen;
                           },
                           &error))
        << error;
    EXPECT_EQ(seen, count);
    EXPECT_EQ(seenSum, sum);

    // A bad line past the first block is named by its number in the file.
    std::istringstream bad(text + "1 0 12\n");
    EXPECT_FALSE(ScanWrites(bad, volume, 512, [](const ListedWrite &) {}, &error));
    EXPECT_EQ(error.rfind("line " + std::to_string(count + 1) + ": offset and length must be multiples", 0), 0u)
        << error;
}

// The model fed write by write gives the extents of the whole list at once.
TEST(WrittenExtents, OneWriteAtATimeAsAllAtOnce) {
    Rng rng(4);
    for (int trial = 0; trial < 200; ++trial) {
        const uint64_t block = 512u << rng.Below(4), volume = block * (64 + rng.Below(64)) - 512 * rng.Below(2);
        WrittenExtentsModel model(block, volume);
        std::vector<std::pair<uint64_t, uint64_t>> all;
        for (uint64_t n = rng.Below(40); n > 0; --n) {
            const uint64_t offset = 512 * rng.Below(volume / 512), length = 512 * (1 + rng.Below(24));
            const uint64_t clipped = std::min(length, volume - offset);
            model.Add(offset, clipped);
            all.push_back({offset, clipped});
        }
        const std::vector<ByteRange> got = model.Extents(), want = WrittenExtents(all, block, volume);
        EXPECT_EQ(CompareExtents(got, want), "") << "trial " << trial;
    }
}

// The granularity steps the host's guide gives, in bytes of 512-byte units,
// each with the volume one unit larger.
TEST(Sizing, TheGuidesGranularitySteps) {
    const struct {
        uint64_t bytes;
        uint32_t granularity, next;
    } steps[] = {
        {(2ull << 30) - 4096, 1, 2},                    // 2 GiB less 4 KiB
        {2ull << 40, 2048, 2048},                       // 2 TiB
        {(8ull << 40) - (16ull << 20), 4096, 8192},     // 8 TiB less 16 MiB
    };
    for (const auto &s : steps) {
        EXPECT_EQ(kv::GranularityForLength(s.bytes / 512), s.granularity) << s.bytes;
        EXPECT_EQ(kv::GranularityForLength(s.bytes / 512 + 1), s.next) << s.bytes;
    }
    EXPECT_EQ(kv::GranularityForLength(1024ull * 4194296), 1024u) << "1024 reaches just short of 2 TiB";
    EXPECT_EQ(kv::GranularityForLength(1024ull * 4194296 + 1), 2048u);
}

TEST(Sizing, TheLargestTrackableVolume) {
    // 8192 units a bit, and a bitmap of at most 0x7FFFF bytes.
    const uint64_t largest = 8192ull * 8 * 0x7FFFF;
    EXPECT_EQ(kv::kLargestTrackableLength, largest);
    EXPECT_EQ(kv::GranularityForLength(largest), 8192u);
    EXPECT_EQ(kv::GranularityForLength(largest + 1), 0u);
    EXPECT_EQ(UntrackableSize(largest * 512), "");
    // What the driver cannot count (a part of a unit) does not count.
    EXPECT_EQ(UntrackableSize(largest * 512 + 511), "");
    const std::string refusal = UntrackableSize((largest + 1) * 512);
    EXPECT_NE(refusal.find("the largest volume is 17592152489984 bytes (16 TiB less 32 MiB)"), std::string::npos)
        << refusal;

    // Bitmap files as the module writes them: one bit more when g divides
    // the length, whole sectors, one sector more.
    EXPECT_EQ(kv::BitmapFileBytes(2097152, 1, 512), 514u * 512);   // 1 GiB: 262145 bytes
    EXPECT_EQ(kv::BitmapFileBytes(2097151, 1, 512), 513u * 512);   // 262144 bytes exactly
    EXPECT_EQ(kv::BitmapFileBytes(134217728, 64, 4096), 66u * 4096); // 64 GiB: 262145 bytes
    EXPECT_EQ(kv::BitmapFileBytes(1, 0, 512), 0u);
}

TEST(Options, Sizes) {
    struct Case {
        const char *text;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {"1073741824", true, kGiB}, {"64G", true, 64 * kGiB}, {"64g", true, 64 * kGiB},
        {"1GiB", true, kGiB},       {"2TiB", true, 2048 * kGiB}, {"512M", true, 512ull << 20},
        // Decimal with a B, as disks are sold; binary without it or with iB.
        {"64GB", true, 64000000000ull}, {"2tb", true, 2000000000000ull}, {"1KB", true, 1000},
        {"1MB", true, 1000000},     {"3PB", true, 3000000000000000ull}, {"1153PB", false, 0},
        {"4k", true, 4096},         {"100b", true, 100},        {"1P", true, 1ull << 50},
        {"", false, 0},             {"G", false, 0},            {"1X", false, 0},
        {"-1", false, 0},           {"1.5G", false, 0},         {"1GG", false, 0},
        {"1 G", false, 0},          {"2048P", false, 0},        {"99999999999999999999", false, 0},
    };
    for (const Case &c : cases) {
        uint64_t bytes = 0;
        EXPECT_EQ(ParseSize(c.text, &bytes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

TEST(Options, DemoArguments) {
    DemoOptions o;
    std::string error;
    ASSERT_TRUE(ParseDemoArgs({"--size=1G", "--sector-size", "4K", "--seed", "0x10", "--drive", "r:", "--trace",
                               "--json", "out.json"},
                              &o, &error))
        << error;
    EXPECT_EQ(o.sizeBytes, kGiB);
    EXPECT_EQ(o.sectorBytes, 4096u);
    EXPECT_EQ(o.seed, 16u);
    EXPECT_EQ(o.drive, 'R');
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.jsonPath, "out.json");

    struct Bad {
        std::vector<std::string> args;
        const char *named; // the message must point at this
    } bad[] = {
        {{"--bogus"}, "--bogus"},
        {{"--size"}, "--size"},
        {{"--size", "12Q"}, "12Q"},
        {{"--size="}, "--size"},
        {{"--sector-size", "1000"}, "1000"},
        {{"--sector-size", "256"}, "256"},
        {{"--seed", "x1"}, "x1"},
        {{"--drive", "QQ"}, "QQ"},
        {{"--drive", "1"}, "1"},
        {{"--trace=yes"}, "--trace"},
        {{"--size", "512K"}, "1 MiB"},
        {{"--size", "1048577"}, "multiple of the sector size"},
        {{"-size", "1G"}, "-size"},
        {{"1G"}, "unexpected argument '1G'"},
        {{"--size", "16T"}, "more than the module can track"},
        {{"--rounds", "x"}, "--rounds"},
        {{"--workload", "hot", "--writes", "f"}, "exclude each other"},
    };
    for (const Bad &b : bad) {
        DemoOptions options;
        std::string message;
        EXPECT_FALSE(ParseDemoArgs(b.args, &options, &message)) << b.args[0];
        EXPECT_NE(message.find(b.named), std::string::npos) << message;
    }
}


TEST(VolumeMap, CellSharesAndCharacters) {
    // 32 blocks in 4 cells of 8: clear, one block, half, all.
    const std::vector<uint8_t> bitmap = {0x00, 0x10, 0x0F, 0xFF};
    const VolumeMap map = MapVolume(bitmap, 32, 2, 2);
    ASSERT_EQ(map.shares.size(), 4u);
    EXPECT_EQ(map.shares[0], 0.0);
    EXPECT_EQ(map.shares[1], 1.0 / 8);
    EXPECT_EQ(map.shares[2], 0.5);
    EXPECT_EQ(map.shares[3], 1.0);
    EXPECT_EQ(std::string({CellChar(0.0), CellChar(0.05), CellChar(1.0 / 8), CellChar(0.5), CellChar(1.0)}),
              " .:##");

    // More cells than blocks: the cells without blocks show unchanged.
    const VolumeMap sparse = MapVolume({0x03}, 2, 4, 1);
    EXPECT_EQ(sparse.shares, (std::vector<double>{0.0, 1.0, 0.0, 1.0}));
}

} // namespace
} // namespace kvtool


// Restores and verifies at the cost of the image's data, not of the chain or
// the volume. Round by round (paired_rows.h): each round runs the case and
// its baseline, the files they read warm in the page cache for both (the
// repository, and for verify the image, as right after the backups), nothing
// dirty at the start of either.
//
// - restore/after_increments/60: restoring the last of a full copy and 60
//   increments that overwrite each other's blocks (a 4 GiB sparse volume,
//   256 MiB in the full copy, 4 MiB an increment), against writing the
//   restored bytes once at their places of a new file of the volume's size,
//   in the plan's ranges, in writes of up to 4 MiB. Both write around the
//   cache (DirectWrites) and flush before they end (goal 1.1).
// - verify/largest/60: verify of the largest volume the module tracks (16 TiB
//   less 32 MiB, sparse) holding 49 MiB, in a full copy and 60 increments,
//   against restoring the same backup (goal 2).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backup/copy.h"
#include "backup/repository.h"
#include "backup/restore.h"
#include "backup/verify.h"
#include "bench/paired_rows.h"
#include "hostio/file_io.h"

namespace {

namespace fs = std::filesystem;
using namespace kvtool;

constexpr uint64_t kIncrements = 60;

// A repository built as backups build it (the copy engine over the ranges
// that changed, each increment against its chain, with its piece file), from
// an image of this program's own.
struct Scenario {
    std::string dir, repo, image, out, error;
    uint64_t volume;
    RepositoryIdentity identity;
    std::vector<uint8_t> bytes;
    std::mt19937_64 random{25};
    uint64_t chainData = 0, imageData = 0;

    Scenario(const std::string &name, uint64_t volumeBytes) : volume(volumeBytes) {
        // On the disk, not in memory: the writes and flushes are what is measured.
        const char *tmp = std::getenv("KV_BENCH_DIR");
        dir = (fs::path(tmp != nullptr ? tmp : "/var/tmp") / ("kv-" + name + "-bench-" + std::to_string(getpid())))
                  .string();
        repo = dir + "/repo";
        image = dir + "/image";
        out = dir + "/restored.img";
        fs::create_directories(dir);
        identity = RepositoryIdentity{volume, 512, 0x25};
        File f;
        if (!Repository(repo).Create(identity, &error) || !f.CreateAlways(image, &error) ||
            !f.SetSize(volume, &error))
            Die();
    }
    ~Scenario() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    [[noreturn]] void Die() {
        std::fprintf(stderr, "restore bench: %s\n", error.c_str());
        std::exit(1);
    }
    // Fresh bytes at each place of the image.
    void Write(const std::vector<ByteRange> &ranges) {
        File f;
        if (!f.OpenReadWrite(image, &error)) Die();
        for (const ByteRange &r : ranges) {
            bytes.resize(r.length);
            for (size_t b = 0; b + 8 <= bytes.size(); b += 8) {
                const uint64_t word = random() | 1;
                std::memcpy(&bytes[b], &word, 8);
            }
            if (!f.WriteAt(r.offset, bytes.data(), bytes.size(), &error)) Die();
        }
        if (!f.Flush(&error)) Die();
    }
    // The next backup of those ranges (sorted, merged where they meet).
    void Backup(std::vector<ByteRange> ranges) {
        std::sort(ranges.begin(), ranges.end(), [](const ByteRange &a, const ByteRange &b) { return a.offset < b.offset; });
        std::vector<ByteRange> merged;
        for (const ByteRange &r : ranges) {
            if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length)
                merged.back().length = std::max(merged.back().length, r.offset + r.length - merged.back().offset);
            else
                merged.push_back(r);
        }
        const Repository r(repo);
        Manifest m;
        m.number = r.Last() + 1;
        m.full = m.number == 1;
        m.parent = m.full ? 0 : m.number - 1;
        m.reason = "the first backup";
        m.volume = identity.Label();
        m.volumeBytes = volume;
        m.tag = identity.tag;
        m.epoch = 1;
        m.granularity = 8;
        File source, data, pieces;
        std::unique_ptr<HeldPieces> held;
        if (!m.full) {
            std::vector<Manifest> chain;
            if (!r.Chain(m.parent, &chain, &error)) Die();
            held.reset(new HeldPieces(r, std::move(chain)));
        }
        Progress quiet(nullptr, "", 0);
        if (!source.OpenRead(image, &error) || !data.CreateAlways(r.DataPath(m.number), &error) ||
            !pieces.CreateAlways(r.PiecesPath(m.number), &error) ||
            !CopyRanges(source, merged, data, pieces, held.get(), kCopyBufferBytes, m.full, quiet, &m.extents,
                        &m.dataBytes, {}, &error) ||
            !data.Flush(&error) || !pieces.Flush(&error) || !r.WriteManifest(m, &error))
            Die();
        chainData += m.dataBytes;
    }
    // The plan of the last backup, and its data.
    std::vector<PlannedRange> Plan() {
        std::vector<Manifest> chain;
        if (!Repository(repo).Chain(Repository(repo).Last(), &chain, &error)) Die();
        std::vector<PlannedRange> plan = PlanRestore(chain);
        imageData = 0;
        for (const PlannedRange &p : plan) imageData += p.zeros ? 0 : p.length;
        return plan;
    }
};

// 64 places of 4 MiB, one every 64 MiB; each increment rewrites 16 pieces of
// 256 KiB among them, one of them in a new place.
Scenario &Chain() {
    static Scenario c("restore", 4ull << 30);
    static const bool built = [] {
        std::vector<ByteRange> places;
        for (uint64_t i = 0; i < 64; ++i) places.push_back({i * (64ull << 20), 4ull << 20});
        c.Write(places);
        c.Backup(places);
        for (uint64_t b = 0; b < kIncrements; ++b) {
            std::vector<ByteRange> changed;
            for (int w = 0; w < 16; ++w) {
                const uint64_t piece = 256ull << 10;
                const uint64_t at = w == 0 ? (c.random() % ((4ull << 30) / piece)) * piece
                                           : (c.random() % 64) * (64ull << 20) + (c.random() % 16) * piece;
                changed.push_back({at, piece});
            }
            c.Write(changed);
            c.Backup(changed);
        }
        return true;
    }();
    (void)built;
    return c;
}

// 16 TiB less 32 MiB holding 49 MiB: 91 places of 256 KiB in the full copy,
// spread over the volume; each increment rewrites 4 pieces of 64 KiB of them
// and writes 7 in new places.
Scenario &Largest() {
    static Scenario c("verify", (16ull << 40) - (32ull << 20));
    static const bool built = [] {
        const uint64_t stride = (c.volume / 91) / (1 << 20) * (1 << 20);
        std::vector<ByteRange> places;
        for (uint64_t i = 0; i < 91; ++i) places.push_back({i * stride, 256ull << 10});
        c.Write(places);
        c.Backup(places);
        for (uint64_t b = 0; b < kIncrements; ++b) {
            std::vector<ByteRange> changed;
            const uint64_t piece = 64ull << 10;
            for (int w = 0; w < 4; ++w) changed.push_back({(c.random() % 91) * stride + (c.random() % 4) * piece, piece});
            for (uint64_t w = 0; w < 7; ++w)
                changed.push_back({((b * 7 + w) * (stride / 1024) + stride / 2) / piece * piece, piece});
            c.Write(changed);
            c.Backup(changed);
        }
        return true;
    }();
    (void)built;
    return c;
}

// The processor time of every thread of this process so far.
double CpuMs() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The restore of the last backup, its counters.
void Restore(Scenario &s, kvbench::Counters &c) {
    const double cpu = CpuMs();
    const RestoreOutcome o = RestoreImage(s.repo, 0, s.out, true, nullptr);
    if (o.status != Status::kOk) throw kvbench::RowError{o.error};
    c["cpu_ms"] = CpuMs() - cpu; // every thread's: what the hashing costs beside the writes
    c["written_MiB"] = static_cast<double>(o.bytesWritten) / (1 << 20);
    c["read_MiB"] = static_cast<double>(o.bytesRead) / (1 << 20);
    c["chain_MiB"] = static_cast<double>(s.chainData) / (1 << 20);
}

// The restored bytes written once at their places, as the restore writes
// them: a new file of the volume's size, the plan's ranges around the cache,
// in writes of up to 4 MiB from aligned memory, flushed.
void WriteRestoredBytes(Scenario &s, const std::vector<PlannedRange> &plan, const AlignedBuffer &buffer,
                        kvbench::Counters &c) {
    File out;
    if (!out.CreateAlways(s.out, &s.error) || !out.SetSize(s.volume, &s.error)) throw kvbench::RowError{s.error};
    out.DirectWrites();
    for (const PlannedRange &p : plan)
        for (uint64_t done = 0; !p.zeros && done < p.length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), p.length - done));
            if (!out.WriteAt(p.offset + done, buffer.data(), n, &s.error)) throw kvbench::RowError{s.error};
            done += n;
        }
    if (!out.Flush(&s.error)) throw kvbench::RowError{s.error};
    c["written_MiB"] = static_cast<double>(s.imageData) / (1 << 20);
}

} // namespace

int main(int argc, char **argv) {
    kvbench::Rows rows;
    // Warm for both: the repository as the backups just left it.
    std::vector<PlannedRange> plan;
    AlignedBuffer buffer(kCopyBufferBytes);
    std::memset(buffer.data(), 0x5A, buffer.size());
    const std::string chainDir = Chain().repo, out = Chain().out;
    rows.Add("restore/after_increments/" + std::to_string(kIncrements))
        .Warm({chainDir})
        .Once([&plan] { plan = Chain().Plan(); })
        .After([out] { files::Remove(out); })
        .Case([](kvbench::Counters &c) { Restore(Chain(), c); })
        .Baseline("goal<=1.1 warm-repository, both-around-the-cache-and-flushed, the-restored-bytes-written",
                  [&](kvbench::Counters &c) { WriteRestoredBytes(Chain(), plan, buffer, c); });
    // Warm for both: the repository and the image.
    rows.Add("verify/largest/" + std::to_string(kIncrements))
        .Warm({Largest().repo, Largest().image})
        .After([] { files::Remove(Largest().out); })
        .Case([](kvbench::Counters &c) {
            Scenario &s = Largest();
            const VerifyOutcome o = VerifyImage(s.repo, 0, s.image, nullptr);
            if (o.status != Status::kOk || o.firstDifference != UINT64_MAX)
                throw kvbench::RowError{"the verify found no match: " + o.error};
            c["compared_MiB"] = static_cast<double>(o.dataCompared) / (1 << 20);
            c["zeros_checked_MiB"] = static_cast<double>(o.zerosChecked) / (1 << 20);
        })
        .Baseline("goal<=2 warm-repository-and-image, its-restore", [](kvbench::Counters &c) { Restore(Largest(), c); });
    return rows.Main(argc, argv);
}

// `kestrovan forget --keep-last 1` of a full copy and 20 increments that
// rewrite each other's blocks (a 4 GiB sparse volume, 256 MiB in the full
// copy, 4 MiB an increment): the chain merged into one full copy, read by
// the restore's plan and written in volume order, the forgotten backups
// removed. Against writing the merged full copy's bytes to a new file of
// the repository's folder in writes of 4 MiB, around the cache as the merge
// writes, flushed (goal 1.5). Round by round (paired_rows.h), the repository
// warm in the page cache for both (just written, as right after the
// backups), nothing dirty at the start. Before every run of either side the
// repository is laid down again from a pristine one (its data files linked,
// the rest copied), outside the timing.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backup/copy.h"
#include "backup/forget.h"
#include "backup/repository.h"
#include "bench/paired_rows.h"
#include "hostio/file_io.h"

namespace {

namespace fs = std::filesystem;
using namespace kvtool;

constexpr uint64_t kIncrements = 20;
constexpr uint64_t kVolume = 4ull << 30;

struct Scenario {
    std::string dir, pristine, repo, image, plain, error;
    RepositoryIdentity identity{kVolume, 512, 0x25};
    std::vector<uint8_t> bytes;
    std::mt19937_64 random{25};
    uint64_t chainData = 0, mergedData = 0, readData = 0;

    Scenario() {
        // On the disk, not in memory: the writes and flushes are what is measured.
        const char *tmp = std::getenv("KV_BENCH_DIR");
        dir = (fs::path(tmp != nullptr ? tmp : "/var/tmp") / ("kv-forget-bench-" + std::to_string(getpid()))).string();
        pristine = dir + "/pristine";
        repo = dir + "/repo";
        image = dir + "/image";
        plain = repo + "/plain.data";
        fs::create_directories(dir);
        File f;
        if (!Repository(pristine).Create(identity, &error) || !f.CreateAlways(image, &error) ||
            !f.SetSize(kVolume, &error))
            Die();
        // 64 places of 4 MiB, one every 64 MiB; each increment rewrites 16
        // pieces of 256 KiB among them, one of them in a new place.
        std::vector<ByteRange> places;
        for (uint64_t i = 0; i < 64; ++i) places.push_back({i * (64ull << 20), 4ull << 20});
        Write(places);
        Backup(places);
        for (uint64_t b = 0; b < kIncrements; ++b) {
            std::vector<ByteRange> changed;
            for (int w = 0; w < 16; ++w) {
                const uint64_t piece = 256ull << 10;
                const uint64_t at = w == 0 ? (random() % (kVolume / piece)) * piece
                                           : (random() % 64) * (64ull << 20) + (random() % 16) * piece;
                changed.push_back({at, piece});
            }
            Write(changed);
            Backup(changed);
        }
        files::Remove(image);
        // Once, to know what the merged copy holds.
        Lay();
        Forget();
        ::sync();
    }
    ~Scenario() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    [[noreturn]] void Die() {
        std::fprintf(stderr, "forget bench: %s\n", error.c_str());
        std::exit(1);
    }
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
    // The next backup of those ranges, as a backup copies them.
    void Backup(std::vector<ByteRange> ranges) {
        std::sort(ranges.begin(), ranges.end(), [](const ByteRange &a, const ByteRange &b) { return a.offset < b.offset; });
        std::vector<ByteRange> merged;
        for (const ByteRange &r : ranges) {
            if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length)
                merged.back().length = std::max(merged.back().length, r.offset + r.length - merged.back().offset);
            else
                merged.push_back(r);
        }
        const Repository r(pristine);
        Manifest m;
        m.number = r.Last() + 1;
        m.full = m.number == 1;
        m.parent = m.full ? 0 : m.number - 1;
        m.reason = "the first backup";
        m.volume = identity.Label();
        m.volumeBytes = kVolume;
        m.tag = identity.tag;
        m.epoch = 1;
        m.granularity = 8;
        File source, data, pieces;
        Progress quiet(nullptr, "", 0);
        if (!source.OpenRead(image, &error) || !data.CreateAlways(r.DataPath(m.number), &error) ||
            !pieces.CreateAlways(r.PiecesPath(m.number), &error) ||
            !CopyRanges(source, merged, data, pieces, nullptr, kCopyBufferBytes, m.full, quiet, &m.extents,
                        &m.dataBytes, {}, &error) ||
            !data.Flush(&error) || !pieces.Flush(&error) || !r.WriteManifest(m, &error))
            Die();
        chainData += m.dataBytes;
    }
    // The repository before the forget: the pristine one's data files
    // linked (nothing writes a data file in place), its other files copied.
    void Lay() {
        std::error_code ec;
        fs::remove_all(repo, ec);
        fs::create_directories(repo, ec);
        for (const auto &entry : fs::directory_iterator(pristine, ec)) {
            const fs::path to = fs::path(repo) / entry.path().filename();
            if (entry.path().extension() == ".data") fs::create_hard_link(entry.path(), to, ec);
            else fs::copy_file(entry.path(), to, ec);
            if (ec) error = ec.message(), Die();
        }
    }
    void Forget() {
        ForgetOptions o;
        o.repo = repo;
        o.keepLast = 1;
        o.quiet = true;
        ForgetResult r;
        std::ostringstream out;
        if (kvtool::Forget(o, out, out, &r) != Status::kOk || r.mergedFrom != 1) error = out.str(), Die();
        mergedData = r.mergedBytes;
        readData = r.mergeReadBytes;
    }
    // The merged copy's bytes written one after the other to a new file,
    // as the merge writes its data file.
    void WriteMerged() {
        static std::vector<uint8_t> source = [] {
            std::vector<uint8_t> b(kCopyBufferBytes);
            std::mt19937_64 r(7);
            for (size_t i = 0; i + 8 <= b.size(); i += 8) {
                const uint64_t word = r() | 1;
                std::memcpy(&b[i], &word, 8);
            }
            return b;
        }();
        AlignedBuffer buffer(kCopyBufferBytes);
        std::memcpy(buffer.data(), source.data(), source.size());
        File out;
        if (!out.CreateAlways(plain, &error)) Die();
        out.DirectWrites();
        for (uint64_t at = 0; at < mergedData; at += kCopyBufferBytes)
            if (!out.WriteAt(at, buffer.data(), static_cast<size_t>(std::min<uint64_t>(kCopyBufferBytes, mergedData - at)),
                             &error))
                Die();
        if (!out.Flush(&error)) Die();
    }
};

Scenario &S() {
    static Scenario s;
    return s;
}

} // namespace

int main(int argc, char **argv) {
    Scenario &s = S();
    kvbench::Rows rows;
    // Warm for both: the repository is in the cache, as right after the
    // backups that wrote it.
    rows.Add("forget/keep_last_1/20")
        .Warm({s.pristine})
        .Before([&s] { s.Lay(); })
        .Bytes(static_cast<double>(s.mergedData))
        .Case([&s](kvbench::Counters &c) {
            s.Forget();
            c["chain_MiB"] = static_cast<double>(s.chainData) / (1 << 20);
            c["read_MiB"] = static_cast<double>(s.readData) / (1 << 20);
            c["merged_MiB"] = static_cast<double>(s.mergedData) / (1 << 20);
        })
        .Baseline("goal<=1.5 the merged copy's bytes written to a new file", [&s] { s.WriteMerged(); });
    return rows.Main(argc, argv);
}

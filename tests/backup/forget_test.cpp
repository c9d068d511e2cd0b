// kestrovan forget on a machine's repository: every kept backup restores
// byte for byte as before, the forgotten ones are gone with their data, the
// next backup is still an increment; a forget that ends at each of its steps
// (the real tool, --crash-at) leaves every backup it claims restorable, and
// the next backup or forget finishes or undoes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backup/forget.h"
#include "backup/repository.h"
#include "backup/restore.h"
#include "backup/sha256.h"
#include "hostio/file_io.h"
#include "tests/backup/machine_fixture.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using kvtool::Status;

std::string g_tool; // kestrovan, beside this program

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Forget : public kvtest::MachineFixture {
protected:
    void SetUp() override { MachineFixture::Make("KV_FORGET_TEST_DIR", "kv-forget", 8ull << 20); }

    // Fresh bytes, zeros over what was there, and a block that repeats:
    // a merge must keep each as the increments had it.
    void Write(int count) {
        std::unique_ptr<kvtool::Machine> m = kvtool::Machine::Open(machineDir, true, &error);
        ASSERT_TRUE(m) << error;
        for (int i = 0; i < count; ++i) {
            std::string bytes(65536 * (1 + next % 3), '\0');
            const int kind = next % 3;
            for (size_t b = 0; b < bytes.size(); ++b)
                bytes[b] = kind == 0 ? '\0' : kind == 1 ? static_cast<char>((b * 131 + next * 7) >> 3)
                                                        : static_cast<char>("repeat"[b % 6]);
            const uint64_t at = 4096 * ((next * 7919) % ((volume - bytes.size()) / 4096));
            ++next;
            ASSERT_TRUE(m->Write(at, bytes.data(), bytes.size(), &error)) << error;
        }
    }
    kvtool::BackupResult BackupOne() {
        kvtool::BackupResult made;
        std::string report;
        EXPECT_EQ(Backup(&made, &report), 0) << report;
        return made;
    }
    // Empty when backup n does not restore.
    std::string RestoreOf(uint32_t n) {
        const kvtool::RestoreOutcome o = kvtool::RestoreImage(repo, n, restored, true, nullptr);
        return o.status == Status::kOk ? ReadAll(restored) : std::string();
    }
    std::map<uint32_t, std::string> Restores() {
        std::map<uint32_t, std::string> images;
        for (uint32_t n : kvtool::Repository::NumbersIn(kvtool::files::List(repo))) images[n] = RestoreOf(n);
        return images;
    }
    // A fresh repository of `count` backups; those in `full` are full copies
    // (the acknowledgement removed before them, so nothing vouches for the
    // journal). Their images, by number.
    std::map<uint32_t, std::string> MakeBackups(uint32_t count, const std::set<uint32_t> &full = {1}) {
        fs::remove_all(repo, ec);
        for (uint32_t b = 1; b <= count; ++b) {
            Write(3);
            if (b > 1 && full.count(b)) fs::remove(fs::path(repo) / "acknowledged", ec);
            const kvtool::BackupResult made = BackupOne();
            EXPECT_EQ(made.number, b);
            EXPECT_EQ(made.full, full.count(b) == 1) << "backup " << b << ": " << made.reason;
        }
        return Restores();
    }
    Status RunForget(kvtool::ForgetOptions o, kvtool::ForgetResult *r, std::string *said = nullptr) {
        std::ostringstream out, err;
        o.repo = repo;
        o.quiet = true;
        const Status status = kvtool::Forget(o, out, err, r);
        if (said != nullptr) *said = out.str() + err.str();
        return status;
    }
    kvtool::ForgetOptions KeepLast(uint32_t n) {
        kvtool::ForgetOptions o;
        o.keepLast = n;
        return o;
    }
    // What the repository holds once a forget is done: every backup from
    // `oldest` on restores as before, the older ones do not and their files
    // are gone, nothing of the forget is left over, and the next backup is
    // an increment that restores to the machine's image.
    void ExpectForgotten(const std::map<uint32_t, std::string> &before, uint32_t oldest, const std::string &what) {
        const kvtool::Repository r(repo);
        for (const auto &b : before) {
            if (b.first < oldest) {
                EXPECT_FALSE(fs::exists(r.ManifestPath(b.first))) << what << ": backup " << b.first << " is left";
                EXPECT_TRUE(RestoreOf(b.first).empty()) << what << ": backup " << b.first << " still restores";
            } else {
                EXPECT_EQ(RestoreOf(b.first), b.second) << what << ": backup " << b.first << " restores otherwise";
            }
        }
        kvtool::Manifest m;
        ASSERT_TRUE(r.ReadManifest(oldest, &m, &error)) << what << ": " << error;
        EXPECT_TRUE(m.full) << what << ": the oldest kept backup is no full copy";
        std::set<std::string> needed;
        for (uint32_t n : kvtool::Repository::NumbersIn(kvtool::files::List(repo))) {
            kvtool::Manifest k;
            ASSERT_TRUE(r.ReadManifest(n, &k, &error)) << error;
            needed.insert(kvtool::files::BaseName(r.DataPath(k)));
            needed.insert(kvtool::files::BaseName(r.PiecesPath(n)));
        }
        for (const std::string &name : kvtool::files::List(repo)) {
            const bool data = (name.size() > 5 && name.compare(name.size() - 5, 5, ".data") == 0) ||
                              (name.size() > 7 && name.compare(name.size() - 7, 7, ".pieces") == 0);
            const bool manifest = name.find("backup-") == 0 && name.size() > 9 &&
                                  name.compare(name.size() - 9, 9, ".manifest") == 0;
            EXPECT_TRUE(data ? needed.count(name) == 1 : manifest || name == "repository" ||
                                                            name == "journal" || name == "lock" ||
                                                            name == "acknowledged")
                << what << ": " << name << " is left in the repository";
        }
        Write(2);
        const kvtool::BackupResult made = BackupOne();
        EXPECT_FALSE(made.full) << what << ": the next backup is a full copy: " << made.reason;
        EXPECT_EQ(made.number, before.rbegin()->first + 1) << what;
        EXPECT_EQ(RestoreOf(made.number), ReadAll(paths.image)) << what << ": the next backup";
    }

    uint64_t next = 1;
};

TEST_F(Forget, KeptBackupsRestoreAsBeforeAndTheNextBackupIsAnIncrement) {
    const struct {
        const char *name;
        uint32_t count;
        std::set<uint32_t> full;
        uint32_t keep, oldest, mergedFrom;
    } kCases[] = {
        {"three of six kept, the oldest an increment", 6, {1}, 3, 4, 1},
        {"the newest alone kept (its manifest is the acknowledged one)", 6, {1}, 1, 6, 1},
        {"the oldest kept a full copy already", 6, {1, 4}, 3, 4, 0},
        {"a second chain merged, the first one forgotten whole", 6, {1, 3}, 2, 5, 3},
    };
    for (const auto &c : kCases) {
        const std::map<uint32_t, std::string> before = MakeBackups(c.count, c.full);
        kvtool::ForgetResult r;
        std::string said;
        ASSERT_EQ(RunForget(KeepLast(c.keep), &r, &said), Status::kOk) << c.name << ": " << said;
        EXPECT_EQ(r.oldestKept, c.oldest) << c.name;
        EXPECT_EQ(r.mergedFrom, c.mergedFrom) << c.name;
        EXPECT_EQ(r.forgotten.size(), c.oldest - 1) << c.name;
        ExpectForgotten(before, c.oldest, c.name);
    }

    // Forgotten once, the same rule finds nothing more; a merged backup can
    // be forgotten in its turn.
    const std::map<uint32_t, std::string> before = MakeBackups(5);
    kvtool::ForgetResult r;
    ASSERT_EQ(RunForget(KeepLast(3), &r), Status::kOk);
    const std::map<uint32_t, std::string> merged = Restores();
    std::string said;
    ASSERT_EQ(RunForget(KeepLast(3), &r, &said), Status::kOk);
    EXPECT_TRUE(r.forgotten.empty()) << said;
    EXPECT_NE(said.find("nothing to forget"), std::string::npos) << said;
    EXPECT_EQ(Restores(), merged);
    ASSERT_EQ(RunForget(KeepLast(1), &r), Status::kOk);
    EXPECT_EQ(r.mergedFrom, 3u);
    EXPECT_EQ(RestoreOf(5), before.at(5));
}

TEST_F(Forget, KeepWithinKeepsWhatIsYoungEnoughAndADryRunChangesNothing) {
    const std::map<uint32_t, std::string> before = MakeBackups(6);
    // Backups an hour apart: their manifests say so (the acknowledged one's
    // digest follows its manifest).
    const kvtool::Repository r(repo);
    const uint64_t base = 1800000000, now = base + 6 * 3600;
    auto date = [&](uint32_t n, uint64_t time) {
        kvtool::Manifest m;
        ASSERT_TRUE(r.ReadManifest(n, &m, &error)) << error;
        m.time = time;
        ASSERT_TRUE(kvtool::Repository::WriteDurably(r.ManifestPath(n), kvtool::FormatManifest(m), &error)) << error;
    };
    for (uint32_t n = 1; n <= 6; ++n) date(n, base + n * 3600);
    kvtool::Repository::Acknowledged ack{6, {}};
    ASSERT_TRUE(r.ManifestDigest(6, &ack.manifestSha256, &error));
    ASSERT_TRUE(r.WriteAcknowledged(ack, &error));
    auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const std::string &name : kvtool::files::List(repo)) files[name] = ReadAll(repo + "/" + name);
        return files;
    };
    auto dryRun = [&](const char *within, uint32_t keepLast, uint32_t oldest) {
        kvtool::ForgetOptions o;
        ASSERT_TRUE(kvtool::ParseDuration(within, &o.withinSeconds)) << within;
        o.keepWithin = true;
        o.keepLast = keepLast;
        o.now = now;
        o.dryRun = true;
        kvtool::ForgetResult result;
        std::string said;
        ASSERT_EQ(RunForget(o, &result, &said), Status::kOk) << within << ": " << said;
        EXPECT_EQ(result.oldestKept, oldest) << "--keep-within " << within << " --keep-last " << keepLast;
        EXPECT_EQ(result.forgotten.size(), oldest - 1) << within;
        if (oldest > 1) {
            EXPECT_NE(said.find("would keep backups " + std::to_string(oldest)), std::string::npos) << said;
        }
    };
    const auto untouched = snapshot();
    const struct {
        const char *within;
        uint32_t keepLast;
        uint32_t oldest;
    } kCases[] = {
        {"2h", 0, 4}, // backups 4 to 6 were made within two hours of the sixth hour
        {"90m", 0, 5},
        {"1s", 0, 6}, // the newest always stays
        {"1h", 4, 3}, // either rule keeps a backup
        {"1w", 0, 1},
    };
    for (const auto &c : kCases) dryRun(c.within, c.keepLast, c.oldest);
    EXPECT_EQ(snapshot(), untouched) << "a dry run changed the repository";
    // A backup whose manifest has no time is never too old, nor what follows it.
    date(2, 0);
    dryRun("1h", 0, 2);
    date(2, base + 2 * 3600);

    kvtool::ForgetOptions o;
    ASSERT_TRUE(kvtool::ParseDuration("2h", &o.withinSeconds));
    o.keepWithin = true;
    o.now = now;
    kvtool::ForgetResult result;
    ASSERT_EQ(RunForget(o, &result), Status::kOk);
    kvtool::Manifest m;
    ASSERT_TRUE(r.ReadManifest(4, &m, &error)) << error;
    EXPECT_EQ(m.time, base + 4 * 3600) << "the merged backup keeps its time";
    ExpectForgotten(before, 4, "--keep-within 2h");
}

TEST_F(Forget, RefusesWhatItCannotDoSafelyAndChangesNothing) {
    MakeBackups(4);
    auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const std::string &name : kvtool::files::List(repo))
            if (name != "lock") files[name] = ReadAll(repo + "/" + name);
        return files;
    };
    const auto untouched = snapshot();
    kvtool::ForgetResult r;
    std::string said;
    {
        kvtool::FileLock held; // as a backup running holds it
        uint64_t holder = 0;
        ASSERT_EQ(held.Take(kvtool::Repository(repo).LockPath(), &holder, &error), kvtool::FileLock::kTaken) << error;
        EXPECT_EQ(RunForget(KeepLast(2), &r, &said), Status::kBadInput);
        EXPECT_NE(said.find("another backup or forget of " + repo + " is running"), std::string::npos) << said;
    }
    // A kept backup's chain that does not restore: nothing merged on it.
    const std::string data = kvtool::Repository(repo).DataPath(2);
    const std::string bytes = ReadAll(data);
    fs::resize_file(data, bytes.size() - 1);
    EXPECT_EQ(RunForget(KeepLast(2), &r, &said), Status::kBadInput) << said;
    {
        std::ofstream out(data, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // A byte flipped in the merged chain's data: found while merging.
    std::string flipped = bytes;
    flipped[bytes.size() / 2] ^= 0x10;
    {
        std::ofstream out(data, std::ios::binary | std::ios::trunc);
        out.write(flipped.data(), static_cast<std::streamsize>(flipped.size()));
    }
    EXPECT_EQ(RunForget(KeepLast(2), &r, &said), Status::kBadInput) << said;
    EXPECT_NE(said.find("does not match its checksum"), std::string::npos) << said;
    {
        std::ofstream out(data, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_EQ(snapshot(), untouched);
    // A damaged record of an earlier forget: forget refuses to guess; a
    // backup goes on (its own checks decide what it trusts).
    ASSERT_TRUE(kvtool::Repository::WriteDurably(repo + "/forget", "kestrovan forget 1\nkeep-from 3\n", &error));
    EXPECT_EQ(RunForget(KeepLast(2), &r, &said), Status::kBadInput);
    EXPECT_NE(said.find("is damaged"), std::string::npos) << said;
    Write(1);
    EXPECT_FALSE(BackupOne().full);
}

// The merge reads every extent it takes a range from once, whole, and
// checks it: a flipped bit is found wherever it lies in such an extent,
// under what newer backups replaced (data or zeros) too, and nothing changes.
TEST_F(Forget, TheMergeReadsEachExtentItUsesOnceAndChecksAllOfIt) {
    const uint64_t piece = 64 << 10;
    auto put = [&](uint64_t at, uint64_t length, char seed) {
        std::unique_ptr<kvtool::Machine> m = kvtool::Machine::Open(machineDir, true, &error);
        ASSERT_TRUE(m) << error;
        std::string bytes(length, '\0');
        if (seed != 0)
            for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>(seed + (b * 7) % 251 + 1);
        ASSERT_TRUE(m->Write(at, bytes.data(), bytes.size(), &error)) << error;
    };
    // Backup 1: three pieces of data; 2 rewrites the middle one, 3 zeros the
    // last one, so the plan takes only the first piece of backup 1's extent.
    auto build = [&] {
        fs::remove_all(repo, ec);
        put(0, 3 * piece, 'a');
        EXPECT_TRUE(BackupOne().full);
        put(piece, piece, 'k');
        BackupOne();
        put(2 * piece, piece, 0);
        BackupOne();
        return Restores();
    };
    const kvtool::Repository r(repo);
    auto flip = [&](uint32_t n, uint64_t at) {
        kvtool::Manifest m;
        ASSERT_TRUE(r.ReadManifest(n, &m, &error)) << error;
        const std::vector<uint64_t> offsets = kvtool::DataOffsets(m);
        for (size_t k = 0; k < m.extents.size(); ++k)
            if (!m.extents[k].zeros && at >= m.extents[k].offset && at < m.extents[k].offset + m.extents[k].length) {
                std::fstream f(r.DataPath(n), std::ios::in | std::ios::out | std::ios::binary);
                f.seekg(static_cast<std::streamoff>(offsets[k] + at - m.extents[k].offset));
                const char c = static_cast<char>(f.get() ^ 0x04);
                f.seekp(static_cast<std::streamoff>(offsets[k] + at - m.extents[k].offset));
                f.put(c);
                return;
            }
        FAIL() << "backup " << n << " holds no data at " << at;
    };
    const struct {
        const char *where;
        uint32_t backup;
        uint64_t at;
    } kFlips[] = {{"in the range the plan takes", 1, 100},
                  {"under the newer data", 1, piece + 100},
                  {"under the newer zeros", 1, 2 * piece + 100},
                  {"in the newest data", 2, piece + 5}};
    for (const auto &f : kFlips) {
        build();
        flip(f.backup, f.at);
        auto files = [&] {
            std::map<std::string, std::string> all;
            for (const std::string &name : kvtool::files::List(repo))
                if (name != "lock") all[name] = ReadAll(repo + "/" + name);
            return all;
        };
        const auto untouched = files();
        kvtool::ForgetResult result;
        std::string said;
        EXPECT_EQ(RunForget(KeepLast(1), &result, &said), Status::kBadInput) << f.where;
        EXPECT_NE(said.find("backup " + std::to_string(f.backup) + " is damaged"), std::string::npos)
            << f.where << ": " << said;
        EXPECT_TRUE(files() == untouched) << f.where << ": the repository changed";
    }
    const std::map<uint32_t, std::string> before = build();
    kvtool::ForgetResult result;
    std::string said;
    ASSERT_EQ(RunForget(KeepLast(1), &result, &said), Status::kOk) << said;
    EXPECT_EQ(result.mergeReadBytes, 3 * piece + piece) << "backup 1's extent and backup 2's, each once";
    EXPECT_EQ(result.mergedBytes, 2 * piece) << "the zeros are left out";
    ExpectForgotten(before, 3, "a chain of three merged");
}

// The real tool ended at each step of a forget: every backup the repository
// still claims restores as before, before anything else runs; then the next
// backup, or the next forget, finishes the forget (once the full copy took
// the oldest kept backup's place) or undoes it.
TEST_F(Forget, EndedAtAnyStepTheNextBackupOrForgetFinishesOrUndoesIt) {
    const struct {
        const char *point;
        bool recorded; // the forget's record durable by then
        bool replaced; // the oldest kept backup is the full copy by then
    } kPoints[] = {{"mid-merge", false, false},
                   {"before-commit", true, false},
                   {"after-commit", true, true},
                   {"mid-removal", true, true}};
    for (const auto &p : kPoints)
        for (const bool thenForget : {false, true}) {
            const std::string what = std::string(p.point) + (thenForget ? ", then forget" : ", then backup");
            const std::map<uint32_t, std::string> before = MakeBackups(5);
            kvtest::ChildProcess child(g_tool, {"forget", repo, "--keep-last", "2", "--crash-at", p.point, "--quiet"},
                                       true);
            ASSERT_TRUE(child.Started() && child.WaitFor(-1)) << what;
            ASSERT_EQ(child.Status(), kvtest::kKilled) << what;
            const std::vector<uint32_t> claimed = kvtool::Repository::NumbersIn(kvtool::files::List(repo));
            for (uint32_t n : claimed) EXPECT_EQ(RestoreOf(n), before.at(n)) << what << ": backup " << n;
            for (uint32_t n = 4; n <= 5; ++n)
                EXPECT_TRUE(std::count(claimed.begin(), claimed.end(), n)) << what << ": kept backup " << n << " gone";
            EXPECT_EQ(fs::exists(repo + "/forget"), p.recorded) << what;
            kvtool::Manifest m;
            ASSERT_TRUE(kvtool::Repository(repo).ReadManifest(4, &m, &error)) << error;
            EXPECT_EQ(m.full, p.replaced) << what;
            if (thenForget) {
                kvtool::ForgetResult r;
                ASSERT_EQ(RunForget(KeepLast(2), &r), Status::kOk) << what;
                ExpectForgotten(before, 4, what);
            } else {
                Write(1);
                const kvtool::BackupResult made = BackupOne();
                EXPECT_FALSE(made.full) << what << ": " << made.reason;
                EXPECT_FALSE(fs::exists(repo + "/forget")) << what << ": the record outlived the backup";
                for (uint32_t n = 1; n <= 5; ++n)
                    EXPECT_EQ(RestoreOf(n), n >= 4 || !p.replaced ? before.at(n) : std::string())
                        << what << ": backup " << n;
                ASSERT_TRUE(kvtool::Repository(repo).ReadManifest(4, &m, &error)) << error;
                EXPECT_EQ(m.full, p.replaced) << what;
                EXPECT_EQ(RestoreOf(made.number), ReadAll(paths.image)) << what;
            }
        }
}

TEST(ForgetDuration, UnitsAndWhatIsRefused) {
    const struct {
        const char *text;
        uint64_t seconds; // 0: refused
    } kCases[] = {{"45s", 45},         {"90m", 5400}, {"12h", 43200},  {"7d", 604800}, {"2w", 1209600},
                  {"1d12h", 129600},   {"1h30m", 5400}, {"", 0},       {"7", 0},       {"d", 0},
                  {"7x", 0},           {"0d", 0},     {"-1d", 0},      {"1d 2h", 0},   {"7D", 0},
                  {"99999999999d", 0}};
    for (const auto &c : kCases) {
        uint64_t seconds = 0;
        EXPECT_EQ(kvtool::ParseDuration(c.text, &seconds), c.seconds != 0) << "'" << c.text << "'";
        if (c.seconds != 0) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    g_tool = (fs::path(argv[0]).parent_path() /
#ifdef _WIN32
              "kestrovan.exe"
#else
              "kestrovan"
#endif
              )
                 .string();
    if (fs::path(argv[0]).parent_path().empty()) g_tool = fs::absolute(g_tool).string();
    return RUN_ALL_TESTS();
}

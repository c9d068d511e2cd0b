// The backup repository without a machine: SHA-256 against its published
// vectors, the manifest's checks, and restores of chains built by the copy
// engine from images made here.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <memory>
#include <random>
#include <tuple>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "backup/copy.h"
#include "hostio/file_io.h"
#include "backup/repository.h"
#include "backup/restore.h"
#include "backup/sha256.h"
#include "backup/verify.h"
#include "hostio/file_record.h"

namespace kvtool {
namespace {

namespace fs = std::filesystem;

std::vector<Sha256::Path> Paths() {
    std::vector<Sha256::Path> paths = {Sha256::Path::kPortable};
    if (Sha256::HasShaInstructions()) paths.push_back(Sha256::Path::kShaInstructions);
    return paths;
}

std::string Digest(Sha256::Path path, const std::string &message) {
    Sha256 hash(path);
    hash.Update(message.data(), message.size());
    return hash.FinalHex();
}

// FIPS 180-4's examples and the usual long ones from NIST's test vectors.
TEST(Sha256, PublishedVectors) {
    const struct {
        std::string message;
        const char *digest;
    } kVectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (Sha256::Path path : Paths())
        for (const auto &v : kVectors)
            EXPECT_EQ(Digest(path, v.message), v.digest)
                << (path == Sha256::Path::kPortable ? "portable" : "SHA instructions") << ", "
                << v.message.size() << " bytes";
}

// The padding's edges (55, 56, 63, 64 bytes) and updates split at every
// point give what one update over the whole message gives, on every path.
TEST(Sha256, SplitUpdatesAndPaddingEdges) {
    std::string message(300, '\0');
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + 3);
    for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 300u}) {
        const std::string part = message.substr(0, length);
        const std::string whole = Digest(Sha256::Path::kPortable, part);
        for (Sha256::Path path : Paths()) {
            EXPECT_EQ(Digest(path, part), whole) << length;
            for (size_t cut = 0; cut <= length; cut += 13) {
                Sha256 hash(path);
                hash.Update(part.data(), cut);
                hash.Update(part.data() + cut, length - cut);
                EXPECT_EQ(hash.FinalHex(), whole) << length << " cut at " << cut;
            }
        }
    }
}

Manifest SampleManifest() {
    Manifest m;
    m.number = 2;
    m.parent = 1;
    m.volume = "1048576 bytes, sectors of 512, tag 0x0000000000000007";
    m.volumeBytes = 1 << 20;
    m.tag = 7;
    m.epoch = 3;
    m.granularity = 8;
    m.extents = {{4096, 8192, std::string(64, 'a')}, {65536, 4096, std::string(64, 'b')}};
    m.dataBytes = 12288;
    return m;
}

// Extents of zeros: a version 2 manifest, read back as written; without one
// the manifest stays version 1, which older readers take. A "z" line is no
// part of version 1, and zeros never count as data bytes.
TEST(Manifest, ExtentsOfZerosAreVersionTwo) {
    Manifest m = SampleManifest();
    const std::string plain = FormatManifest(m);
    EXPECT_EQ(plain.compare(0, 28, "kestrovan backup manifest 1\n"), 0);
    m.extents.insert(m.extents.begin() + 1, StoredExtent{16384, 32768, {}, true});
    const std::string text = FormatManifest(m);
    EXPECT_EQ(text.compare(0, 28, "kestrovan backup manifest 2\n"), 0);
    EXPECT_NE(text.find("\nz 16384 32768\n"), std::string::npos) << text;
    Manifest back;
    std::string error;
    ASSERT_TRUE(ParseManifest(text, &back, &error)) << error;
    ASSERT_EQ(back.extents.size(), 3u);
    EXPECT_TRUE(back.extents[1].zeros);
    EXPECT_EQ(back.extents[1].length, 32768u);
    EXPECT_EQ(FormatManifest(back), text);

    auto seal = [](std::string body) { return body + "manifest-sha256 " + Sha256Hex(body.data(), body.size()) + "\n"; };
    const std::string body = text.substr(0, text.rfind("manifest-sha256 "));
    std::string asVersion1 = body;
    asVersion1.replace(0, 27, "kestrovan backup manifest 1");
    EXPECT_FALSE(ParseManifest(seal(asVersion1), &back, &error)) << "a z line in version 1";
    std::string counted = body;
    counted.replace(counted.find("data-bytes 12288"), 16, "data-bytes 45056");
    EXPECT_FALSE(ParseManifest(seal(counted), &back, &error)) << "zeros counted as data";
    std::string overlapping = body;
    overlapping.replace(overlapping.find("z 16384"), 7, "z 8192");
    EXPECT_FALSE(ParseManifest(seal(overlapping), &back, &error)) << "zeros over another extent";
}

// Version 3: the time a backup was made and a data file of its own name
// (a merged full copy's); readers find the bytes where the manifest says.
// A name that could leave the repository's folder is refused.
TEST(Manifest, TimeAndOwnDataFileAreVersionThree) {
    Manifest m = SampleManifest();
    m.time = 1800000000;
    m.full = true, m.parent = 0, m.reason = "merged";
    m.dataFile = "backup-000002.full.data";
    const std::string text = FormatManifest(m);
    EXPECT_EQ(text.compare(0, 28, "kestrovan backup manifest 3\n"), 0);
    Manifest back;
    std::string error;
    ASSERT_TRUE(ParseManifest(text, &back, &error)) << error;
    EXPECT_EQ(back.time, m.time);
    EXPECT_EQ(back.dataFile, m.dataFile);
    EXPECT_EQ(FormatManifest(back), text);
    EXPECT_EQ(kvtool::Repository("r").DataPath(back), kvtool::files::Join("r", "backup-000002.full.data"));
    m.dataFile.clear();
    ASSERT_TRUE(ParseManifest(FormatManifest(m), &back, &error)) << error;
    EXPECT_EQ(kvtool::Repository("r").DataPath(back), kvtool::Repository("r").DataPath(2));

    const std::string body = text.substr(0, text.rfind("manifest-sha256 "));
    auto seal = [](std::string b) { return b + "manifest-sha256 " + Sha256Hex(b.data(), b.size()) + "\n"; };
    for (const char *name : {"../backup-000002.data", "sub/backup.data", ".data", "backup-000002.manifest",
                             "Backup-2.data", "backup 2.data"}) {
        std::string spoiled = body;
        spoiled.replace(spoiled.find("backup-000002.full.data"), 23, name);
        EXPECT_FALSE(ParseManifest(seal(spoiled), &back, &error)) << name;
    }
    std::string asVersion2 = body;
    asVersion2.replace(0, 27, "kestrovan backup manifest 2");
    EXPECT_FALSE(ParseManifest(seal(asVersion2), &back, &error)) << "a time line in version 2";
}

TEST(Manifest, RoundTripAndEveryDamageRefused) {
    const std::string text = FormatManifest(SampleManifest());
    Manifest back;
    std::string error;
    ASSERT_TRUE(ParseManifest(text, &back, &error)) << error;
    EXPECT_EQ(FormatManifest(back), text);

    // Any changed byte breaks the checksum; a cut-short file has none.
    for (size_t at = 0; at < text.size(); at += 17) {
        std::string damaged = text;
        damaged[at] = damaged[at] == 'x' ? 'y' : 'x';
        EXPECT_FALSE(ParseManifest(damaged, &back, &error)) << "byte " << at;
    }
    EXPECT_FALSE(ParseManifest(text.substr(0, text.size() / 2), &back, &error));

    // Sound checksums over unsound contents.
    const struct {
        const char *what;
        void (*spoil)(Manifest &);
    } kCases[] = {
        {"extents overlap", [](Manifest &m) { m.extents[1].offset = 8192; }},
        {"an extent past the volume's end", [](Manifest &m) { m.extents[1].offset = (1 << 20) - 100; }},
        {"data bytes that do not add up", [](Manifest &m) { m.dataBytes += 1; }},
        {"an increment without a parent", [](Manifest &m) { m.parent = 0; }},
        {"a parent after the backup", [](Manifest &m) { m.parent = 5; }},
        {"a full copy with a parent", [](Manifest &m) { m.full = true; }},
        {"an empty extent", [](Manifest &m) { m.extents[0].length = 0, m.dataBytes -= 8192; }},
    };
    for (const auto &c : kCases) {
        Manifest m = SampleManifest();
        c.spoil(m);
        EXPECT_FALSE(ParseManifest(FormatManifest(m), &back, &error)) << c.what;
    }

    // Lines that disagree with their counts, sealed with a sound checksum.
    const std::string body = text.substr(0, text.rfind("manifest-sha256 "));
    const struct {
        const char *what, *from, *to, *says;
    } kCounts[] = {
        {"a count far beyond the text", "extents 2\n", "extents 4000000000\n", "fewer extents"},
        {"a line more than the count", "extents 2\n", "extents 1\n", "more than its extents"},
        {"an extent's checksum cut short", " bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n", " bb\n", "extent 2 is damaged"},
        {"a field without its value", "epoch 3\n", "epoch\n", "'epoch' is missing"},
    };
    for (const auto &c : kCounts) {
        std::string spoiled = body;
        const size_t at = spoiled.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.what;
        spoiled.replace(at, std::strlen(c.from), c.to);
        spoiled += "manifest-sha256 " + Sha256Hex(spoiled.data(), spoiled.size()) + "\n";
        EXPECT_FALSE(ParseManifest(spoiled, &back, &error)) << c.what;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    }
}

class Folder {
public:
    Folder() {
        static int count = 0;
        path_ = (fs::temp_directory_path() / ("kv-backup-test-" + std::to_string(++count) + "-" +
                                              std::to_string(std::random_device{}())))
                    .string();
        fs::create_directories(path_);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string &name) const { return (fs::path(path_) / name).string(); }

private:
    std::string path_;
};

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteAll(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A repository built as backups build it: a full copy of an image, then
// increments of the ranges changed between images.
class Chain : public ::testing::Test {
protected:
    static constexpr uint64_t kVolume = 3 * 1024 * 1024 + 4096;

    void SetUp() override {
        repoDir_ = dir_ / "repo";
        ASSERT_TRUE(repo().Create({kVolume, 512, 7}, &error_)) << error_;
        image_.assign(kVolume, '\0');
        // Data with a hole of zeros in the middle, which the full copy drops.
        for (uint64_t i = 0; i < 1024 * 1024; ++i) image_[i] = static_cast<char>(i * 31 + 1);
        for (uint64_t i = 2 * 1024 * 1024; i < kVolume; ++i) image_[i] = static_cast<char>(i * 13 + 5);
        AddBackup(true, {{0, kVolume}});
    }

    Repository repo() const { return Repository(repoDir_); }

    // Backs up `ranges` of the current image as the next backup; keeps the
    // image as it was at each backup.
    void AddBackup(bool full, const std::vector<ByteRange> &ranges) {
        const std::string imagePath = dir_ / "image";
        WriteAll(imagePath, image_);
        File source, data;
        ASSERT_TRUE(source.OpenRead(imagePath, &error_)) << error_;
        Manifest m = Next(full);
        File pieces;
        ASSERT_TRUE(data.CreateAlways(repo().DataPath(m.number), &error_)) << error_;
        ASSERT_TRUE(pieces.CreateAlways(repo().PiecesPath(m.number), &error_)) << error_;
        // An increment is stored against its chain, as a backup stores it.
        std::unique_ptr<HeldPieces> held;
        if (!full) {
            std::vector<Manifest> chain;
            ASSERT_TRUE(repo().Chain(m.parent, &chain, &error_)) << error_;
            held.reset(new HeldPieces(repo(), std::move(chain)));
        }
        Progress quiet(nullptr, "", 0);
        // Reads smaller than the extents: several each, more than the engine's slots.
        ASSERT_TRUE(CopyRanges(source, ranges, data, pieces, held.get(), 128 * 1024, full, quiet, &m.extents,
                               &m.dataBytes, {}, &error_))
            << error_;
        ASSERT_TRUE(data.Flush(&error_) && pieces.Flush(&error_)) << error_;
        ASSERT_TRUE(repo().WriteManifest(m, &error_)) << error_;
        states_.push_back(image_);
    }

    // The next backup's manifest, without its extents.
    Manifest Next(bool full) const {
        Manifest m;
        m.number = static_cast<uint32_t>(states_.size() + 1);
        m.parent = full ? 0 : m.number - 1;
        m.full = full;
        m.reason = "test";
        m.volume = RepositoryIdentity{kVolume, 512, 7}.Label();
        m.volumeBytes = kVolume;
        m.granularity = 8;
        return m;
    }

    void Change(uint64_t offset, uint64_t length, char value) {
        for (uint64_t i = offset; i < offset + length; ++i) image_[i] = value;
    }

    Folder dir_;
    std::string repoDir_;
    std::string image_;
    std::vector<std::string> states_;
    std::string error_;
};

TEST_F(Chain, RestoresEveryBackupOfTheChain) {
    Change(4096, 8192, 'x');
    Change(2 * 1024 * 1024 - 512, 1024, '\0'); // zeros written over data count as a change
    AddBackup(false, {{4096, 8192}, {2 * 1024 * 1024 - 512, 1024}});
    Change(kVolume - 512, 512, 'y'); // the volume's last sector
    Change(1536 * 1024, 100 * 1024, 'z'); // in what was a hole
    AddBackup(false, {{1536 * 1024, 100 * 1024}, {kVolume - 512, 512}});

    // The full copy left the zeros out; the increment that wrote zeros over
    // data holds them as an extent of zeros, not as data.
    Manifest full, wiped;
    ASSERT_TRUE(repo().ReadManifest(1, &full, &error_)) << error_;
    EXPECT_EQ(full.dataBytes, kVolume - 1024 * 1024);
    ASSERT_TRUE(repo().ReadManifest(2, &wiped, &error_)) << error_;
    EXPECT_EQ(wiped.dataBytes, 8192u);
    ASSERT_EQ(wiped.extents.size(), 2u);
    EXPECT_TRUE(wiped.extents[1].zeros);

    for (uint32_t at = 0; at <= 3; ++at) {
        const std::string out = dir_ / ("restored-" + std::to_string(at));
        const RestoreOutcome o = RestoreImage(repoDir_, at, out, false, nullptr);
        ASSERT_EQ(o.status, Status::kOk) << o.error;
        EXPECT_EQ(o.at, at == 0 ? 3u : at);
        EXPECT_TRUE(ReadAll(out) == states_[(at == 0 ? 3 : at) - 1]) << "backup " << at;
    }
}

// A second writer of a backup number fails and leaves the first one's
// manifest as it was (it used to be renamed over it).
TEST_F(Chain, AManifestIsNeverReplaced) {
    Manifest first;
    ASSERT_TRUE(repo().ReadManifest(1, &first, &error_)) << error_;
    Manifest other = first;
    other.reason = "a racing backup";
    EXPECT_FALSE(repo().WriteManifest(other, &error_));
    EXPECT_NE(error_.find("exists already"), std::string::npos) << error_;
    Manifest kept;
    ASSERT_TRUE(repo().ReadManifest(1, &kept, &error_)) << error_;
    EXPECT_EQ(kept.reason, first.reason);
    EXPECT_EQ(std::distance(fs::directory_iterator(repoDir_), fs::directory_iterator()), 4)
        << "the identity, backup 1's three files, and no temporary left behind";
}

// Past backup 999999 names grow a digit; they must still count, or the next
// A full copy taken from another repository of a volume of the same size
// (another tag) is refused, not restored.
TEST_F(Chain, RefusesABackupOfAnotherRepository) {
    Manifest stranger;
    ASSERT_TRUE(repo().ReadManifest(1, &stranger, &error_)) << error_;
    stranger.number = 2;
    stranger.volume = RepositoryIdentity{kVolume, 512, 8}.Label();
    fs::copy_file(repo().DataPath(1), repo().DataPath(2));
    ASSERT_TRUE(repo().WriteManifest(stranger, &error_)) << error_;
    const RestoreOutcome o = RestoreImage(repoDir_, 2, dir_ / "out", false, nullptr);
    EXPECT_EQ(o.status, Status::kBadInput);
    EXPECT_NE(o.error.find("not of this repository's volume"), std::string::npos) << o.error;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// backup would take a number that is in use.
TEST(Repository, LastCountsEveryNumberItsNamesCanHold) {
    const struct {
        std::vector<std::string> names;
        uint32_t last;
    } kCases[] = {
        {{}, 0},
        {{"backup-000001.manifest", "backup-000002.data", "journal", "lock"}, 1},
        {{"backup-999999.manifest", "backup-1000000.manifest"}, 1000000},
        {{"backup-4294967295.manifest", "backup-000007.manifest"}, 4294967295u},
        {{"backup-4294967296.manifest", "backup-00001.manifest", "backup-0000x1.manifest",
          "backup-000003.manifest.tmp-9", "xbackup-000009.manifest"},
         0},
    };
    for (const auto &c : kCases) EXPECT_EQ(Repository::LastIn(c.names), c.last) << c.names.size() << " names";
}

// One holder at a time, this process's other holds included; the holder's
// id is readable; released, the file is empty and free again.
TEST(FileLock, ExcludesEveryOtherHolderAndNamesIt) {
    Folder dir;
    const std::string path = dir / "lock";
    std::string error;
    uint64_t holder = 99;
    FileLock first, second;
    ASSERT_EQ(first.Take(path, &holder, &error), FileLock::kTaken) << error;
    EXPECT_EQ(holder, 0u);
    EXPECT_EQ(second.Take(path, &holder, &error), FileLock::kBusy);
#ifdef _WIN32
    EXPECT_EQ(holder, GetCurrentProcessId());
#else
    EXPECT_EQ(holder, static_cast<uint64_t>(getpid()));
#endif
    first.Release();
    EXPECT_EQ(ReadAll(path), "");
    EXPECT_EQ(second.Take(path, &holder, &error), FileLock::kTaken) << error;
    EXPECT_EQ(first.Take(path, &holder, &error), FileLock::kBusy);
    EXPECT_EQ(FileLock().Take(dir / "no-folder/lock", &holder, &error), FileLock::kFailed);
    EXPECT_FALSE(error.empty());
}

// A region wiped with zeros, pieces of zeros among data in one range, and
// a last piece shorter than the others: each increment stores only the
// data, and every backup restores byte for byte.
TEST_F(Chain, IncrementsStoreNoZeros) {
    Change(0, 1024 * 1024, '\0'); // the first MiB wiped
    AddBackup(false, {{0, 1024 * 1024}});
    Change(2 * 1024 * 1024, 64 * 1024, 'p');
    Change(2 * 1024 * 1024 + 64 * 1024, 128 * 1024, '\0');
    Change(2 * 1024 * 1024 + 192 * 1024, 100, 'q');
    AddBackup(false, {{2 * 1024 * 1024, 192 * 1024 + 100}});
    Manifest wipe, mixed;
    ASSERT_TRUE(repo().ReadManifest(2, &wipe, &error_)) << error_;
    EXPECT_EQ(wipe.dataBytes, 0u);
    ASSERT_EQ(wipe.extents.size(), 1u);
    EXPECT_TRUE(wipe.extents[0].zeros && wipe.extents[0].length == 1024 * 1024);
    ASSERT_TRUE(repo().ReadManifest(3, &mixed, &error_)) << error_;
    EXPECT_EQ(mixed.dataBytes, 64u * 1024 + 100);
    ASSERT_EQ(mixed.extents.size(), 3u);
    EXPECT_TRUE(!mixed.extents[0].zeros && mixed.extents[1].zeros && !mixed.extents[2].zeros);
    for (uint32_t at = 1; at <= 3; ++at) {
        const std::string out = dir_ / ("zeros-" + std::to_string(at));
        const RestoreOutcome o = RestoreImage(repoDir_, at, out, false, nullptr);
        ASSERT_EQ(o.status, Status::kOk) << o.error;
        EXPECT_TRUE(ReadAll(out) == states_[at - 1]) << "backup " << at;
    }
}

// The extents of a backup as (offset, length, zeros): what it stores.
std::vector<std::tuple<uint64_t, uint64_t, bool>> Stored(const Manifest &m) {
    std::vector<std::tuple<uint64_t, uint64_t, bool>> out;
    for (const StoredExtent &e : m.extents) out.emplace_back(e.offset, e.length, e.zeros);
    return out;
}

constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024, kPiece = 64 * kKiB;

// Blocks of 1 MiB, larger than the pieces: an increment stores only the
// pieces whose bytes differ from what the chain restores there, compared
// with the newest backup that holds them (a piece changed back to an older
// value is a change), zeros and bytes no backup held included; the volume's
// short last piece too. Every backup restores byte for byte.
TEST_F(Chain, LargeBlocksStoreOnlyThePiecesThatDiffer) {
    const std::vector<ByteRange> blocks = {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, kVolume - 2 * kMiB}};
    const std::string original = image_.substr(2 * kPiece, kPiece);
    image_[2 * kPiece + 100] ^= 1;                // one byte of a piece
    Change(5 * kPiece, 2 * kPiece, 'b');          // two pieces, across two reads
    Change(7 * kPiece, kPiece, '\0');             // data to zeros
    Change(kMiB + 3 * kPiece, 4096, 'c');         // where no backup held data
    image_[2 * kMiB + kPiece + 7] ^= 1;
    AddBackup(false, blocks);
    image_.replace(2 * kPiece, kPiece, original); // back to backup 1's bytes
    Change(kMiB + 3 * kPiece, 4096, '\0');        // back to zeros, over backup 2's data
    image_[kVolume - 1] ^= 1;                     // the short last piece
    AddBackup(false, blocks);
    AddBackup(false, blocks);                     // nothing changed: nothing stored
    Change(3 * kMiB, 4096, '\0');                 // the short last piece to zeros, then kept so
    AddBackup(false, blocks);
    AddBackup(false, blocks);

    const struct {
        uint32_t backup;
        std::vector<std::tuple<uint64_t, uint64_t, bool>> extents;
    } kExpected[] = {
        {2,
         {{2 * kPiece, kPiece, false},
          {5 * kPiece, 2 * kPiece, false},
          {7 * kPiece, kPiece, true},
          {kMiB + 3 * kPiece, kPiece, false},
          {2 * kMiB + kPiece, kPiece, false}}},
        {3, {{2 * kPiece, kPiece, false}, {kMiB + 3 * kPiece, kPiece, true}, {3 * kMiB, 4096, false}}},
        {4, {}},
        {5, {{3 * kMiB, 4096, true}}},
        {6, {}},
    };
    for (const auto &x : kExpected) {
        Manifest m;
        ASSERT_TRUE(repo().ReadManifest(x.backup, &m, &error_)) << error_;
        EXPECT_EQ(Stored(m), x.extents) << "backup " << x.backup;
    }
    for (uint32_t at = 1; at <= 6; ++at) {
        const std::string out = dir_ / ("pieces-" + std::to_string(at));
        const RestoreOutcome o = RestoreImage(repoDir_, at, out, false, nullptr);
        ASSERT_EQ(o.status, Status::kOk) << o.error;
        EXPECT_TRUE(ReadAll(out) == states_[at - 1]) << "backup " << at;
    }
}

// What the chain's files cannot vouch for is stored again: a backup without
// a piece file (as every backup was before they were kept), a digest that
// does not hash to its extent's checksum, a piece file of another size,
// pieces cut at other offsets than the volume's, zeros over part of a piece.
// The increment changes one piece of the first MiB; the chain keeps
// restoring.
TEST_F(Chain, WhatTheChainCannotVouchForIsStoredAgain) {
    using Extents = std::vector<std::tuple<uint64_t, uint64_t, bool>>;
    const Extents whole = {{0, kMiB, false}}, one = {{3 * kPiece, kPiece, false}};
    const struct {
        const char *what;
        std::function<void()> spoil;
        Extents stored;
    } kCases[] = {
        {"nothing spoiled", [] {}, one},
        {"no piece file", [this] { fs::remove(repo().PiecesPath(1)); }, whole},
        {"a digest flipped",
         [this] {
             std::string digests = ReadAll(repo().PiecesPath(1));
             digests[4 * 32 + 3] ^= 1;
             WriteAll(repo().PiecesPath(1), digests);
         },
         whole},
        {"a piece file of another size",
         [this] { WriteAll(repo().PiecesPath(1), ReadAll(repo().PiecesPath(1)) + std::string(32, 'x')); }, whole},
        {"pieces from another offset (as they were cut from an extent's start)",
         [this] {
             image_[5000] ^= 1;
             const std::string bytes = image_.substr(4096, 2 * kPiece);
             Manifest m = Next(false);
             m.extents = {{4096, bytes.size(), ExtentChecksum(bytes.data(), bytes.size())}};
             m.dataBytes = bytes.size();
             WriteAll(repo().DataPath(m.number), bytes);
             uint8_t digests[64];
             for (int i = 0; i < 2; ++i) {
                 Sha256 piece;
                 piece.Update(bytes.data() + i * kPiece, kPiece);
                 piece.Final(digests + 32 * i);
             }
             WriteAll(repo().PiecesPath(m.number), std::string(reinterpret_cast<char *>(digests), 64));
             ASSERT_TRUE(repo().WriteManifest(m, &error_)) << error_;
             states_.push_back(image_);
             // The second piece of the volume now holds what that extent's first piece does.
             image_.replace(kPiece, kPiece, bytes.substr(0, kPiece));
         },
         {{0, 4 * kPiece, false}}},
        {"zeros over part of a piece, all of it zeros now",
         [this] {
             Change(4096, 2 * kPiece - 4096, '\0'); // from inside the first piece to past its end
             AddBackup(false, {{4096, 2 * kPiece - 4096}});
             Change(0, kPiece, '\0');
         },
         {{0, kPiece, true}, {3 * kPiece, kPiece, false}}},
    };
    const fs::path saved = dir_ / "saved";
    fs::copy(repoDir_, saved);
    const std::vector<std::string> states = states_;
    const std::string image = image_;
    for (const auto &c : kCases) {
        c.spoil();
        image_[3 * kPiece + 1] ^= 1;
        AddBackup(false, {{0, kMiB}});
        const uint32_t last = static_cast<uint32_t>(states_.size());
        Manifest m;
        ASSERT_TRUE(repo().ReadManifest(last, &m, &error_)) << error_;
        EXPECT_EQ(Stored(m), c.stored) << c.what;
        for (uint32_t at = 1; at <= last; ++at) {
            const RestoreOutcome o = RestoreImage(repoDir_, at, dir_ / "out", true, nullptr);
            ASSERT_EQ(o.status, Status::kOk) << c.what << ": " << o.error;
            EXPECT_TRUE(ReadAll(dir_ / "out") == states_[at - 1]) << c.what << ", backup " << at;
        }
        fs::remove_all(repoDir_);
        fs::copy(saved, repoDir_);
        states_ = states;
        image_ = image;
    }
}

// A full copy whose data starts and ends inside the volume's pieces (as the
// image's allocated ranges do, at the file system's 4 KiB) stores exactly
// that data, cut where the volume's pieces are, so the increment after it
// compares every piece but the two the full copy holds part of.
TEST_F(Chain, AFullCopyCutsItsExtentsAtTheVolumesPieces) {
    Change(0, 4096, '\0');
    Change(kMiB - 4096, 4096, '\0');
    AddBackup(true, {{4096, kMiB - 8192}, {2 * kMiB, kVolume - 2 * kMiB}});
    Manifest full;
    ASSERT_TRUE(repo().ReadManifest(2, &full, &error_)) << error_;
    const std::vector<std::tuple<uint64_t, uint64_t, bool>> cut = {
        {4096, kPiece - 4096, false}, {kPiece, kMiB - 4096 - kPiece, false}, {2 * kMiB, kVolume - 2 * kMiB, false}};
    EXPECT_EQ(Stored(full), cut);
    EXPECT_EQ(full.dataBytes, kVolume - kMiB - 8192);
    image_[3 * kPiece + 1] ^= 1;
    AddBackup(false, {{0, kMiB}});
    Manifest m;
    ASSERT_TRUE(repo().ReadManifest(3, &m, &error_)) << error_;
    const std::vector<std::tuple<uint64_t, uint64_t, bool>> stored = {
        {0, kPiece, false}, {3 * kPiece, kPiece, false}, {kMiB - kPiece, kPiece, false}};
    EXPECT_EQ(Stored(m), stored);
    for (uint32_t at = 2; at <= 3; ++at) {
        const RestoreOutcome o = RestoreImage(repoDir_, at, dir_ / "out", true, nullptr);
        ASSERT_EQ(o.status, Status::kOk) << o.error;
        EXPECT_TRUE(ReadAll(dir_ / "out") == states_[at - 1]) << "backup " << at;
    }
}

// A chain of today's formats, with no piece file at all, still restores, and
// an increment on it stores what differs from zeros where it cannot tell.
TEST_F(Chain, ChainsWithoutPieceFilesRestore) {
    Change(0, 8192, 'x');
    AddBackup(false, {{0, kPiece}});
    for (uint32_t n = 1; n <= 2; ++n) ASSERT_TRUE(fs::remove(repo().PiecesPath(n)));
    Change(kMiB + kPiece, 100, 'y');
    AddBackup(false, {{0, 2 * kMiB}});
    Manifest m;
    ASSERT_TRUE(repo().ReadManifest(3, &m, &error_)) << error_;
    // The first MiB again, as the chain cannot vouch for it; of the hole,
    // only the piece that holds data now.
    const std::vector<std::tuple<uint64_t, uint64_t, bool>> expected = {{0, kMiB, false},
                                                                        {kMiB + kPiece, kPiece, false}};
    EXPECT_EQ(Stored(m), expected);
    for (uint32_t at = 1; at <= 3; ++at) {
        const RestoreOutcome o = RestoreImage(repoDir_, at, dir_ / "out", true, nullptr);
        ASSERT_EQ(o.status, Status::kOk) << o.error;
        EXPECT_TRUE(ReadAll(dir_ / "out") == states_[at - 1]) << "backup " << at;
    }
}

TEST_F(Chain, RefusesWhatItCannotRestoreAndWritesNothing) {
    Change(8192, 4096, 'x');
    AddBackup(false, {{8192, 4096}});
    Change(0, 512, 'q');
    AddBackup(false, {{0, 512}});
    const std::string out = dir_ / "restored";
    const struct {
        const char *what;
        std::function<void(const Repository &)> spoil;
        uint32_t at;
        const char *says;
    } kCases[] = {
        {"--at beyond the chain", [](const Repository &) {}, 4, "chain ends at backup 3"},
        {"a damaged manifest",
         [](const Repository &r) {
             std::string text = ReadAll(r.ManifestPath(2));
             text[40] ^= 1;
             WriteAll(r.ManifestPath(2), text);
         },
         0, "damaged"},
        {"a missing link",
         [](const Repository &r) { fs::remove(r.ManifestPath(2)); }, 3, "broken chain: backup 3 needs backup 2"},
        {"a changed data byte",
         [](const Repository &r) {
             std::string bytes = ReadAll(r.DataPath(1));
             bytes[5000] ^= 0x40;
             WriteAll(r.DataPath(1), bytes);
         },
         0, "does not match its checksum"},
        {"a data file cut short",
         [](const Repository &r) {
             const std::string bytes = ReadAll(r.DataPath(3));
             WriteAll(r.DataPath(3), bytes.substr(0, bytes.size() - 1));
         },
         3, "its data file holds"},
        {"a missing full copy", [](const Repository &r) { fs::remove(r.ManifestPath(1)); }, 2, "broken chain"},
    };
    for (const auto &c : kCases) {
        const fs::path saved = dir_ / "saved";
        fs::remove_all(saved);
        fs::copy(repoDir_, saved);
        c.spoil(repo());
        const RestoreOutcome o = RestoreImage(repoDir_, c.at, out, false, nullptr);
        EXPECT_EQ(o.status, Status::kBadInput) << c.what;
        EXPECT_NE(o.error.find(c.says), std::string::npos) << c.what << ": " << o.error;
        EXPECT_FALSE(fs::exists(out)) << c.what;
        // Nothing left beside it either.
        for (const auto &entry : fs::directory_iterator(dir_ / ""))
            EXPECT_EQ(entry.path().filename().string().find("restored"), std::string::npos) << c.what;
        fs::remove_all(repoDir_);
        fs::copy(saved, repoDir_);
    }
}

TEST_F(Chain, ReplacesAnImageOnlyWhenForced) {
    const std::string out = dir_ / "existing";
    WriteAll(out, "precious");
    RestoreOutcome o = RestoreImage(repoDir_, 0, out, false, nullptr);
    EXPECT_EQ(o.status, Status::kBadInput);
    EXPECT_NE(o.error.find("exists (--force replaces it)"), std::string::npos) << o.error;
    EXPECT_EQ(ReadAll(out), "precious");
    o = RestoreImage(repoDir_, 0, out, true, nullptr);
    ASSERT_EQ(o.status, Status::kOk) << o.error;
    EXPECT_TRUE(ReadAll(out) == states_.back());
}

// Sixty increments of writes that overlap each other and the full copy,
// zeros among them: the restore writes each block once, from the newest
// backup that holds it, and nothing that no backup holds as data (the image
// starts as zeros). The model replays the manifests oldest first.
TEST_F(Chain, SixtyIncrementsWriteEachBlockOnce) {
    std::mt19937_64 random(25);
    for (int b = 0; b < 60; ++b) {
        std::vector<ByteRange> ranges;
        uint64_t from = 512 * (random() % 64);
        for (int w = 0; w < 4 && from < kVolume; ++w) {
            const uint64_t length = std::min<uint64_t>(512 * (1 + random() % 512), kVolume - from);
            const char fill = random() % 4 == 0 ? '\0' : static_cast<char>('a' + b % 26);
            Change(from, length, fill);
            ranges.push_back({from, length});
            from += length + 512 * (random() % 2048);
        }
        AddBackup(false, ranges);
    }
    constexpr uint64_t kSector = 512;
    std::vector<int> holder(kVolume / kSector, 0); // 1: data, -1: zeros, 0: none
    uint64_t chainData = 0;
    for (uint32_t n = 1; n <= 61; ++n) {
        Manifest m;
        ASSERT_TRUE(repo().ReadManifest(n, &m, &error_)) << error_;
        chainData += m.dataBytes;
        for (const StoredExtent &e : m.extents) {
            ASSERT_EQ((e.offset | e.length) % kSector, 0u);
            for (uint64_t s = e.offset / kSector; s < (e.offset + e.length) / kSector; ++s) holder[s] = e.zeros ? -1 : 1;
        }
    }
    const std::string out = dir_ / "restored-chain";
    filerecord::Start();
    const RestoreOutcome o = RestoreImage(repoDir_, 0, out, false, nullptr);
    const std::vector<filerecord::Event> events = filerecord::Stop();
    ASSERT_EQ(o.status, Status::kOk) << o.error;
    EXPECT_TRUE(ReadAll(out) == states_.back());
    uint64_t target = 0;
    for (const filerecord::Event &e : events)
        if (e.kind == filerecord::Event::kCreate && e.path.find("restored-chain.tmp-") != std::string::npos) target = e.file;
    ASSERT_NE(target, 0u);
    std::vector<int> writes(holder.size(), 0);
    uint64_t written = 0;
    for (const filerecord::Event &e : events) {
        if (e.kind != filerecord::Event::kWrite || e.file != target) continue;
        ASSERT_EQ((e.offset | e.bytes.size()) % kSector, 0u);
        for (uint64_t s = e.offset / kSector; s < (e.offset + e.bytes.size()) / kSector; ++s) ++writes[s];
        written += e.bytes.size();
    }
    uint64_t image = 0;
    for (size_t s = 0; s < holder.size(); ++s) {
        ASSERT_EQ(writes[s], holder[s] == 1 ? 1 : 0) << "sector " << s;
        image += holder[s] == 1 ? kSector : 0;
    }
    EXPECT_EQ(written, image);
    EXPECT_EQ(o.bytesWritten, image);
    EXPECT_GT(chainData, 2 * image) << "a chain whose replay would write far more than the image";
    for (uint32_t at : {1u, 2u, 30u, 60u}) {
        const std::string earlier = dir_ / ("restored-" + std::to_string(at));
        ASSERT_EQ(RestoreImage(repoDir_, at, earlier, false, nullptr).status, Status::kOk);
        EXPECT_TRUE(ReadAll(earlier) == states_[at - 1]) << "backup " << at;
    }
}

// A piece's digest covers all of it: one that holds any block of the image
// is read and checked whole, one a newer backup hides entirely is not read
// at all. The backup that holds the damage refuses to restore either way.
TEST_F(Chain, ReadsWholeThePiecesItTakesAnyBlockFrom) {
    Change(4096, 4096, 'a');
    AddBackup(false, {{4096, 4096}});
    Change(4096, 4096, 'b');
    AddBackup(false, {{4096, 4096}});
    const struct {
        const char *what;
        uint32_t backup;
        size_t byte; // in its data file
        bool lastRestores;
    } kCases[] = {
        {"a block of the full copy a newer backup replaced", 1, 5000, false},
        {"a block of the full copy the image keeps", 1, 70000, false},
        {"an extent the newest backup hides entirely", 2, 100, true},
        {"the newest backup's own block", 3, 100, false},
    };
    for (const auto &c : kCases) {
        const std::string path = repo().DataPath(c.backup), kept = ReadAll(path);
        std::string spoiled = kept;
        spoiled[c.byte] ^= 0x10;
        WriteAll(path, spoiled);
        const RestoreOutcome last = RestoreImage(repoDir_, 3, dir_ / "last", true, nullptr);
        EXPECT_EQ(last.status, c.lastRestores ? Status::kOk : Status::kBadInput) << c.what << ": " << last.error;
        if (c.lastRestores) EXPECT_TRUE(ReadAll(dir_ / "last") == states_[2]) << c.what;
        else EXPECT_NE(last.error.find("backup " + std::to_string(c.backup) + " is damaged"), std::string::npos) << last.error;
        const RestoreOutcome own = RestoreImage(repoDir_, c.backup, dir_ / "own", true, nullptr);
        EXPECT_EQ(own.status, Status::kBadInput) << c.what;
        WriteAll(path, kept);
    }
}

// Only the pieces a restore writes are read where the piece file vouches
// for them (its digests hash to the extent's checksum); without one, or
// with one that does not, the extent is read and checked whole as before.
// Either way every byte restored is checked and the image is the backup's.
TEST_F(Chain, ReadsOnlyTheRestoredPiecesWhereThePieceFileVouches) {
    // Hides a piece of each of the full copy's extents ([0, 1 MiB) and
    // [2 MiB, the end), which follows it in the data file).
    Change(kPiece, kPiece, 'a');
    Change(2 * kMiB + kPiece, kPiece, 'b');
    AddBackup(false, {{kPiece, kPiece}, {2 * kMiB + kPiece, kPiece}});
    enum Spoil { kIntact, kRemoved, kCut, kDigest };
    const size_t kNone = SIZE_MAX;
    const struct {
        const char *what;
        Spoil pieces;    // of the full copy's piece file
        size_t byte;     // flipped in the full copy's data file
        bool restores;   // backup 2
        uint64_t extra;  // read beyond the bytes written
    } kCases[] = {
        {"a damaged piece a newer backup hides", kIntact, kPiece + 100, true, 0},
        {"the same in the second extent", kIntact, kMiB + kPiece + 100, true, 0},
        {"the same without the piece file", kRemoved, kPiece + 100, false, 0},
        {"the same with a piece file of another size", kCut, kPiece + 100, false, 0},
        {"a piece file that does not match the checksum", kDigest, kNone, true, kPiece},
        {"the same and a damaged hidden piece", kDigest, kPiece + 100, false, 0},
        {"a damaged piece the image takes", kIntact, 100, false, 0},
        {"a damaged short last piece", kIntact, 2 * kMiB + 100, false, 0},
    };
    for (const auto &c : kCases) {
        const std::string data = repo().DataPath(1), pieces = repo().PiecesPath(1);
        const std::string keptData = ReadAll(data), keptPieces = ReadAll(pieces);
        if (c.byte != kNone) {
            std::string spoiled = keptData;
            spoiled[c.byte] ^= 0x08;
            WriteAll(data, spoiled);
        }
        if (c.pieces == kRemoved) fs::remove(pieces);
        if (c.pieces == kCut) WriteAll(pieces, keptPieces.substr(0, keptPieces.size() - 32));
        if (c.pieces == kDigest) {
            std::string spoiled = keptPieces;
            spoiled[5] ^= 0x01; // the first piece's digest, which the image takes
            WriteAll(pieces, spoiled);
        }
        const RestoreOutcome o = RestoreImage(repoDir_, 2, dir_ / "last", true, nullptr);
        EXPECT_EQ(o.status, c.restores ? Status::kOk : Status::kBadInput) << c.what << ": " << o.error;
        if (c.restores) {
            EXPECT_TRUE(ReadAll(dir_ / "last") == states_[1]) << c.what;
            EXPECT_EQ(o.bytesRead, o.bytesWritten + c.extra) << c.what;
        } else {
            EXPECT_NE(o.error.find("backup 1 is damaged"), std::string::npos) << c.what << ": " << o.error;
        }
        if (c.byte != kNone) {
            EXPECT_EQ(RestoreImage(repoDir_, 1, dir_ / "own", true, nullptr).status, Status::kBadInput) << c.what;
        }
        WriteAll(data, keptData);
        WriteAll(pieces, keptPieces);
    }
}

// The plan itself, as `forget` takes it to merge a chain: the newest holder
// of each range, zeros included, its place in that backup's data file.
TEST(Plan, NewestHolderOfEachRangeWithItsDataOffset) {
    auto extent = [](uint64_t offset, uint64_t length, bool zeros) {
        StoredExtent e;
        e.offset = offset, e.length = length, e.zeros = zeros, e.sha256 = zeros ? "" : "x";
        return e;
    };
    std::vector<Manifest> chain(3);
    chain[0].extents = {extent(0, 100, false), extent(200, 100, false)};
    chain[1].extents = {extent(50, 100, true), extent(250, 10, false), extent(280, 40, false)};
    chain[2].extents = {extent(40, 20, false), extent(140, 80, false)};
    const std::vector<PlannedRange> plan = PlanRestore(chain);
    const struct {
        uint64_t offset, length;
        size_t link, extent;
        uint64_t dataOffset;
        bool zeros;
    } kExpected[] = {
        {0, 40, 0, 0, 0, false},     {40, 20, 2, 0, 0, false},  {60, 80, 1, 0, 0, true},
        {140, 80, 2, 1, 20, false},  {220, 30, 0, 1, 120, false}, {250, 10, 1, 1, 0, false},
        {260, 20, 0, 1, 160, false}, {280, 40, 1, 2, 10, false},
    };
    ASSERT_EQ(plan.size(), std::size(kExpected));
    for (size_t i = 0; i < plan.size(); ++i) {
        const auto &e = kExpected[i];
        const PlannedRange &p = plan[i];
        EXPECT_TRUE(p.offset == e.offset && p.length == e.length && p.link == e.link && p.extent == e.extent &&
                    p.zeros == e.zeros && (e.zeros || p.dataOffset == e.dataOffset))
            << "range " << i << ": " << p.offset << "+" << p.length << " from " << p.link << "/" << p.extent << " at "
            << p.dataOffset;
    }
}

// verify against an image: equal, a changed byte of the backup's data, a
// byte where the backup holds zeros (in a hole of the image and in its data),
// and sizes that differ, which are never a match.
TEST_F(Chain, VerifyFindsEachDifferenceWithoutRestoring) {
    Change(2 * 1024 * 1024 - 512, 1024, '\0');
    AddBackup(false, {{2 * 1024 * 1024 - 512, 1024}});
    const std::string imagePath = dir_ / "against";
    const struct {
        const char *what;
        uint64_t at; // a byte changed there, or UINT64_MAX
        int64_t grow; // bytes added (or cut) at the end
        uint64_t first;
    } kCases[] = {
        {"the same bytes", UINT64_MAX, 0, UINT64_MAX},
        {"a byte of the full copy's data", 777777, 0, 777777},
        {"a byte where the full copy left zeros out", 1536 * 1024, 0, 1536 * 1024},
        {"a byte the increment holds as zeros", 2 * 1024 * 1024, 0, 2 * 1024 * 1024},
        {"the volume's last byte", kVolume - 1, 0, kVolume - 1},
        {"zeros appended", UINT64_MAX, 4096, kVolume},
        {"the last sector cut", UINT64_MAX, -512, kVolume - 512},
        {"cut, and a difference before", 1000, -512, 1000},
    };
    for (const auto &c : kCases) {
        std::string bytes = states_.back();
        if (c.at != UINT64_MAX) bytes[c.at] ^= 0x01;
        bytes.resize(static_cast<size_t>(static_cast<int64_t>(bytes.size()) + c.grow), '\0');
        WriteAll(imagePath, bytes);
        const VerifyOutcome o = VerifyImage(repoDir_, 0, imagePath, nullptr);
        ASSERT_EQ(o.status, Status::kOk) << c.what << ": " << o.error;
        EXPECT_EQ(o.firstDifference, c.first) << c.what;
        EXPECT_EQ(o.at, 2u);
    }
    // A sparse image: its hole where the backup holds zeros is not read.
    {
        File sparse;
        ASSERT_TRUE(sparse.CreateAlways(imagePath, &error_)) << error_;
        ASSERT_TRUE(sparse.SetSize(kVolume, &error_)) << error_;
        for (uint64_t at : {uint64_t{0}, uint64_t{2 * 1024 * 1024}})
            ASSERT_TRUE(sparse.WriteAt(at, &states_.back()[at], 1024 * 1024, &error_)) << error_;
        ASSERT_TRUE(sparse.WriteAt(3 * 1024 * 1024, &states_.back()[3 * 1024 * 1024], 4096, &error_)) << error_;
        ASSERT_TRUE(sparse.Flush(&error_)) << error_;
    }
    const VerifyOutcome o = VerifyImage(repoDir_, 0, imagePath, nullptr);
    ASSERT_EQ(o.status, Status::kOk) << o.error;
    EXPECT_EQ(o.firstDifference, UINT64_MAX);
    Manifest full;
    ASSERT_TRUE(repo().ReadManifest(1, &full, &error_)) << error_;
    EXPECT_EQ(o.dataCompared, full.dataBytes - 512) << "each byte of data once; the increment's zeros are none";
#ifndef _WIN32
    EXPECT_LT(o.zerosChecked, 1024u * 1024) << "the hole is not read";
#endif
    // A damaged backup is the repository's fault, not a difference.
    std::string data = ReadAll(repo().DataPath(1));
    data[10] ^= 0x04;
    WriteAll(repo().DataPath(1), data);
    const VerifyOutcome damaged = VerifyImage(repoDir_, 0, imagePath, nullptr);
    EXPECT_EQ(damaged.status, Status::kBadInput);
    EXPECT_NE(damaged.error.find("backup 1 is damaged"), std::string::npos) << damaged.error;
}

// verify without a machine: every backup's manifest, data file and
// checksums, each fault named on the backup that holds it (and on those
// whose chain runs through a missing one), the others sound.
TEST_F(Chain, RepositoryCheckFindsEveryFault) {
    Change(8192, 4096, 'x');
    AddBackup(false, {{8192, 4096}});
    Change(0, 512, 'q');
    AddBackup(false, {{0, 512}});
    const struct {
        const char *what;
        std::function<void(const Repository &)> spoil;
        std::vector<uint32_t> damaged;
        const char *says;
    } kCases[] = {
        {"nothing", [](const Repository &) {}, {}, ""},
        {"a bit of a data file",
         [](const Repository &r) {
             std::string bytes = ReadAll(r.DataPath(1));
             bytes[2 * 1024 * 1024 + 5] ^= 0x08;
             WriteAll(r.DataPath(1), bytes);
         },
         {1}, "does not match its checksum"},
        {"a bit of a manifest",
         [](const Repository &r) {
             std::string text = ReadAll(r.ManifestPath(2));
             text[text.size() / 3] ^= 0x02;
             WriteAll(r.ManifestPath(2), text);
         },
         {2, 3}, "damaged"},
        {"a missing data file", [](const Repository &r) { fs::remove(r.DataPath(3)); }, {3}, "has no data file"},
        {"a missing manifest", [](const Repository &r) { fs::remove(r.ManifestPath(1)); }, {2, 3}, "broken chain"},
        {"a data file cut short",
         [](const Repository &r) {
             const std::string bytes = ReadAll(r.DataPath(2));
             WriteAll(r.DataPath(2), bytes.substr(0, bytes.size() - 1));
         },
         {2}, "its data file holds"},
    };
    for (const auto &c : kCases) {
        const fs::path saved = dir_ / "saved";
        fs::remove_all(saved);
        fs::copy(repoDir_, saved);
        c.spoil(repo());
        const RepositoryCheck check = CheckRepository(repoDir_, nullptr);
        ASSERT_EQ(check.status, Status::kOk) << c.what << ": " << check.error;
        EXPECT_EQ(check.Sound(), c.damaged.empty()) << c.what;
        std::vector<uint32_t> damaged;
        for (const RepositoryCheck::Backup &b : check.backups)
            if (!b.problem.empty()) {
                damaged.push_back(b.number);
                ASSERT_FALSE(c.damaged.empty()) << c.what << ": " << b.problem;
                if (b.number == c.damaged.front()) { // the first fault's own backup
                    EXPECT_NE(b.problem.find(c.says), std::string::npos) << c.what << ": " << b.problem;
                }
            }
        EXPECT_EQ(damaged, c.damaged) << c.what;
        fs::remove_all(repoDir_);
        fs::copy(saved, repoDir_);
    }
    EXPECT_EQ(CheckRepository(dir_ / "nowhere", nullptr).status, Status::kBadInput);
}

// Writes around the cache and through it, mixed on one file as a restore
// mixes them (whole aligned blocks, then the odd sizes, offsets and buffers
// at extents' edges, over each other both ways): every byte as written.
TEST(FileWrites, DirectAndCachedMixedKeepEveryByte) {
    Folder dir;
    const std::string path = dir / "image";
    constexpr size_t kBlock = File::kDirectAlign;
    AlignedBuffer buffer(16 * kBlock);
    ASSERT_NE(buffer.data(), nullptr);
    const struct {
        uint64_t offset;
        size_t length, from; // from: where in the buffer the bytes start
        uint8_t fill;
    } kWrites[] = {
        {0, 4 * kBlock, 0, 'a'},                  // whole blocks
        {kBlock + 100, 5000, 0, 'b'},             // an odd offset and length over them
        {2 * kBlock, kBlock, 0, 'c'},             // a whole block over part of that
        {6 * kBlock, 2 * kBlock, 1, 'd'},         // aligned on disk, not in memory
        {9 * kBlock, kBlock + 512, 0, 'e'},       // a last sector past the blocks
        {9 * kBlock, kBlock, 0, 'f'},             // a whole block over its start
        {12 * kBlock + 512, 3 * kBlock, 0, 'g'},  // one sector off
        {12 * kBlock, 4 * kBlock, 0, 'h'},        // whole blocks over all of it
        {3 * kBlock, 1000, 0, 'i'},               // from a block's start, not a sector's length
    };
    std::string model(17 * kBlock, '\0');
    File file;
    std::string error;
    ASSERT_TRUE(file.CreateAlways(path, &error)) << error;
    ASSERT_TRUE(file.SetSize(model.size(), &error)) << error;
    const bool direct = file.DirectWrites();
    SCOPED_TRACE(direct ? "direct writes" : "no direct writes here");
    for (const auto &w : kWrites) {
        std::memset(buffer.data() + w.from, w.fill, w.length);
        ASSERT_TRUE(file.WriteAt(w.offset, buffer.data() + w.from, w.length, &error)) << error;
        model.replace(w.offset, w.length, w.length, static_cast<char>(w.fill));
        std::string back(model.size(), '\0');
        ASSERT_TRUE(file.ReadAt(0, &back[0], back.size(), &error)) << error;
        ASSERT_TRUE(back == model) << "after the write of '" << w.fill << "'";
    }
    ASSERT_TRUE(file.Flush(&error)) << error;
    file.Close();
    EXPECT_TRUE(ReadAll(path) == model);
}

TEST(Compare, FirstDifferenceAndDigests) {
    Folder dir;
    WriteAll(dir / "a", std::string(5000, 'a'));
    std::string b(5000, 'a');
    b[4321] = 'b';
    WriteAll(dir / "b", b);
    WriteAll(dir / "c", "abc");
    Comparison c;
    std::string error;
    ASSERT_TRUE(CompareFiles(dir / "a", dir / "a", &c, nullptr, &error)) << error;
    EXPECT_EQ(c.firstDifference, UINT64_MAX);
    ASSERT_TRUE(CompareFiles(dir / "a", dir / "b", &c, nullptr, &error)) << error;
    EXPECT_EQ(c.firstDifference, 4321u);
    ASSERT_TRUE(CompareFiles(dir / "c", dir / "a", &c, nullptr, &error)) << error;
    EXPECT_EQ(c.shaA, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(c.firstDifference, 1u); // "abc" against "aaa...": the sizes differ too
    // The shorter is the longer's start: they differ where it ends (a verify
    // of a machine larger than its repository's volume).
    WriteAll(dir / "d", std::string(3000, 'a'));
    ASSERT_TRUE(CompareFiles(dir / "a", dir / "d", &c, nullptr, &error)) << error;
    EXPECT_EQ(c.firstDifference, 3000u);
}

} // namespace
} // namespace kvtool

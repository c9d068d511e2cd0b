// The backup repository: a folder of numbered backups, each a data file (the
// copied extents' bytes, one after the other) and a manifest that says where
// they belong and what they hash to. docs/backup-repository.md describes the
// format.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvtool {

class File;

// The pieces an extent's checksum is made of: its bytes cut every 64 KiB from
// the extent's start (the last piece may be shorter).
constexpr size_t kHashPieceBytes = 64u << 10;
// A copy starts a new extent of data after this many bytes: the digests that
// vouch for one piece (its extent's, backup-N.pieces) stay a small read.
constexpr uint64_t kMaxExtentBytes = uint64_t{16384} * kHashPieceBytes;
constexpr uint64_t PiecesOf(uint64_t bytes) { return (bytes + kHashPieceBytes - 1) / kHashPieceBytes; }
// The SHA-256 of `bytes` zeros (a piece of zeros is never hashed).
void ZeroPieceDigest(size_t bytes, uint8_t digest[32]);

struct StoredExtent {
    uint64_t offset = 0; // in the volume
    uint64_t length = 0;
    std::string sha256;  // of the extent's bytes, lowercase hex; empty for zeros
    bool zeros = false;  // bytes that are all zero: in the manifest only, not in the data file
};

struct Manifest {
    uint32_t number = 0; // 1, 2, ...
    uint32_t parent = 0; // 0 for a full copy
    bool full = false;
    std::string reason;  // why a full copy was made
    std::string volume;  // the volume's identity
    uint64_t volumeBytes = 0;
    uint64_t tag = 0;
    uint32_t epoch = 0;
    uint32_t granularity = 0; // 512-byte units per bitmap bit
    uint64_t dataBytes = 0;   // the data file's size: the lengths of the extents that are not zeros
    std::vector<StoredExtent> extents; // in volume order, not overlapping
};

// The manifest as text, its checksum on the last line.
std::string FormatManifest(const Manifest &manifest);
// False with the first thing wrong: a checksum that does not match, a line
// out of place, extents out of order or past the volume's end, lengths that do
// not add up to dataBytes.
bool ParseManifest(const std::string &text, Manifest *manifest, std::string *error);

// Who the repository belongs to: the volume's size and sector size, and the
// tag its backups track the volume with (made when the repository is).
struct RepositoryIdentity {
    uint64_t volumeBytes = 0;
    uint32_t sectorBytes = 0;
    uint64_t tag = 0;
    // What manifests name as their volume.
    std::string Label() const;
};

class Repository {
public:
    explicit Repository(std::string dir) : dir_(std::move(dir)) {}

    const std::string &Dir() const { return dir_; }
    std::string ManifestPath(uint32_t number) const;
    std::string DataPath(uint32_t number) const;
    // The SHA-256 of each piece of the data file's extents, 32 bytes a
    // piece, in data order; written with the data file, before the manifest.
    // Each extent's run of them hashes to its checksum, so they are checked
    // without reading the data. Optional: backups without one still restore.
    std::string PiecesPath(uint32_t number) const;
    std::string JournalPath() const;

    // Whether the folder is a repository (it has its identity file).
    bool Exists() const;
    // Makes the folder and its identity file.
    bool Create(const RepositoryIdentity &identity, std::string *error);
    bool ReadIdentity(RepositoryIdentity *identity, std::string *error) const;

    // The highest backup number with a manifest (0: none yet).
    uint32_t Last() const;
    // The same, from a listing of the repository's folder already made.
    static uint32_t LastIn(const std::vector<std::string> &names);
    bool ReadManifest(uint32_t number, Manifest *manifest, std::string *error) const;
    // The backups that rebuild the image as at `at`: a full copy first, then
    // each increment up to `at`, every manifest sound and each the child of
    // the one before it. False (with the reason) for a broken chain.
    bool Chain(uint32_t at, std::vector<Manifest> *chain, std::string *error) const;
    // Each data file of the chain there with the size its manifest gives:
    // false with the first that is missing or of another size.
    bool DataSound(const std::vector<Manifest> &chain, std::string *error) const;
    // The SHA-256 of backup N's manifest file as it is stored.
    bool ManifestDigest(uint32_t number, std::string *hex, std::string *error) const;

    // The backup the journal's changes were last acknowledged to, written
    // durably before each acknowledgement: a backup whose repository's
    // newest backup is another (removed, replaced, or one whose run ended
    // before this was written) cannot build on the journal.
    struct Acknowledged {
        uint32_t number = 0;
        std::string manifestSha256;
    };
    bool WriteAcknowledged(const Acknowledged &ack, std::string *error) const;
    // False when there is none or it cannot be read.
    bool ReadAcknowledged(Acknowledged *ack) const;

    // Writes the manifest durably (temporary file, flush, rename, folder
    // flush): once it returns, the backup exists. Fails where the number's
    // manifest exists already.
    bool WriteManifest(const Manifest &manifest, std::string *error) const;
    // Writes a small file durably in the same way, replacing what is at
    // `path` unless told not to.
    static bool WriteDurably(const std::string &path, const std::string &text, std::string *error,
                             bool replace = true);
    // The file a backup holds (FileLock) from before it picks its number
    // until it ends: one backup at a time.
    std::string LockPath() const;
    // Whether a folder's entries are only what a repository being made, or
    // a run that ended abruptly, leaves: the lock, temporary files.
    static bool OnlyLeftovers(const std::vector<std::string> &names);

private:
    std::string dir_;
};

// What a chain restores, piece by piece, told from its manifests and piece
// files alone: for the increment on it, which pieces it need not store again.
// Memory: per backup of the chain, the digests of the one extent the walk is
// in, if any (512 KiB at most).
class HeldPieces {
public:
    // `chain` as Repository::Chain gives it, full copy first.
    HeldPieces(const Repository &repo, std::vector<Manifest> chain);
    ~HeldPieces();
    // The SHA-256 of the bytes [offset, offset + length) as a restore of the
    // chain writes them. False where its files cannot tell: the newest
    // backup that holds any of those bytes does not hold them as one piece
    // (an extent cuts them, or its pieces start elsewhere), or its piece
    // digests are missing or do not match its extent's checksum. Bytes no
    // backup holds are zeros. Offsets never go back from one call to the
    // next (false if they do).
    bool Digest(uint64_t offset, uint64_t length, uint8_t digest[32]);

private:
    struct Cursor;
    std::vector<std::unique_ptr<Cursor>> newestFirst_;
    uint64_t last_ = 0;
    uint8_t zeros_[32]; // of a whole piece
};

} // namespace kvtool

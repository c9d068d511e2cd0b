/*
 * Writes backup manifests as checksummed text, parses them back strictly, and reads and writes the
 * other small files of a repository folder. Each increment's manifest names its parent, so Chain
 * follows parents down to a full copy and returns the list oldest first. DataSound checks such a
 * list against the data files, and HeldPieces answers from it which digest a piece of the volume
 * has as of the newest backup, without reading the data files. HeldPieces keeps one forward-moving
 * position per backup, so its offsets must not decrease from one call to the next.
 */
#include "backup/repository.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>
#include <algorithm>

#include "hostio/file_io.h"
#include "hostio/safe_output.h"
#include "backup/sha256.h"

namespace kvtool {

namespace {

// Version 2 adds extents of zeros ("z OFFSET LENGTH"); a manifest without
// one is written as version 1, which every reader takes.
constexpr char kManifestMagic[] = "kestrovan backup manifest 1";
constexpr char kManifestMagic2[] = "kestrovan backup manifest 2";
constexpr char kIdentityMagic[] = "kestrovan backup repository 1";
constexpr char kIdentityFile[] = "repository";
// The trailing space is part of the key: the digest starts right after it. The checksum covers all
// the text before this key.
constexpr char kChecksumKey[] = "manifest-sha256 ";
constexpr uint64_t kManifestLimit = 1ull << 30; // far beyond any bitmap's extents

// Pads to six digits, and larger numbers simply grow: 7 gives "backup-000007.manifest", 1234567
// keeps its seven digits. The longest name built here has 26 characters, well within the buffer.
std::string Name(const char *prefix, uint32_t number, const char *suffix) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%06u%s", prefix, static_cast<unsigned>(number), suffix);
    return text;
}

// Shared by manifests, the identity and the acknowledged record. The size is compared with the
// limit before any memory is taken for it.
bool ReadSmallFile(const std::string &path, std::string *text, std::string *error) {
    File file;
    uint64_t size = 0;
    if (!file.OpenRead(path, error) || !file.Size(&size, error)) return false;
    if (size > kManifestLimit) return *error = path + " is too large for a manifest", false;
    text->assign(static_cast<size_t>(size), '\0');
    // An empty file is a success with an empty text; taking the address of its first character for
    // a read is avoided.
    return size == 0 || file.ReadAt(0, &(*text)[0], text->size(), error);
}

// Lowercase digits only, and exactly as many as asked: an uppercase digest is refused.
bool IsHex(std::string_view text, size_t digits) {
    if (text.size() != digits) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Takes decimal, or "0x" with lowercase hex digits. UINT64_MAX has 20 decimal digits, hence the
// length limit. On failure *value stays untouched.
bool Number(std::string_view text, uint64_t *value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    // "0x" alone is not longer than two characters, so it goes to the decimal branch and fails
    // there on the 'x'.
    if (text.size() > 2 && text[0] == '0' && text[1] == 'x') {
        // Two characters of prefix and at most 16 digits: 64 bits, so the shifts below cannot lose
        // a digit.
        if (text.size() > 18) return false;
        for (size_t i = 2; i < text.size(); ++i) {
            const char c = text[i];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v << 4 | static_cast<uint64_t>(d);
        }
    } else {
        for (char c : text) {
            if (c < '0' || c > '9') return false;
            const uint64_t d = static_cast<uint64_t>(c - '0');
            // Overflow by compares with constants: a division per digit was
            // most of the time a long chain's check took.
            if (v > UINT64_MAX / 10 || (v == UINT64_MAX / 10 && d > UINT64_MAX % 10)) return false;
            // Cannot wrap after the test above: with v at 1844674407370955161 a last digit of 5
            // still gives UINT64_MAX, and a 6 has been refused.
            v = v * 10 + d;
        }
    }
    *value = v;
    return true;
}

// The lines of a text as getline gives them: a last line without its '\n'
// still counts, and nothing follows a final '\n'.
class Lines {
public:
    // Keeps a view, not a copy, so the text must outlive this object and every line taken from it.
    explicit Lines(std::string_view text) : text_(text) {}
    // An empty line in the middle is returned as an empty view: "a\n\nb" gives "a", "" and "b". At
    // the end *line keeps its last value.
    bool Next(std::string_view *line) {
        if (at_ >= text_.size()) return false;
        const size_t end = text_.find('\n', at_);
        const size_t stop = end == std::string_view::npos ? text_.size() : end;
        *line = text_.substr(at_, stop - at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
        return true;
    }

private:
    std::string_view text_;
    size_t at_ = 0;
};

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Always 16 digits after the prefix, 18 characters in all, which is the longest hex form Number
// takes.
std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, value);
    return text;
}

} // namespace

// The order of the lines is fixed: ParseManifest reads them one after another by name and takes no
// other order, so a change here needs the same change there.
std::string FormatManifest(const Manifest &m) {
    std::ostringstream out;
    // One extent of zeros is enough to make the whole manifest version 2.
    const bool zeros = std::any_of(m.extents.begin(), m.extents.end(), [](const StoredExtent &e) { return e.zeros; });
    out << (zeros ? kManifestMagic2 : kManifestMagic) << "\n"
        << "backup " << m.number << "\n"
        << "parent " << m.parent << "\n"
        << "kind " << (m.full ? "full" : "increment") << "\n";
    // Left out for an increment; the parser expects this line exactly when the kind is full.
    if (m.full) out << "reason " << m.reason << "\n";
    out << "volume " << m.volume << "\n"
        << "volume-bytes " << m.volumeBytes << "\n"
        << "tag " << Hex(m.tag) << "\n"
        << "epoch " << m.epoch << "\n"
        << "granularity " << m.granularity << "\n"
        << "data-bytes " << m.dataBytes << "\n"
        << "extents " << m.extents.size() << "\n";
    // An extent of zeros carries no checksum, because it has no bytes in the data file and does
    // not count in data-bytes.
    for (const StoredExtent &e : m.extents) {
        if (e.zeros) out << "z " << e.offset << " " << e.length << "\n";
        else out << "e " << e.offset << " " << e.length << " " << e.sha256 << "\n";
    }
    // The digest is taken over everything up to and including the last line's '\n', the same bytes
    // the parser hashes as its body.
    std::string text = out.str();
    return text + kChecksumKey + Sha256Hex(text.data(), text.size()) + "\n";
}

// Checks the checksum before it looks at any field, then demands every line in its place. The
// result is built in a local manifest and moved out at the end, so a failure leaves *manifest as
// it was.
bool ParseManifest(const std::string &text, Manifest *manifest, std::string *error) {
    // The last occurrence, since a free text such as the volume's name could hold the same words.
    // It must also start a line.
    const size_t key = text.rfind(kChecksumKey);
    if (key == std::string::npos || (key > 0 && text[key - 1] != '\n'))
        return *error = "it has no checksum line (cut short?)", false;
    // Parsed in place: the check of the chain runs before every backup, and
    // a stream and a string per line cost more than the module's sequence.
    const std::string_view body(text.data(), key);
    std::string_view sum = std::string_view(text).substr(key + std::strlen(kChecksumKey));
    // One final '\n' is optional. Anything more after the digest makes it longer than 64
    // characters and is refused.
    if (!sum.empty() && sum.back() == '\n') sum.remove_suffix(1);
    if (!IsHex(sum, 64)) return *error = "its checksum line is damaged", false;
    if (Sha256Hex(body.data(), body.size()) != sum) return *error = "it does not match its checksum", false;

    Manifest m;
    Lines in(body);
    std::string_view line;
    if (!in.Next(&line) || (line != kManifestMagic && line != kManifestMagic2))
        return *error = "it is not a backup manifest", false;
    const bool version2 = line == kManifestMagic2;
    // Takes the next line, which must be the name, a space and the value. The length test comes
    // before line[n] is looked at. An empty value passes when the space is there; *value is a view
    // into the caller's text.
    auto field = [&](const char *name, std::string_view *value) {
        const size_t n = std::strlen(name);
        if (!in.Next(&line) || !StartsWith(line, std::string_view(name, n)) || line.size() <= n || line[n] != ' ') {
            *error = std::string("the line '") + name + "' is missing";
            return false;
        }
        *value = line.substr(n + 1);
        return true;
    };
    // Copies the value, because the manifest outlives the text that the view points into.
    auto text_field = [&](const char *name, std::string *value) {
        std::string_view v;
        if (!field(name, &v)) return false;
        value->assign(v.data(), v.size());
        return true;
    };
    // The limit is what makes the later casts to uint32_t lossless: a number of 4294967296 is
    // refused, not cut to 0.
    auto number = [&](const char *name, uint64_t limit, uint64_t *value) {
        std::string_view t;
        if (!field(name, &t)) return false;
        if (!Number(t, value) || *value > limit) return *error = std::string("the ") + name + " is damaged", false;
        return true;
    };
    uint64_t v = 0;
    std::string kind;
    if (!number("backup", UINT32_MAX, &v)) return false;
    m.number = static_cast<uint32_t>(v);
    if (!number("parent", UINT32_MAX, &v)) return false;
    m.parent = static_cast<uint32_t>(v);
    if (!text_field("kind", &kind)) return false;
    if (kind != "full" && kind != "increment") return *error = "the kind is damaged", false;
    m.full = kind == "full";
    if (m.full && !text_field("reason", &m.reason)) return false;
    if (!text_field("volume", &m.volume)) return false;
    if (!number("volume-bytes", UINT64_MAX, &m.volumeBytes)) return false;
    if (!number("tag", UINT64_MAX, &m.tag)) return false;
    if (!number("epoch", UINT32_MAX, &v)) return false;
    m.epoch = static_cast<uint32_t>(v);
    if (!number("granularity", UINT32_MAX, &v)) return false;
    m.granularity = static_cast<uint32_t>(v);
    if (!number("data-bytes", UINT64_MAX, &m.dataBytes)) return false;
    uint64_t count = 0;
    if (!number("extents", UINT32_MAX, &count)) return false;
    // A full copy has parent 0, an increment a parent from 1 to its own number less one. Chain
    // relies on this: parents strictly decrease, so its walk cannot loop. Backup 5 with parent 5
    // or 6 is refused here.
    if (m.number == 0 || (m.full ? m.parent != 0 : m.parent == 0 || m.parent >= m.number))
        return *error = "its backup and parent numbers do not fit together", false;

    // An extent's line is at least "e 0 1 " and 64 digits: a damaged count
    // reserves no more than the text could hold.
    m.extents.reserve(static_cast<size_t>(std::min<uint64_t>(count, body.size() / 71 + 1)));
    // end is where the previous extent stopped, total the bytes of the extents that hold data. The
    // extents are disjoint and inside the volume, so total cannot wrap.
    uint64_t end = 0, total = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (!in.Next(&line)) return *error = "it holds fewer extents than it says", false;
        // "e OFFSET LENGTH SHA256", or in version 2 "z OFFSET LENGTH"
        StoredExtent e;
        // In version 1 a "z " line is not recognised, so it fails the "e " test below and counts
        // as damaged.
        e.zeros = version2 && StartsWith(line, "z ");
        // The search starts behind the letter and its space; a is the space after the offset, b
        // the one after the length. "z 4096 8192" gives a = 6 and no b; "e 0 4096 ..." gives a = 3
        // and b = 8.
        const size_t a = line.find(' ', 2), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
        const bool sound =
            e.zeros ? a != std::string_view::npos && b == std::string_view::npos &&
                          Number(line.substr(2, a - 2), &e.offset) && Number(line.substr(a + 1), &e.length)
                    : StartsWith(line, "e ") && b != std::string_view::npos && Number(line.substr(2, a - 2), &e.offset) &&
                          Number(line.substr(a + 1, b - a - 1), &e.length) && IsHex(line.substr(b + 1), 64);
        if (!sound) return *error = "extent " + std::to_string(i + 1) + " is damaged", false;
        // The offset is tested before the subtraction, which therefore cannot wrap. In a volume of
        // 1000 bytes an extent at 900 may hold 100 bytes, not 200. Extents may touch, since an
        // offset equal to end passes.
        if (e.length == 0 || e.offset < end || e.offset > m.volumeBytes || e.length > m.volumeBytes - e.offset)
            return *error = "extent " + std::to_string(i + 1) + " overlaps another or lies past the volume's end",
                   false;
        if (!e.zeros) e.sha256.assign(line.data() + b + 1, 64), total += e.length;
        end = e.offset + e.length;
        m.extents.push_back(std::move(e));
    }
    // The count must be exact in both directions: lines left over are as wrong as lines missing.
    if (in.Next(&line)) return *error = "it holds more than its extents", false;
    // Ties the extents to the size that DataSound later expects of the data file.
    if (total != m.dataBytes) return *error = "its extents do not add up to its data bytes", false;
    *manifest = std::move(m);
    return true;
}

std::string Repository::ManifestPath(uint32_t n) const { return files::Join(dir_, Name("backup-", n, ".manifest")); }
std::string Repository::DataPath(uint32_t n) const { return files::Join(dir_, Name("backup-", n, ".data")); }
std::string Repository::PiecesPath(uint32_t n) const { return files::Join(dir_, Name("backup-", n, ".pieces")); }
std::string Repository::JournalPath() const { return files::Join(dir_, "journal"); }

std::string Repository::LockPath() const { return files::Join(dir_, "lock"); }

// True when a folder holds nothing but the lock and temporary files, and also for an empty list.
bool Repository::OnlyLeftovers(const std::vector<std::string> &names) {
    for (const std::string &name : names)
        if (name != "lock" && name.find(".tmp-") == std::string::npos) return false;
    return true;
}

// The identity file decides, not the folder: Create writes it last, so a folder whose creation
// stopped earlier does not count as a repository.
bool Repository::Exists() const { return files::Exists(files::Join(dir_, kIdentityFile)); }

std::string RepositoryIdentity::Label() const {
    return std::to_string(volumeBytes) + " bytes, sectors of " + std::to_string(sectorBytes) + ", tag " + Hex(tag);
}

bool Repository::Create(const RepositoryIdentity &id, std::string *error) {
    // The folder's own entry reaches the storage too: else a power cut can
    // take a repository whose backups were reported.
    if (!files::MakeFolder(dir_, error) || !files::FlushFolder(files::Parent(dir_), error)) return false;
    // ReadIdentity takes these lines in exactly this order.
    const std::string text = std::string(kIdentityMagic) + "\nvolume-bytes " + std::to_string(id.volumeBytes) +
                             "\nsector-bytes " + std::to_string(id.sectorBytes) + "\ntag " + Hex(id.tag) + "\n";
    return WriteDurably(files::Join(dir_, kIdentityFile), text, error);
}

// The volume's size and tag are parsed straight into *id, so after a failure it may be partly
// filled and must not be used.
bool Repository::ReadIdentity(RepositoryIdentity *id, std::string *error) const {
    const std::string path = files::Join(dir_, kIdentityFile);
    std::string text;
    if (!ReadSmallFile(path, &text, error)) return false;
    std::istringstream in(text);
    std::string magic, bytes, sector, tag;
    uint64_t sectorBytes = 0;
    // The key includes its trailing space, so what follows it is the bare number.
    auto value = [](const std::string &line, const char *key, uint64_t *v) {
        const size_t n = std::strlen(key);
        return line.compare(0, n, key) == 0 && Number(line.substr(n), v);
    };
    if (!std::getline(in, magic) || magic != kIdentityMagic || !std::getline(in, bytes) ||
        !value(bytes, "volume-bytes ", &id->volumeBytes) || !std::getline(in, sector) ||
        !value(sector, "sector-bytes ", &sectorBytes) || sectorBytes > UINT32_MAX || !std::getline(in, tag) ||
        !value(tag, "tag ", &id->tag))
        return *error = path + " is damaged", false;
    // The value was compared with UINT32_MAX above, so nothing is cut off.
    id->sectorBytes = static_cast<uint32_t>(sectorBytes);
    return true;
}

uint32_t Repository::Last() const { return LastIn(files::List(dir_)); }

// The highest backup number among the names, or 0 when there is no manifest. It goes by names
// alone and opens no file.
uint32_t Repository::LastIn(const std::vector<std::string> &names) {
    // Six digits at least: numbers past 999999 take more, and must count.
    static const std::string kHead = "backup-", kTail = ".manifest";
    uint32_t last = 0;
    for (const std::string &name : names) {
        // The length comes first: it keeps the head and tail from overlapping, and makes the
        // comparison from the end and the substr below valid.
        if (name.size() < kHead.size() + 6 + kTail.size() || name.compare(0, kHead.size(), kHead) != 0 ||
            name.compare(name.size() - kTail.size(), kTail.size(), kTail) != 0)
            continue;
        const std::string digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
        uint64_t n = 0;
        // Ten digits are enough for UINT32_MAX and cannot overflow the 64-bit n.
        // "backup-000012.manifest" gives 12, and a name with anything but digits in the middle is
        // skipped.
        bool ok = digits.size() <= 10;
        for (char c : digits) ok = ok && c >= '0' && c <= '9', n = n * 10 + static_cast<uint64_t>(c - '0');
        if (ok && n <= UINT32_MAX && n > last) last = static_cast<uint32_t>(n);
    }
    return last;
}

bool Repository::ReadManifest(uint32_t number, Manifest *manifest, std::string *error) const {
    const std::string path = ManifestPath(number);
    std::string text, why;
    if (!ReadSmallFile(path, &text, error)) {
        // Asked after the read failed, to replace a general open error by one that names the
        // missing backup. Other failures keep their own message.
        if (!files::Exists(path)) *error = "backup " + std::to_string(number) + " is missing (no " + path + ")";
        return false;
    }
    if (!ParseManifest(text, manifest, &why)) return *error = "the manifest " + path + " is damaged: " + why, false;
    // Catches a sound manifest that lies under another backup's name; its checksum alone would not
    // show that.
    if (manifest->number != number)
        return *error = "the manifest " + path + " is damaged: it names backup " + std::to_string(manifest->number),
               false;
    return true;
}

// Compares existence and size, without reading the data or checking its hashes. Even a backup with
// no data bytes needs its data file.
bool Repository::DataSound(const std::vector<Manifest> &chain, std::string *error) const {
    for (const Manifest &m : chain) {
        const std::string path = DataPath(m.number);
        if (!files::Exists(path))
            return *error = "broken chain: backup " + std::to_string(m.number) + " has no data file " + path, false;
        File data;
        uint64_t size = 0;
        if (!data.OpenRead(path, error) || !data.Size(&size, error)) return false;
        if (size != m.dataBytes)
            return *error = "backup " + std::to_string(m.number) + " is damaged: its data file holds " +
                            std::to_string(size) + " bytes, its manifest " + std::to_string(m.dataBytes),
                   false;
    }
    return true;
}

// Hashes the whole file, checksum line included, so the result differs from the digest written
// inside the manifest. The text is not parsed.
bool Repository::ManifestDigest(uint32_t number, std::string *hex, std::string *error) const {
    std::string text;
    if (!ReadSmallFile(ManifestPath(number), &text, error)) return false;
    *hex = Sha256Hex(text.data(), text.size());
    return true;
}

bool Repository::WriteAcknowledged(const Acknowledged &ack, std::string *error) const {
    return WriteDurably(files::Join(dir_, "acknowledged"),
                        "backup " + std::to_string(ack.number) + "\nmanifest-sha256 " + ack.manifestSha256 + "\n",
                        error);
}

// False for a missing file as well as a damaged one; the reason is dropped. *ack is filled once
// both lines have passed.
bool Repository::ReadAcknowledged(Acknowledged *ack) const {
    std::string text, error;
    if (!ReadSmallFile(files::Join(dir_, "acknowledged"), &text, &error)) return false;
    std::istringstream in(text);
    std::string backup, sum;
    uint64_t number = 0;
    // 7 and 16 are the lengths of the two keys, so the second line has 80 characters with its
    // digest.
    if (!std::getline(in, backup) || backup.compare(0, 7, "backup ") != 0 || !Number(backup.substr(7), &number) ||
        number == 0 || number > UINT32_MAX || !std::getline(in, sum) || sum.compare(0, 16, "manifest-sha256 ") != 0 ||
        sum.size() != 16 + 64)
        return false;
    ack->number = static_cast<uint32_t>(number);
    ack->manifestSha256 = sum.substr(16);
    return true;
}

// Follows parents from `at` to the nearest full copy, reading one manifest a step. *chain is
// emptied first and filled at the very end, so after a failure it is empty.
bool Repository::Chain(uint32_t at, std::vector<Manifest> *chain, std::string *error) const {
    chain->clear();
    std::vector<Manifest> reversed;
    uint32_t number = at;
    while (true) {
        Manifest m;
        if (!ReadManifest(number, &m, error)) {
            // Names the backup that needs the unreadable one, as in "backup 5 needs backup 3, and
            // ...". When the first manifest fails there is no such backup, and the plain error
            // stands.
            if (!reversed.empty())
                *error = "broken chain: backup " + std::to_string(reversed.back().number) + " needs backup " +
                         std::to_string(number) + ", and " + *error;
            return false;
        }
        // Each backup is compared with the child that led to it, which makes the whole chain agree
        // on volume and size.
        if (!reversed.empty() && (m.volume != reversed.back().volume || m.volumeBytes != reversed.back().volumeBytes))
            return *error = "broken chain: backup " + std::to_string(number) + " is of another volume than backup " +
                            std::to_string(reversed.back().number),
                   false;
        // Taken out before m is moved into the list.
        const bool full = m.full;
        const uint32_t parent = m.parent;
        reversed.push_back(std::move(m));
        if (full) break;
        number = parent;
    }
    // Collected newest first, handed out oldest first: the full copy is the front and `at` the
    // back.
    chain->assign(reversed.rbegin(), reversed.rend());
    return true;
}

bool Repository::WriteManifest(const Manifest &manifest, std::string *error) const {
    // Created, never renamed over one: a backup that took a number another
    // already holds fails instead of replacing it.
    return WriteDurably(ManifestPath(manifest.number), FormatManifest(manifest), error, false);
}

// The result is that of Commit. WriteManifest passes false for replace, so that an existing file
// is not taken over.
bool Repository::WriteDurably(const std::string &path, const std::string &text, std::string *error, bool replace) {
    SafeOutput file;
    if (!file.Open(path, error)) return false;
    file.Stream().write(text.data(), static_cast<std::streamsize>(text.size()));
    return file.Commit(error, replace);
}

// Hashes `bytes` zeros from one shared buffer, in as many updates as needed, the last cut to what
// is left. With 0 bytes it is the hash of empty input.
void ZeroPieceDigest(size_t bytes, uint8_t digest[32]) {
    static const std::vector<uint8_t> kZeros(kHashPieceBytes, 0);
    Sha256 hash;
    for (size_t done = 0; done < bytes; done += kZeros.size())
        hash.Update(kZeros.data(), std::min(kZeros.size(), bytes - done));
    hash.Final(digest);
}

// One backup of the chain, walked in volume order: its extent at or after
// the offsets asked so far, and the piece digests of the one last loaded.
struct HeldPieces::Cursor {
    Repository repo;
    Manifest m;
    size_t extent = 0;
    uint64_t firstPiece = 0; // the current extent's first digest in the piece file
    // The piece file is tried once, at the first Load; an unusable one is not tried again.
    enum { kUnopened, kUsable, kUnusable } file = kUnopened;
    File pieces;
    size_t loaded = SIZE_MAX; // the extent whose digests are below
    bool vouched = false;     // they hash to its checksum
    std::vector<uint8_t> digests;

    Cursor(const Repository &r, Manifest manifest) : repo(r), m(std::move(manifest)) {}

    // Past the extents that end at or before `offset`; the digests of one
    // passed are let go.
    void Advance(uint64_t offset) {
        // Extents of zeros have no digests in the piece file, so they do not move firstPiece.
        // After passing extents of 3 pieces, of zeros and of 2 pieces it is 5, and the next
        // digests start at byte 160.
        for (; extent < m.extents.size() && m.extents[extent].offset + m.extents[extent].length <= offset; ++extent)
            if (!m.extents[extent].zeros) firstPiece += PiecesOf(m.extents[extent].length);
        // Swapping with an empty vector gives the memory back, which clear() need not do. With a
        // long chain, the digests held then stay limited to current extents.
        if (loaded != SIZE_MAX && loaded < extent) std::vector<uint8_t>().swap(digests), loaded = SIZE_MAX;
    }

    // The current extent's digests, read and checked against its checksum
    // once. A piece file of another size than the manifest's pieces is
    // not this backup's.
    bool Load() {
        // The outcome is kept either way: an extent that failed once is answered with false
        // without another read.
        if (loaded == extent) return vouched;
        loaded = extent, vouched = false;
        if (file == kUnopened) {
            uint64_t count = 0, size = 0;
            // Each digest takes 32 bytes, so this count fixes the only size the piece file may
            // have.
            for (const StoredExtent &e : m.extents)
                if (!e.zeros) count += PiecesOf(e.length);
            std::string error;
            file = files::Exists(repo.PiecesPath(m.number)) && pieces.OpenRead(repo.PiecesPath(m.number), &error) &&
                           pieces.Size(&size, &error) && size == count * 32
                       ? kUsable
                       : kUnusable;
        }
        const StoredExtent &e = m.extents[extent];
        const uint64_t count = PiecesOf(e.length);
        // The length limit also bounds the memory taken for the digests just below.
        if (file != kUsable || e.length > kMaxExtentBytes) return false;
        digests.resize(static_cast<size_t>(count * 32));
        std::string error;
        if (!pieces.ReadAt(firstPiece * 32, digests.data(), digests.size(), &error)) return false;
        // An extent's checksum is the hash of its pieces' digests in order, so the digests can be
        // verified without the data itself.
        vouched = Sha256Hex(digests.data(), digests.size()) == e.sha256;
        return vouched;
    }
};

HeldPieces::HeldPieces(const Repository &repo, std::vector<Manifest> chain) {
    // Takes the chain as Chain returns it, oldest first, and reverses it so that Digest meets the
    // newest backup first.
    for (auto m = chain.rbegin(); m != chain.rend(); ++m) newestFirst_.emplace_back(new Cursor(repo, std::move(*m)));
    ZeroPieceDigest(kHashPieceBytes, zeros_);
}

// Defaulted here, where Cursor is a complete type, as destroying the cursors requires.
HeldPieces::~HeldPieces() = default;

// Gives the digest of one piece as of the chain's newest backup. False means the chain cannot
// tell, not that the piece is zeros or has changed; digest is then left untouched.
bool HeldPieces::Digest(uint64_t offset, uint64_t length, uint8_t digest[32]) {
    // The cursors cannot go back, so a smaller offset is refused; the same one may be asked again.
    if (offset < last_ || length == 0 || length > kHashPieceBytes) return false;
    last_ = offset;
    const uint64_t end = offset + length;
    for (const auto &c : newestFirst_) {
        c->Advance(offset);
        // This backup wrote nothing in the range, so the next older one is asked.
        if (c->extent >= c->m.extents.size() || c->m.extents[c->extent].offset >= end) continue;
        // The newest backup that writes any of these bytes decides: it holds
        // them all, as one piece, or the chain cannot tell.
        const StoredExtent &e = c->m.extents[c->extent];
        // The range is only partly in this extent. The rest would come from another extent or an
        // older backup, and no stored digest covers such a mixture.
        if (e.offset > offset || e.offset + e.length < end) return false;
        // Older backups must not be asked: these zeros replace whatever they held.
        if (e.zeros) break;
        // Pieces are counted from the extent's start, not the volume's. If a piece were 65536
        // bytes, an extent of 100000 would have pieces of 65536 and 34464, so at 65536 within it
        // only a length of 34464 matches a stored digest.
        const uint64_t within = offset - e.offset;
        if (within % kHashPieceBytes != 0 || std::min<uint64_t>(kHashPieceBytes, e.length - within) != length ||
            !c->Load())
            return false;
        std::memcpy(digest, c->digests.data() + within / kHashPieceBytes * 32, 32);
        return true;
    }
    // Zeros: what no backup holds (a restore starts from a volume of zeros)
    // or an extent of zeros.
    if (length == kHashPieceBytes) std::memcpy(digest, zeros_, 32);
    else ZeroPieceDigest(static_cast<size_t>(length), digest);
    return true;
}

} // namespace kvtool

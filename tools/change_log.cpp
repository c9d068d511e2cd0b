// The journal in one file, replaced whole on every change (temporary file,
// flush, rename, folder flush): a header of little-endian words, the pending
// union, the reason a full copy is owed, and the SHA-256 of all of it.
#include "tools/change_log.h"

#include <algorithm>
#include <cstring>

#include "tools/file_io.h"
#include "tools/repository.h"
#include "tools/sha256.h"

namespace kvtool {

namespace {

constexpr uint64_t kMagic = 0x31474F4C4E48434Bull; // "KCHNLOG1"
constexpr size_t kWords = 10;

// The bytes are shifted out lowest first, so the file reads the same on a machine of either byte
// order: 0x0102 goes out as 02 01 and six zero bytes. Get undoes exactly this.
void Put(std::string *out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t Get(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

class FileChangeLog : public ChangeLog {
public:
    explicit FileChangeLog(std::string path) : path_(std::move(path)) {}

    // False means only that the file could not be read. A missing or damaged journal still opens,
    // with reason_ set, so that the next backup copies everything instead of relying on a union
    // that is not there.
    bool Load(std::string *error) {
        if (!files::Exists(path_)) {
            reason_ = "no journal yet: the first backup of this repository";
            return true;
        }
        File file;
        uint64_t size = 0;
        if (!file.OpenRead(path_, error) || !file.Size(&size, error)) return false;
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        if (size > 0 && !file.ReadAt(0, bytes.data(), bytes.size(), error)) return false;
        // The damaged case goes back to a fresh object: recorded_ is 0 and pending_ empty, so the
        // next Record cannot take its early way out and writes a new file.
        if (!Parse(bytes)) {
            *this = FileChangeLog(path_);
            reason_ = "the journal is damaged";
        }
        return true;
    }

    bool Record(const DriverInfo &info, const std::vector<uint8_t> &bitmap, uint64_t *sequence,
                std::string *error) override {
        if (info.bitmapBytes != bitmap.size()) return *error = "the bitmap is not the size the driver gave", false;
        // Kept to see below whether this call itself found a reason. A reason already standing is
        // not replaced: it holds until Acknowledge clears it.
        const std::string before = reason_;
        if (reason_.empty()) {
            if (info.tag != info_.tag || info.epoch != info_.epoch) reason_ = "the driver's tag or epoch changed";
            else if (info.granularity != info_.granularity || info.volumeBytes != info_.volumeBytes)
                reason_ = "the driver's granularity or the volume's length changed";
            else if (bitmap.size() != pending_.size()) reason_ = "the bitmap's size changed";
            else if (!(info.state & 2)) reason_ = "the driver was not tracking writes";
        }
        // Nothing new: no write (a backup of an idle volume costs no flush).
        const bool empty = std::all_of(bitmap.begin(), bitmap.end(), [](uint8_t b) { return b == 0; });
        // The earlier sequence is handed back, so acknowledging it still matches recorded_.
        // Without a first record there is no sequence to name, and an empty bitmap is written too.
        if (empty && reason_ == before && recorded_ > 0) return *sequence = recorded_, true;
        // Once a full copy is owed the older union is of no use, and its bits may stand for blocks
        // of another size, so the union restarts from this bitmap alone.
        if (!reason_.empty() || pending_.size() != bitmap.size()) pending_.assign(bitmap.size(), 0);
        for (size_t i = 0; i < bitmap.size(); ++i) pending_[i] |= bitmap[i];
        info_ = info;
        ++recorded_;
        *sequence = recorded_;
        return Save(error);
    }

    bool Pending(std::vector<uint8_t> *bitmap, std::string *fullCopyReason, std::string *) override {
        *bitmap = pending_;
        *fullCopyReason = reason_;
        return true;
    }

    bool Acknowledge(uint64_t sequence, std::string *error) override {
        if (sequence != recorded_) return true; // later records stay pending, and so does everything else
        // Zeroed, not emptied: Record compares the sizes, and an empty union would make the next
        // bitmap look like one of a changed size.
        std::fill(pending_.begin(), pending_.end(), 0);
        reason_.clear();
        return Save(error);
    }

private:
    bool Parse(const std::vector<uint8_t> &b) {
        // Ten words of 8 bytes and the 32-byte digest make 112 bytes, the least a journal can
        // have; below that the reads that follow would run past the end.
        if (b.size() < kWords * 8 + 32) return false;
        const size_t body = b.size() - 32;
        uint8_t digest[32];
        Sha256 hash;
        hash.Update(b.data(), body);
        hash.Final(digest);
        if (std::memcmp(digest, b.data() + body, 32) != 0 || Get(b.data()) != kMagic) return false;
        const uint64_t pendingBytes = Get(b.data() + 64), reasonBytes = Get(b.data() + 72);
        // The two lengths must fill the body exactly: 3 pending bytes and a reason of 20 need a
        // body of 80 + 3 + 20 = 103. No member has been changed up to here.
        if (kWords * 8 + pendingBytes + reasonBytes != body) return false;
        info_.tag = Get(b.data() + 8);
        info_.epoch = static_cast<uint32_t>(Get(b.data() + 16));
        info_.granularity = static_cast<uint32_t>(Get(b.data() + 24));
        info_.volumeBytes = Get(b.data() + 32);
        info_.bitmapBytes = Get(b.data() + 40);
        info_.state = static_cast<uint32_t>(Get(b.data() + 48));
        recorded_ = Get(b.data() + 56);
        const uint8_t *p = b.data() + kWords * 8;
        pending_.assign(p, p + pendingBytes);
        reason_.assign(reinterpret_cast<const char *>(p + pendingBytes), reasonBytes);
        return true;
    }

    // The order of the words is the file's layout. Parse reads them at fixed offsets, the tag at 8
    // and the two lengths at 64 and 72, so a word moved or added here must be moved there as well.
    bool Save(std::string *error) {
        std::string out;
        for (uint64_t v : {kMagic, info_.tag, uint64_t{info_.epoch}, uint64_t{info_.granularity}, info_.volumeBytes,
                           info_.bitmapBytes, uint64_t{info_.state}, recorded_, uint64_t{pending_.size()},
                           uint64_t{reason_.size()}})
            Put(&out, v);
        out.append(reinterpret_cast<const char *>(pending_.data()), pending_.size());
        out += reason_;
        uint8_t digest[32];
        Sha256 hash;
        hash.Update(out.data(), out.size());
        hash.Final(digest);
        out.append(reinterpret_cast<const char *>(digest), 32);
        return Repository::WriteDurably(path_, out, error);
    }

    std::string path_;
    DriverInfo info_;
    uint64_t recorded_ = 0;
    std::vector<uint8_t> pending_;
    std::string reason_;
};

} // namespace

std::unique_ptr<ChangeLog> ChangeLog::Open(const std::string &path, std::string *error) {
    std::unique_ptr<FileChangeLog> log(new FileChangeLog(path));
    if (!log->Load(error)) return nullptr;
    return std::unique_ptr<ChangeLog>(log.release());
}

} // namespace kvtool

#include "backup/forget.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "backup/copy.h"
#include "backup/restore.h"
#include "backup/sha256.h"
#include "hostio/file_io.h"
#include "hostio/format.h"

namespace kvtool {

namespace {

constexpr char kRecordMagic[] = "kestrovan forget 1";
constexpr char kRecordName[] = "forget";
constexpr char kRecordSum[] = "record-sha256 ";
// A forgotten backup's manifest, renamed away before its data goes.
constexpr char kRetired[] = ".forgotten";

bool StartsWith(const std::string &s, const std::string &head) { return s.compare(0, head.size(), head) == 0; }
bool EndsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string RecordPath(const Repository &repo) { return files::Join(repo.Dir(), kRecordName); }

// The merged full copy's data file: a name of its own, so that the manifest
// that names it takes the old backup's place in one rename.
std::string MergedName(uint32_t number) {
    char text[64];
    std::snprintf(text, sizeof text, "backup-%06u.full.data", static_cast<unsigned>(number));
    return text;
}

bool ReadText(const std::string &path, std::string *text, std::string *error) {
    File file;
    uint64_t size = 0;
    if (!file.OpenRead(path, error) || !file.Size(&size, error)) return false;
    if (size > (1u << 20)) return *error = path + " is too large", false;
    text->assign(static_cast<size_t>(size), '\0');
    return size == 0 || file.ReadAt(0, &(*text)[0], text->size(), error);
}

bool ParseNumber(const std::string &text, uint64_t limit, uint64_t *value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || v > (limit - static_cast<uint64_t>(c - '0')) / 10) return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

// The forget's record: written durably before the oldest kept backup's
// manifest is replaced, removed once everything below that backup is gone.
// It names that backup and, when it was merged, its manifest's SHA-256
// before and after: the one tells a finished replacement from one that
// never happened.
struct Record {
    uint32_t keepFrom = 0;
    std::string before, after; // empty: nothing merged
};

std::string FormatRecord(const Record &r) {
    std::string text = std::string(kRecordMagic) + "\nkeep-from " + std::to_string(r.keepFrom) + "\n";
    if (!r.before.empty()) text += "replaced " + r.before + " " + r.after + "\n";
    return text + kRecordSum + Sha256Hex(text.data(), text.size()) + "\n";
}

bool ParseRecord(const std::string &text, Record *r) {
    const size_t key = text.rfind(kRecordSum);
    const size_t sumAt = key + sizeof kRecordSum - 1;
    if (key == std::string::npos || text.size() != sumAt + 65 || text.back() != '\n' ||
        Sha256Hex(text.data(), key) != text.substr(sumAt, 64))
        return false;
    std::istringstream in(text.substr(0, key));
    std::string line;
    uint64_t n = 0;
    if (!std::getline(in, line) || line != kRecordMagic || !std::getline(in, line) || !StartsWith(line, "keep-from ") ||
        !ParseNumber(line.substr(10), UINT32_MAX, &n) || n == 0)
        return false;
    r->keepFrom = static_cast<uint32_t>(n);
    if (std::getline(in, line)) {
        if (line.size() != 9 + 64 + 1 + 64 || !StartsWith(line, "replaced ") || line[9 + 64] != ' ') return false;
        r->before = line.substr(9, 64);
        r->after = line.substr(9 + 65);
    }
    return !std::getline(in, line);
}

// Removes what no backup of the repository needs, under its lock: manifests
// retired by a forget, temporary files of runs that ended, data files no
// manifest reads (a forgotten backup's, a merged backup's old one, a full
// copy a forget never put in place) and piece files of backups gone. A manifest that cannot be read
// keeps both data files its number may have.
void Sweep(const Repository &repo) {
    const std::vector<std::string> names = files::List(repo.Dir());
    std::set<std::string> needed;
    for (uint32_t n : Repository::NumbersIn(names)) {
        needed.insert(files::BaseName(repo.PiecesPath(n)));
        Manifest m;
        std::string error;
        if (repo.ReadManifest(n, &m, &error)) {
            needed.insert(files::BaseName(repo.DataPath(m)));
        } else {
            needed.insert(files::BaseName(repo.DataPath(n)));
            needed.insert(MergedName(n));
        }
    }
    for (const std::string &name : names) {
        const bool data = StartsWith(name, "backup-") && (EndsWith(name, ".data") || EndsWith(name, ".pieces"));
        if (EndsWith(name, kRetired) || name.find(".tmp-") != std::string::npos || (data && !needed.count(name)))
            files::Remove(files::Join(repo.Dir(), name));
    }
}

// The rest of a forget whose record is durable: finished when the oldest
// kept backup is what the record made of it (or nothing was merged), undone
// otherwise. `retired(done, total)` runs after each manifest retired.
bool Complete(const Repository &repo, const Record &r, const std::function<void(size_t, size_t)> &retired,
              std::string *error) {
    std::string digest, why;
    const bool done = r.before.empty() || (repo.ManifestDigest(r.keepFrom, &digest, &why) && digest == r.after);
    if (done && !r.before.empty()) {
        // The journal's changes went to the same image under a new manifest.
        Repository::Acknowledged ack;
        if (repo.ReadAcknowledged(&ack) && ack.number == r.keepFrom && ack.manifestSha256 == r.before &&
            !repo.WriteAcknowledged({r.keepFrom, r.after}, error))
            return false;
    }
    if (done) {
        // Newest first, each rename durable before the next: whatever a cut
        // leaves, a backup still claimed has every backup it builds on.
        std::vector<uint32_t> numbers = Repository::NumbersIn(files::List(repo.Dir()));
        numbers.erase(std::lower_bound(numbers.begin(), numbers.end(), r.keepFrom), numbers.end());
        for (size_t i = numbers.size(); i-- > 0;) {
            const std::string manifest = repo.ManifestPath(numbers[i]);
            if (!files::Replace(manifest, manifest + kRetired, error)) return false;
            if (retired) retired(numbers.size() - i, numbers.size());
        }
    }
    // Data goes only once no manifest that reads it is left.
    Sweep(repo);
    if (!files::FlushFolder(repo.Dir(), error)) return false;
    files::Remove(RecordPath(repo));
    return files::FlushFolder(repo.Dir(), error);
}

// "3", "1 to 5", "1, 3 and 6 to 9".
std::string Numbers(const std::vector<uint32_t> &numbers) {
    std::vector<std::string> runs;
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        runs.push_back(std::to_string(numbers[i]) + (j > i ? " to " + std::to_string(numbers[j]) : ""));
        i = j + 1;
    }
    std::string text;
    for (size_t i = 0; i < runs.size(); ++i)
        text += (i == 0 ? "" : i + 1 == runs.size() ? " and " : ", ") + runs[i];
    return text;
}

// The bytes of data in the image as at the chain's last backup: each
// backup's extents over the ones before (zeros remove data). About the size
// of the merged full copy, give or take its 64 KiB pieces (it leaves out
// those of zeros and keeps whole the others).
uint64_t ImageDataBytes(const std::vector<Manifest> &chain) {
    std::map<uint64_t, uint64_t> data; // start -> end
    auto cut = [&](uint64_t a, uint64_t b) {
        auto at = data.lower_bound(a);
        if (at != data.begin()) {
            auto before = std::prev(at);
            if (before->second > a) {
                const uint64_t end = before->second;
                before->second = a;
                if (end > b) data[b] = end;
            }
        }
        for (at = data.lower_bound(a); at != data.end() && at->first < b;) {
            if (at->second > b) {
                const uint64_t end = at->second;
                data.erase(at);
                data[b] = end;
                break;
            }
            at = data.erase(at);
        }
    };
    for (const Manifest &m : chain)
        for (const StoredExtent &e : m.extents) {
            cut(e.offset, e.offset + e.length);
            if (!e.zeros) data[e.offset] = e.offset + e.length;
        }
    uint64_t total = 0;
    for (const auto &run : data) total += run.second - run.first;
    return total;
}

// The image as at the chain's last backup, as a copy reads it: each range
// from the newest backup that holds it (the restore's plan), zeros
// elsewhere, with no image written anywhere. Every extent the plan takes any
// range from is read once, whole, in volume order as the copy asks for it,
// and checked against its checksum: the parts newer backups replaced are
// read and hashed, not handed out (so the copy's ranges cover them too). An
// extent no range comes from is not read: the image does not depend on it.
// A piece of an extent is hashed by the read that holds its start.
class PlanSource : public VolumeReader {
public:
    PlanSource(const std::vector<Manifest> &chain, std::vector<File> &data) : chain_(chain), data_(data) {
        for (const PlannedRange &r : PlanRestore(chain))
            if (!r.zeros) plan_.push_back(r);
        byLink_.resize(chain.size());
        std::set<std::pair<size_t, size_t>> seen;
        for (const PlannedRange &r : plan_) {
            if (!seen.insert({r.link, r.extent}).second) continue;
            const StoredExtent &e = chain[r.link].extents[r.extent];
            Used u;
            u.link = r.link;
            u.extent = r.extent;
            u.offset = e.offset;
            u.length = e.length;
            u.dataOffset = r.dataOffset - (r.offset - e.offset);
            u.pieces = PiecesOf(e.length);
            used_.push_back(std::move(u));
        }
        std::sort(used_.begin(), used_.end(), [](const Used &a, const Used &b) {
            return a.link != b.link ? a.link < b.link : a.offset < b.offset;
        });
        for (size_t i = 0; i < used_.size(); ++i) byLink_[used_[i].link].push_back(i);
        // What the copy reads: the planned data and the extents it comes from.
        std::vector<ByteRange> all;
        for (const PlannedRange &r : plan_) all.push_back({r.offset, r.length});
        for (const Used &u : used_) all.push_back({u.offset, u.length});
        std::sort(all.begin(), all.end(), [](const ByteRange &a, const ByteRange &b) { return a.offset < b.offset; });
        for (const ByteRange &r : all) {
            if (!ranges_.empty() && r.offset <= ranges_.back().offset + ranges_.back().length)
                ranges_.back().length = std::max(ranges_.back().length, r.offset + r.length - ranges_.back().offset);
            else
                ranges_.push_back(r);
        }
        for (const ByteRange &r : ranges_) bytes_ += r.length;
    }

    const std::vector<ByteRange> &Ranges() const { return ranges_; }
    uint64_t Bytes() const { return bytes_; }
    uint64_t BytesRead() const { return read_.load(); }
    bool Damaged() const { return damaged_.load(); }

    bool ReadAt(uint64_t offset, void *into, size_t bytes, std::string *error) override {
        uint8_t *out = static_cast<uint8_t *>(into);
        const uint64_t end = offset + bytes;
        // The planned ranges over [offset, end), and zeros between them.
        auto first = std::partition_point(plan_.begin(), plan_.end(),
                                          [&](const PlannedRange &r) { return r.offset + r.length <= offset; });
        auto last = first;
        uint64_t at = offset;
        for (; last != plan_.end() && last->offset < end; ++last) {
            if (last->offset > at) std::memset(out + (at - offset), 0, static_cast<size_t>(last->offset - at));
            at = std::max(at, last->offset + last->length);
        }
        if (at < end) std::memset(out + (at - offset), 0, static_cast<size_t>(end - at));
        for (size_t link = 0; link < byLink_.size(); ++link) {
            const std::vector<size_t> &mine = byLink_[link];
            auto u = std::partition_point(mine.begin(), mine.end(), [&](size_t i) {
                return used_[i].offset + used_[i].length <= offset;
            });
            for (; u != mine.end() && used_[*u].offset < end; ++u)
                if (!Serve(used_[*u], offset, end, out, first, last, error)) return false;
        }
        return true;
    }

    bool NextData(uint64_t from, uint64_t size, uint64_t *start, uint64_t *end) override {
        for (const ByteRange &r : ranges_)
            if (r.offset + r.length > from && r.offset < size) {
                *start = std::max(r.offset, from);
                *end = std::min(r.offset + r.length, size);
                return true;
            }
        return false;
    }

    // After the copy: every extent it needed was read and matched.
    bool Checked(std::string *error) const {
        for (const Used &u : used_)
            if (!u.done) return *error = "the merge left extent " + std::to_string(u.extent + 1) + " of backup " +
                                         std::to_string(chain_[u.link].number) + " unread",
                         false;
        return true;
    }

private:
    struct Used {
        size_t link = 0, extent = 0;
        uint64_t offset = 0, length = 0, dataOffset = 0, pieces = 0;
        uint64_t hashed = 0;         // pieces so far, in any order
        std::vector<uint8_t> digests; // theirs, by piece: only while some are missing
        bool done = false;
    };
    using Planned = std::vector<PlannedRange>::const_iterator;

    bool Damage(const Used &u, const std::string &why, std::string *error) {
        damaged_ = true;
        *error = "backup " + std::to_string(chain_[u.link].number) + " is damaged: " + why;
        return false;
    }

    // Extent u's part of the read [a, b): its planned bytes into `out`, and
    // the pieces that start there hashed.
    bool Serve(Used &u, uint64_t a, uint64_t b, uint8_t *out, Planned first, Planned last, std::string *error) {
        const uint64_t P = kHashPieceBytes, eEnd = u.offset + u.length;
        const uint64_t p0 = a <= u.offset ? 0 : (a - u.offset + P - 1) / P;
        const uint64_t p1 = (std::min(b, eEnd) - u.offset + P - 1) / P;
        uint64_t from = UINT64_MAX, to = 0, planned = 0;
        if (p0 < p1) from = u.offset + p0 * P, to = std::min(eEnd, u.offset + p1 * P);
        for (Planned r = first; r != last; ++r)
            if (r->link == u.link && r->extent == u.extent) {
                const uint64_t s = std::max(a, r->offset), e = std::min(b, r->offset + r->length);
                from = std::min(from, s), to = std::max(to, e), planned += e - s;
            }
        if (from >= to) return true;
        // Straight into the copy's buffer where all of it is this extent's
        // to give; through a buffer of its own where newer backups replaced
        // parts (or a piece runs on past the read).
        const bool direct = to <= b && planned == to - from;
        std::unique_ptr<std::vector<uint8_t>> spare;
        uint8_t *base = out + (from - a);
        if (!direct) {
            spare = Spare();
            spare->resize(static_cast<size_t>(to - from));
            base = spare->data();
        }
        std::string why;
        if (!data_[u.link].ReadAt(u.dataOffset + (from - u.offset), base, static_cast<size_t>(to - from), &why)) {
            if (spare) Return(std::move(spare));
            return Damage(u, why, error);
        }
        read_ += to - from;
        if (!direct)
            for (Planned r = first; r != last; ++r)
                if (r->link == u.link && r->extent == u.extent) {
                    const uint64_t s = std::max(a, r->offset), e = std::min(b, r->offset + r->length);
                    std::memcpy(out + (s - a), base + (s - from), static_cast<size_t>(e - s));
                }
        std::vector<uint8_t> digests(static_cast<size_t>((p1 > p0 ? p1 - p0 : 0) * 32));
        for (uint64_t p = p0; p < p1; ++p) {
            const uint64_t s = u.offset + p * P;
            Sha256 hash;
            hash.Update(base + (s - from), static_cast<size_t>(std::min(P, eEnd - s)));
            hash.Final(&digests[static_cast<size_t>((p - p0) * 32)]);
        }
        if (spare) Return(std::move(spare));
        if (p0 >= p1) return true;
        std::lock_guard<std::mutex> hold(lock_);
        if (u.digests.empty()) u.digests.resize(static_cast<size_t>(u.pieces * 32));
        std::memcpy(&u.digests[static_cast<size_t>(p0 * 32)], digests.data(), digests.size());
        u.hashed += p1 - p0;
        if (u.hashed < u.pieces) return true;
        const bool sound = Sha256Hex(u.digests.data(), u.digests.size()) ==
                           chain_[u.link].extents[u.extent].sha256;
        std::vector<uint8_t>().swap(u.digests);
        u.done = true;
        if (sound) return true;
        return Damage(u, "extent " + std::to_string(u.extent + 1) + " (" + std::to_string(u.length) + " bytes at " +
                             std::to_string(u.offset) + ") does not match its checksum",
                      error);
    }

    std::unique_ptr<std::vector<uint8_t>> Spare() {
        std::lock_guard<std::mutex> hold(lock_);
        if (spares_.empty()) return std::unique_ptr<std::vector<uint8_t>>(new std::vector<uint8_t>());
        std::unique_ptr<std::vector<uint8_t>> s = std::move(spares_.back());
        spares_.pop_back();
        return s;
    }
    void Return(std::unique_ptr<std::vector<uint8_t>> s) {
        std::lock_guard<std::mutex> hold(lock_);
        spares_.push_back(std::move(s));
    }

    const std::vector<Manifest> &chain_;
    std::vector<File> &data_;
    std::vector<PlannedRange> plan_;         // the ranges of data, in volume order
    std::vector<Used> used_;                 // by link, then in volume order
    std::vector<std::vector<size_t>> byLink_; // into used_
    std::vector<ByteRange> ranges_;
    uint64_t bytes_ = 0;
    std::atomic<uint64_t> read_{0};
    std::atomic<bool> damaged_{false};
    std::mutex lock_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> spares_;
};

class ForgetRun {
public:
    ForgetRun(const ForgetOptions &o, std::ostream &out, std::ostream &err, ForgetResult *r)
        : o_(o), out_(out), err_(err), r_(*r), repo_(o.repo) {}

    Status Run() {
        std::string error;
        if (!files::IsFolder(o_.repo)) return Refuse(o_.repo + ": no such repository");
        if (!repo_.Exists()) return Refuse(o_.repo + " is not a backup repository");
        if (o_.keepLast == 0 && !o_.keepWithin) return Refuse("no rule says which backups to keep");
        uint64_t holder = 0;
        switch (lock_.Take(repo_.LockPath(), &holder, &error)) {
        case FileLock::kTaken: break;
        case FileLock::kBusy:
            return Refuse("another backup or forget of " + o_.repo + " is running" +
                          (holder != 0 ? " (pid " + std::to_string(holder) + ")" : std::string()));
        case FileLock::kFailed: return Fail(error);
        }
        if (o_.dryRun) {
            Record pending;
            std::string text;
            if (files::Exists(RecordPath(repo_)) && ReadText(RecordPath(repo_), &text, &error) &&
                ParseRecord(text, &pending))
                out_ << "an earlier forget of the backups below " << pending.keepFrom
                     << " ended before it was done: the next forget or backup finishes or undoes it\n";
        } else {
            bool damaged = false;
            if (!FinishForget(repo_, &damaged, &error)) return damaged ? Refuse(error) : Fail(error);
        }
        if (!repo_.ReadIdentity(&identity_, &error)) return Refuse(error);
        return Steps();
    }

private:
    Status Refuse(const std::string &message) {
        err_ << "kestrovan: forget: " << message << "\n";
        return Status::kBadInput;
    }
    Status Fail(const std::string &message) {
        err_ << "kestrovan: forget: " << message << "\n";
        return Status::kFailed;
    }
    void CrashIf(ForgetCrashPoint point, const char *where) {
        if (o_.crashAt != point) return;
        err_ << "kestrovan: forget: ending abruptly " << where << " (--crash-at)" << std::endl;
        files::CrashNow();
    }

    // Which backups stay: the newest, and from the oldest one a rule keeps
    // on. A backup whose manifest has no time is never too old.
    size_t OldestKept(const std::vector<uint32_t> &numbers) {
        size_t first = numbers.size() - 1;
        if (o_.keepLast > 0) first = std::min(first, numbers.size() - std::min<size_t>(numbers.size(), o_.keepLast));
        if (o_.keepWithin) {
            const uint64_t now = o_.now != 0 ? o_.now : static_cast<uint64_t>(std::time(nullptr));
            const uint64_t since = now > o_.withinSeconds ? now - o_.withinSeconds : 0;
            for (size_t i = 0; i < first; ++i) {
                Manifest m;
                std::string error;
                if (repo_.ReadManifest(numbers[i], &m, &error) && (m.time == 0 || m.time >= since)) {
                    first = i;
                    break;
                }
            }
        }
        return first;
    }

    // Every kept backup restores from kept backups once the oldest kept is
    // a full copy: each builds on the one before it, down to that one or to
    // a full copy of its own.
    Status CheckKept(const std::vector<uint32_t> &kept) {
        std::string error;
        if (!repo_.Chain(kept.front(), &chain_, &error)) return Refuse(error);
        std::vector<Manifest> all = chain_;
        std::set<uint32_t> sound = {kept.front()};
        for (size_t i = 1; i < kept.size(); ++i) {
            Manifest m;
            if (!repo_.ReadManifest(kept[i], &m, &error)) return Refuse(error);
            if (!m.full && !sound.count(m.parent))
                return Refuse("backup " + std::to_string(m.number) + " builds on backup " + std::to_string(m.parent) +
                              (m.parent < kept.front() ? ", which would be forgotten"
                                                       : ", which is missing or does not restore"));
            sound.insert(m.number);
            all.push_back(std::move(m));
        }
        for (const Manifest &m : all)
            if (m.volume != identity_.Label() || m.volumeBytes != identity_.volumeBytes)
                return Refuse("backup " + std::to_string(m.number) + " is not of this repository's volume (" +
                              identity_.Label() + "): " + m.volume);
        if (!repo_.DataSound(all, &error)) return Refuse(error);
        return Status::kOk;
    }

    uint64_t DataFileBytes(const std::string &path) {
        File f;
        uint64_t size = 0;
        std::string error;
        return f.OpenRead(path, &error) && f.Size(&size, &error) ? size : 0;
    }

    Status Steps() {
        const std::vector<uint32_t> numbers = Repository::NumbersIn(files::List(o_.repo));
        if (numbers.empty()) {
            out_ << o_.repo << " holds no backup yet: nothing to forget\n";
            return Status::kOk;
        }
        const size_t first = OldestKept(numbers);
        const std::vector<uint32_t> kept(numbers.begin() + static_cast<std::ptrdiff_t>(first), numbers.end());
        r_.forgotten.assign(numbers.begin(), numbers.begin() + static_cast<std::ptrdiff_t>(first));
        r_.oldestKept = kept.front();
        r_.newest = kept.back();
        const Status checked = CheckKept(kept);
        if (checked != Status::kOk) return checked;
        const uint32_t oldest = kept.front();
        const bool merge = chain_.size() > 1;
        if (r_.forgotten.empty() && !merge) {
            if (!o_.dryRun) Sweep(repo_);
            out_ << "nothing to forget: backups " << Numbers(kept) << " of " << o_.repo << " are all kept\n";
            return Status::kOk;
        }
        if (merge) r_.mergedFrom = chain_.front().number;
        for (uint32_t n : r_.forgotten) {
            r_.freedBytes += DataFileBytes(repo_.DataPath(n));
            r_.freedBytes += DataFileBytes(files::Join(o_.repo, MergedName(n)));
        }
        if (merge) r_.freedBytes += DataFileBytes(repo_.DataPath(chain_.back()));
        const std::string mergedText = "backups " + std::to_string(chain_.front().number) + " to " +
                                       std::to_string(oldest) + " merged";
        if (o_.dryRun) {
            r_.mergedBytes = merge ? ImageDataBytes(chain_) : 0;
            out_ << "would keep backups " << Numbers(kept) << " of " << o_.repo << " and forget backups "
                 << Numbers(r_.forgotten) << " (a dry run: nothing changed)\n";
            if (merge)
                out_ << "backup " << oldest << " would become a full copy: " << mergedText << ", about "
                     << FormatBytes(r_.mergedBytes) << " of data\n";
            out_ << "would remove " << FormatBytes(r_.freedBytes) << " of data files\n";
            return Status::kOk;
        }

        Record record;
        record.keepFrom = oldest;
        std::string mergedManifest, error;
        Manifest merged;
        if (merge) {
            const Status status = Merge(&merged);
            if (status != Status::kOk) return status;
            mergedManifest = FormatManifest(merged);
            if (!repo_.ManifestDigest(oldest, &record.before, &error)) return Fail(error);
            record.after = Sha256Hex(mergedManifest.data(), mergedManifest.size());
        }
        // The record first: from the manifest's replacement on, the next
        // forget or backup must know to finish the removal.
        if (!Repository::WriteDurably(RecordPath(repo_), FormatRecord(record), &error)) return Fail(error);
        CrashIf(ForgetCrashPoint::kBeforeCommit, "with the full copy and the record durable, before the manifest");
        // The one step that changes a kept backup: its manifest, naming the
        // full copy's data file (durable before it), replaces the old one.
        if (merge && !Repository::WriteDurably(repo_.ManifestPath(oldest), mergedManifest, &error))
            return Fail(error);
        // Its piece digests follow: until they do, the old ones do not match
        // the new manifest's extents, so a backup stores those pieces again.
        if (merge && !files::Replace(stagedPieces_, repo_.PiecesPath(oldest), &error)) return Fail(error);
        CrashIf(ForgetCrashPoint::kAfterCommit, "with the manifest replaced, nothing removed");
        const bool completed = Complete(
            repo_, record,
            [&](size_t done, size_t total) {
                if (done == std::max<size_t>(1, total / 2))
                    CrashIf(ForgetCrashPoint::kMidRemoval, "with half of the forgotten backups gone");
            },
            &error);
        if (!completed) return Fail(error);

        if (merge)
            out_ << "backup " << oldest << " is a full copy now: " << mergedText << " (" << merged.extents.size()
                 << " extents, " << FormatBytes(merged.dataBytes) << ")\n";
        out_ << "forgot backups " << Numbers(r_.forgotten) << " of " << o_.repo << ", "
             << FormatBytes(r_.freedBytes) << " of data files removed; keeping backups " << Numbers(kept) << "\n";
        return Status::kOk;
    }

    // The image as at the oldest kept backup into a full copy of its own:
    // a data file (flushed, then named durably) and the manifest that will
    // name it. Read from the chain's data files by the restore's plan and
    // written as a full copy is, in volume order: each block read once,
    // nothing written but the copy.
    Status Merge(Manifest *merged) {
        const Manifest &top = chain_.back();
        std::string error;
        const std::string finalPath = files::Join(o_.repo, MergedName(top.number));
        const std::string staged = files::TemporaryBeside(finalPath);
        stagedPieces_ = files::TemporaryBeside(repo_.PiecesPath(top.number));
        std::vector<File> sources(chain_.size());
        for (size_t i = 0; i < chain_.size(); ++i)
            if (!sources[i].OpenRead(repo_.DataPath(chain_[i]), &error)) return Refuse(error);
        PlanSource source(chain_, sources);
        File data, pieces;
        auto cleanUp = [&] {
            data.Close();
            pieces.Close();
            files::Remove(staged);
            files::Remove(stagedPieces_);
        };
        *merged = top;
        merged->full = true;
        merged->parent = 0;
        merged->reason = "backups " + std::to_string(chain_.front().number) + " to " + std::to_string(top.number) +
                         " merged by forget";
        merged->extents.clear();
        merged->dataBytes = 0;
        merged->dataFile = MergedName(top.number);
        if (!data.CreateAlways(staged, &error) || !pieces.CreateAlways(stagedPieces_, &error))
            return cleanUp(), Fail(error);
        data.DirectWrites();
        const uint64_t total = source.Bytes();
        Progress writing(o_.quiet ? nullptr : &err_, "merging", total);
        const bool copied = CopyRanges(source, source.Ranges(), data, pieces, nullptr, kCopyBufferBytes, true, writing,
                                       &merged->extents, &merged->dataBytes,
                                       [&](uint64_t done) {
                                           if (done >= total / 2)
                                               CrashIf(ForgetCrashPoint::kMidMerge, "in the middle of the merge");
                                       },
                                       &error) &&
                            source.Checked(&error);
        writing.Done();
        if (!copied && source.Damaged()) return cleanUp(), Refuse(error);
        if (!copied || !data.Flush(&error) || !pieces.Flush(&error)) return cleanUp(), Fail(error);
        data.Close();
        pieces.Close();
        if (!files::Replace(staged, finalPath, &error)) return cleanUp(), Fail(error);
        r_.mergedBytes = merged->dataBytes;
        r_.mergeReadBytes = source.BytesRead();
        return Status::kOk;
    }

    const ForgetOptions &o_;
    std::ostream &out_, &err_;
    ForgetResult &r_;
    Repository repo_;
    FileLock lock_; // as a backup holds it: one at a time
    RepositoryIdentity identity_;
    std::vector<Manifest> chain_; // the oldest kept backup's
    std::string stagedPieces_;    // the merged full copy's piece digests, named after the commit
};

} // namespace

bool ParseForgetCrashPoint(const std::string &text, ForgetCrashPoint *point) {
    const struct {
        const char *name;
        ForgetCrashPoint point;
    } kPoints[] = {{"mid-merge", ForgetCrashPoint::kMidMerge},
                   {"before-commit", ForgetCrashPoint::kBeforeCommit},
                   {"after-commit", ForgetCrashPoint::kAfterCommit},
                   {"mid-removal", ForgetCrashPoint::kMidRemoval}};
    for (const auto &p : kPoints)
        if (text == p.name) return *point = p.point, true;
    return false;
}

bool ParseDuration(const std::string &text, uint64_t *seconds) {
    uint64_t total = 0;
    size_t at = 0;
    if (text.empty()) return false;
    while (at < text.size()) {
        size_t digits = at;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits == at || digits == text.size()) return false;
        uint64_t n = 0, unit = 0;
        if (!ParseNumber(text.substr(at, digits - at), UINT32_MAX, &n)) return false;
        switch (text[digits]) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        case 'w': unit = 7 * 86400; break;
        default: return false;
        }
        total += n * unit; // at most 2^32 weeks a term: no overflow in a few terms
        if (total > (uint64_t{1} << 60)) return false;
        at = digits + 1;
    }
    if (total == 0) return false;
    *seconds = total;
    return true;
}

bool FinishForget(const Repository &repo, bool *damaged, std::string *error) {
    *damaged = false;
    const std::string path = RecordPath(repo);
    if (!files::Exists(path)) return true;
    std::string text;
    Record record;
    if (!ReadText(path, &text, error)) return false;
    if (!ParseRecord(text, &record))
        return *damaged = true, *error = path + " (the record of an unfinished forget) is damaged", false;
    return Complete(repo, record, nullptr, error);
}

Status Forget(const ForgetOptions &options, std::ostream &out, std::ostream &err, ForgetResult *result) {
    *result = ForgetResult();
    return ForgetRun(options, out, err, result).Run();
}

} // namespace kvtool

#include "backup/restore.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include "backup/copy.h"
#include "hostio/file_io.h"
#include "backup/repository.h"
#include "backup/sha256.h"
#include "backup/workers.h"

namespace kvtool {

namespace {

RestoreOutcome Refused(const std::string &error) {
    RestoreOutcome o;
    o.status = Status::kBadInput;
    o.error = error;
    return o;
}

RestoreOutcome Failed(const std::string &error) {
    RestoreOutcome o;
    o.status = Status::kFailed;
    o.error = error;
    return o;
}

// An extent the plan takes bytes from, and its planned ranges (order[first]
// on). Vouched: the backup's piece file holds its pieces' digests, and they
// hash to its checksum, so only the pieces that hold planned bytes are read,
// each checked against its digest; else it is read whole and checked
// against its checksum.
struct UsedExtent {
    size_t link, extent;
    uint64_t dataOffset, offset, length;
    size_t first, ranges;
    bool vouched = false;
    uint64_t firstPiece = 0; // its first digest in the piece file
};

// A stretch of a used extent read as one: all of it, or a run of its
// pieces that hold planned bytes. [from, to) within the extent.
struct Span {
    size_t used;
    uint64_t from, to;
};

struct Piece {
    size_t at, length; // in the slot's read
    size_t used;       // the UsedExtent it belongs to
    uint8_t digest[32];
};

// Pieces of a vouched extent read in one slot: their digests lie one after
// the other in the piece file, from `index`.
struct Vouched {
    size_t piece; // the first, in the slot's pieces
    size_t count;
    uint64_t index;
};

struct Run {
    size_t at; // in the slot's read
    uint64_t offset;
    size_t length;
};

// One read on its way: a part of an extent, or whole extents that follow
// one another in a data file.
struct Slot {
    std::unique_ptr<AlignedBuffer> buffer;
    size_t link = 0;
    uint64_t from = 0; // in the data file
    size_t shift = 0;  // where in the buffer a read into it starts
    size_t bytes = 0;
    const uint8_t *base = nullptr; // the read's first byte: in the buffer or a mapping
    std::vector<Piece> pieces;
    std::vector<Vouched> vouched;
    std::vector<uint8_t> expected; // their digests, read from the piece file
    std::vector<Run> runs;
    Workers::Group work, write;
    bool failed = false, readFailed = false;
    size_t mismatch = SIZE_MAX; // the UsedExtent a piece of which does not match its digest
    std::string why;
};

// A data file's bytes where the system's cache holds every one of them
// already: hashed and written from there, with no copy into a buffer. The
// copies cost more than the hashing: beside a restore's writes, reads of
// the repository into buffers slowed the writes by a fifth, through the
// memory they share. A file not all in the cache is read into buffers, as
// on Windows: a page the system had to read in could fail to, and a failed
// read of a mapped page ends the process.
class Mapping {
public:
    Mapping() = default;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping() {
#ifndef _WIN32
        if (bytes_ != nullptr) munmap(const_cast<uint8_t *>(bytes_), length_);
#endif
    }
    // Null where the file is not mapped.
    const uint8_t *Map(const std::string &path, uint64_t length) {
#ifndef _WIN32
        if (length == 0 || length > SIZE_MAX) return nullptr;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        void *at = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (at == MAP_FAILED) return nullptr;
        bytes_ = static_cast<const uint8_t *>(at);
        length_ = static_cast<size_t>(length);
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> resident;
        for (size_t done = 0; done < length_;) {
            const size_t n = std::min<size_t>(length_ - done, page << 16);
            resident.assign((n + page - 1) / page, 0);
            if (mincore(const_cast<uint8_t *>(bytes_) + done, n, resident.data()) != 0 ||
                std::any_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) == 0; })) {
                munmap(const_cast<uint8_t *>(bytes_), length_);
                bytes_ = nullptr;
                return nullptr;
            }
            done += n;
        }
        return bytes_;
#else
        (void)path, (void)length;
        return nullptr;
#endif
    }

private:
    const uint8_t *bytes_ = nullptr;
    size_t length_ = 0;
};

} // namespace

std::vector<uint64_t> DataOffsets(const Manifest &m) {
    std::vector<uint64_t> at(m.extents.size());
    uint64_t next = 0;
    for (size_t i = 0; i < m.extents.size(); ++i) {
        at[i] = next;
        if (!m.extents[i].zeros) next += m.extents[i].length;
    }
    return at;
}

std::vector<PlannedRange> PlanRestore(const std::vector<Manifest> &chain) {
    std::vector<PlannedRange> plan;
    // What the newer backups hold: disjoint [start, end) by start, merged
    // where they touch, so a walk from the newest back finds each range's
    // owner in one pass over every extent of the chain.
    std::map<uint64_t, uint64_t> held;
    for (size_t link = chain.size(); link-- > 0;) {
        const Manifest &m = chain[link];
        const std::vector<uint64_t> data = DataOffsets(m);
        for (size_t k = 0; k < m.extents.size(); ++k) {
            const StoredExtent &e = m.extents[k];
            const uint64_t end = e.offset + e.length;
            auto take = [&](uint64_t from, uint64_t to) {
                if (from < to)
                    plan.push_back(PlannedRange{from, to - from, link, k, e.zeros ? 0 : data[k] + (from - e.offset),
                                                e.zeros});
            };
            auto it = held.upper_bound(e.offset);
            if (it != held.begin() && std::prev(it)->second >= e.offset) --it;
            uint64_t at = e.offset, mergedStart = e.offset, mergedEnd = end;
            while (it != held.end() && it->first <= end) {
                take(at, std::min(it->first, end));
                at = std::max(at, it->second);
                mergedStart = std::min(mergedStart, it->first);
                mergedEnd = std::max(mergedEnd, it->second);
                it = held.erase(it);
            }
            take(at, end);
            held.emplace(mergedStart, mergedEnd);
        }
    }
    std::sort(plan.begin(), plan.end(),
              [](const PlannedRange &a, const PlannedRange &b) { return a.offset < b.offset; });
    return plan;
}

RestoreOutcome OpenChain(const std::string &repoDir, uint32_t at, std::vector<Manifest> *chain,
                         std::vector<File> *data) {
    const Repository repo(repoDir);
    if (!files::IsFolder(repoDir)) return Refused(repoDir + ": no such repository");
    if (!repo.Exists()) return Refused(repoDir + " is not a backup repository");
    const uint32_t last = repo.Last();
    if (last == 0) return Refused(repoDir + " holds no backup yet");
    if (at == 0) at = last;
    if (at > last)
        return Refused("--at " + std::to_string(at) + ": the repository's chain ends at backup " +
                       std::to_string(last));
    std::string error;
    if (!repo.Chain(at, chain, &error) || !repo.DataSound(*chain, &error)) return Refused(error);
    // A manifest copied in from another repository is of another volume.
    RepositoryIdentity identity;
    if (!repo.ReadIdentity(&identity, &error)) return Refused(error);
    for (const Manifest &m : *chain)
        if (m.volume != identity.Label() || m.volumeBytes != identity.volumeBytes)
            return Refused("backup " + std::to_string(m.number) + " is not of this repository's volume (" +
                           identity.Label() + "): " + m.volume);
    data->clear();
    data->resize(chain->size());
    for (size_t i = 0; i < chain->size(); ++i)
        if (!(*data)[i].OpenRead(repo.DataPath((*chain)[i]), &error)) return Failed(error);
    RestoreOutcome outcome;
    outcome.at = at;
    outcome.volumeBytes = chain->back().volumeBytes;
    return outcome;
}

size_t PlanSlots() { return Workers::Shared().Count() + 3; }

bool ReadPlanned(const std::vector<Manifest> &chain, std::vector<File> &data, const std::vector<PlannedRange> &plan,
                 bool serial, const Deliver &deliver, std::ostream *progressOut, const char *verb,
                 uint64_t *bytesRead, bool *damaged, std::string *error) {
    *damaged = false;
    *bytesRead = 0;
    // The planned ranges of data extent by extent, in data file order.
    std::vector<size_t> order;
    for (size_t i = 0; i < plan.size(); ++i)
        if (!plan[i].zeros) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return plan[a].link != plan[b].link ? plan[a].link < plan[b].link : plan[a].extent < plan[b].extent;
    });
    std::vector<UsedExtent> used;
    for (size_t i = 0; i < order.size(); ++i) {
        const PlannedRange &r = plan[order[i]];
        if (used.empty() || used.back().link != r.link || used.back().extent != r.extent) {
            const StoredExtent &e = chain[r.link].extents[r.extent];
            used.push_back(UsedExtent{r.link, r.extent, r.dataOffset - (r.offset - e.offset), e.offset, e.length, i, 0});
        }
        ++used.back().ranges;
    }

    // Each backup's piece file, where it is one (32 bytes for each piece of
    // its data extents), open until the reads end: a file put in its place
    // meanwhile is not what was vouched for.
    std::vector<File> pieceFiles(chain.size());
    {
        size_t link = SIZE_MAX, extent = 0;
        uint64_t firstPiece = 0;
        bool usable = false;
        std::vector<uint8_t> digests;
        for (UsedExtent &x : used) {
            const Manifest &m = chain[x.link];
            if (x.link != link) {
                link = x.link, extent = 0, firstPiece = 0;
                uint64_t count = 0, size = 0;
                for (const StoredExtent &e : m.extents)
                    if (!e.zeros) count += PiecesOf(e.length);
                const std::string path = Repository(files::Parent(data[link].Path())).PiecesPath(m.number);
                std::string ignored;
                usable = files::Exists(path) && pieceFiles[link].OpenRead(path, &ignored) &&
                         pieceFiles[link].Size(&size, &ignored) && size == count * 32;
            }
            for (; extent < x.extent; ++extent)
                if (!m.extents[extent].zeros) firstPiece += PiecesOf(m.extents[extent].length);
            x.firstPiece = firstPiece;
            if (!usable || x.length > kMaxExtentBytes) continue;
            digests.resize(static_cast<size_t>(PiecesOf(x.length) * 32));
            std::string ignored;
            x.vouched = pieceFiles[link].ReadAt(firstPiece * 32, digests.data(), digests.size(), &ignored) &&
                        Sha256Hex(digests.data(), digests.size()) == m.extents[x.extent].sha256;
        }
    }
    // What is read: of a vouched extent the runs of pieces that hold planned
    // bytes, of any other all of it.
    std::vector<Span> spans;
    uint64_t total = 0;
    for (size_t i = 0; i < used.size(); ++i) {
        const UsedExtent &x = used[i];
        if (!x.vouched) {
            spans.push_back(Span{i, 0, x.length});
        } else {
            for (size_t k = x.first; k < x.first + x.ranges; ++k) {
                const PlannedRange &r = plan[order[k]];
                const uint64_t from = (r.offset - x.offset) / kHashPieceBytes * kHashPieceBytes;
                const uint64_t to = std::min(x.length, PiecesOf(r.offset + r.length - x.offset) * kHashPieceBytes);
                if (!spans.empty() && spans.back().used == i && spans.back().to >= from)
                    spans.back().to = std::max(spans.back().to, to);
                else
                    spans.push_back(Span{i, from, to});
            }
        }
    }
    for (const Span &sp : spans) total += sp.to - sp.from;

    std::vector<Mapping> mappings(chain.size());
    std::vector<const uint8_t *> mapped(chain.size(), nullptr);
    for (size_t i = 0; i < used.size(); ++i)
        if (i == 0 || used[i].link != used[i - 1].link)
            mapped[used[i].link] = mappings[used[i].link].Map(data[used[i].link].Path(), chain[used[i].link].dataBytes);
    Workers &workers = Workers::Shared(), &writer = Workers::Serial();
    std::vector<Slot> slots(PlanSlots());
    for (Slot &slot : slots) {
        slot.buffer.reset(new AlignedBuffer(kCopyBufferBytes + File::kDirectAlign));
        if (slot.buffer->data() == nullptr) return *error = "no memory for the restore buffers", false;
    }
    Progress progress(progressOut, verb, total);

    // The next read: a span's next part, or whole spans that follow it in
    // its data file, up to a buffer's worth. Parts of a span split at
    // multiples of the hash pieces, so pieces stay whole.
    size_t sp = 0, range = 0;
    uint64_t within = 0; // in the span
    auto next = [&](Slot &slot) {
        if (sp >= spans.size()) return false;
        slot.pieces.clear();
        slot.vouched.clear();
        slot.runs.clear();
        slot.failed = slot.readFailed = false;
        slot.mismatch = SIZE_MAX;
        const UsedExtent &head = used[spans[sp].used];
        slot.link = head.link;
        slot.from = head.dataOffset + spans[sp].from + within;
        // Bytes lie in the buffer as aligned as where they go: whole blocks
        // can then be written around the cache.
        slot.shift = static_cast<size_t>((head.offset + spans[sp].from + within) % File::kDirectAlign);
        slot.bytes = 0;
        while (sp < spans.size()) {
            const Span &span = spans[sp];
            const UsedExtent &x = used[span.used];
            const uint64_t at = span.from + within; // in the extent
            if (slot.bytes > 0 && (x.link != slot.link || x.dataOffset + at != slot.from + slot.bytes ||
                                   span.to - span.from > kCopyBufferBytes - slot.bytes))
                break;
            if (within == 0 && (sp == 0 || spans[sp - 1].used != span.used)) range = x.first;
            const uint64_t take = std::min<uint64_t>(span.to - at, kCopyBufferBytes - slot.bytes);
            const size_t base = slot.bytes;
            if (x.vouched)
                slot.vouched.push_back(Vouched{slot.pieces.size(), static_cast<size_t>(PiecesOf(take)),
                                               x.firstPiece + at / kHashPieceBytes});
            for (uint64_t p = 0; p < take; p += kHashPieceBytes)
                slot.pieces.push_back(Piece{base + static_cast<size_t>(p),
                                            static_cast<size_t>(std::min<uint64_t>(kHashPieceBytes, take - p)),
                                            span.used, {}});
            while (range < x.first + x.ranges && plan[order[range]].offset + plan[order[range]].length - x.offset <= at)
                ++range;
            for (size_t i = range; i < x.first + x.ranges; ++i) {
                const PlannedRange &r = plan[order[i]];
                if (r.offset - x.offset >= at + take) break;
                const uint64_t a = std::max(r.offset - x.offset, at);
                const uint64_t b = std::min(r.offset + r.length - x.offset, at + take);
                if (a < b) slot.runs.push_back(Run{base + static_cast<size_t>(a - at), x.offset + a,
                                                   static_cast<size_t>(b - a)});
            }
            slot.bytes += static_cast<size_t>(take);
            within += take;
            if (span.from + within < span.to) break; // the buffer is full
            ++sp;
            within = 0;
        }
        return true;
    };
    auto start = [&](Slot &slot) {
        const size_t number = static_cast<size_t>(&slot - slots.data());
        workers.Post(&slot.work, [&, number] {
            Slot &s = slots[number];
            if (mapped[s.link] != nullptr) {
                s.base = mapped[s.link] + s.from;
            } else {
                s.base = s.buffer->data() + s.shift;
                if (!data[s.link].ReadAt(s.from, s.buffer->data() + s.shift, s.bytes, &s.why)) {
                    s.failed = s.readFailed = true;
                    return;
                }
            }
            const uint8_t *bytes = s.base;
            auto hand = [&deliver, &s, number] {
                std::string why;
                for (const Run &run : s.runs)
                    if (!deliver(number, run.offset, s.base + run.at, run.length, &why)) {
                        s.failed = true, s.why = why;
                        return;
                    }
            };
            // The writes go first, on their own thread: they are what a
            // restore waits for; the hashing runs beside them.
            if (serial) writer.Post(&s.write, hand);
            for (Piece &p : s.pieces) {
                Sha256 hash;
                hash.Update(bytes + p.at, p.length);
                hash.Final(p.digest);
            }
            // Pieces of vouched extents against their own digests.
            for (const Vouched &v : s.vouched) {
                s.expected.resize(v.count * 32);
                if (!pieceFiles[s.link].ReadAt(v.index * 32, s.expected.data(), s.expected.size(), &s.why)) {
                    s.failed = s.readFailed = true;
                    break;
                }
                for (size_t i = 0; i < v.count; ++i)
                    if (std::memcmp(s.pieces[v.piece + i].digest, &s.expected[i * 32], 32) != 0) {
                        s.failed = true, s.mismatch = s.pieces[v.piece + i].used;
                        break;
                    }
                if (s.failed) break;
            }
            if (!serial && !s.failed) hand();
        });
    };
    // The outer hash of the extent being finished, fed in piece order.
    Sha256 outer;
    size_t current = 0;
    auto mismatch = [&](size_t i) {
        const UsedExtent &x = used[i];
        const Manifest &m = chain[x.link];
        *damaged = true;
        *error = "backup " + std::to_string(m.number) + " is damaged: extent " + std::to_string(x.extent + 1) + " (" +
                 std::to_string(x.length) + " bytes at " + std::to_string(x.offset) + ") does not match its checksum";
        return false;
    };
    // A vouched extent's pieces were checked one by one, on the workers.
    auto finish = [&](size_t i) {
        const UsedExtent &x = used[i];
        return x.vouched || outer.FinalHex() == chain[x.link].extents[x.extent].sha256 || mismatch(i);
    };
    auto retire = [&](Slot &slot) {
        workers.Wait(&slot.work);
        writer.Wait(&slot.write);
        if (slot.failed) {
            if (slot.mismatch != SIZE_MAX)
                return mismatch(slot.mismatch);
            if (slot.readFailed)
                *damaged = true, *error = "backup " + std::to_string(chain[slot.link].number) + " is damaged: " + slot.why;
            else
                *error = slot.why;
            return false;
        }
        for (const Piece &p : slot.pieces) {
            while (p.used != current)
                if (!finish(current++)) return false;
            if (!used[p.used].vouched) outer.Update(p.digest, sizeof p.digest);
        }
        *bytesRead += slot.bytes;
        progress.Add(slot.bytes);
        return true;
    };
    const size_t n = slots.size();
    size_t issued = 0, retired = 0;
    bool ok = true;
    for (;;) {
        Slot &slot = slots[issued % n];
        if (issued - retired == n) {
            if (!(ok = retire(slot))) break;
            ++retired;
        }
        if (!next(slot)) break;
        start(slot);
        ++issued;
    }
    while (ok && retired < issued) ok = retire(slots[retired++ % n]);
    // Nothing may touch a buffer once they are gone.
    for (Slot &slot : slots) {
        workers.Wait(&slot.work);
        writer.Wait(&slot.write);
    }
    progress.Done();
    return ok && (used.empty() || finish(current));
}

RestoreOutcome RestoreImage(const std::string &repoDir, uint32_t at, const std::string &image, bool force,
                            std::ostream *progressOut) {
    std::vector<Manifest> chain;
    std::vector<File> data;
    RestoreOutcome outcome = OpenChain(repoDir, at, &chain, &data);
    if (outcome.status != Status::kOk) return outcome;
    std::string error;
    switch (files::KindOf(image)) {
    case files::Kind::kAbsent: break;
    case files::Kind::kFile:
        if (!force) return Refused(image + " exists (--force replaces it)");
        break;
    case files::Kind::kFolder: return Refused(image + " is a folder");
    // A device, a pipe or a link would be replaced by a plain file.
    case files::Kind::kOther: return Refused(image + " is not a plain file");
    }
    // The repository's own files, or a new one among them, would spoil the
    // backups it restores.
    if (files::SameFile(files::Parent(image), repoDir))
        return Refused(image + " is in the repository " + repoDir);
    files::RemoveStaleTemporaries(image);
    const std::string temporary = files::TemporaryBeside(image);
    File target;
    if (!target.CreateAlways(temporary, &error)) return Failed(error);
    // A new file reads as zeros: the plan's zeros, and what no backup holds,
    // cost no write.
    bool ok = target.SetSize(outcome.volumeBytes, &error);
    // The restored bytes are not read again here: the cache would only cost
    // a copy and its pages (the flush below makes them durable either way).
    target.DirectWrites();
    bool damaged = false;
    uint64_t written = 0;
    const std::vector<PlannedRange> plan = PlanRestore(chain);
    if (ok)
        ok = ReadPlanned(
            chain, data, plan, true,
            [&target, &written](size_t, uint64_t offset, const uint8_t *bytes, size_t length, std::string *why) {
                written += length;
                return target.WriteAt(offset, bytes, length, why);
            },
            progressOut, "restoring", &outcome.bytesRead, &damaged, &error);
    if (ok) ok = target.Flush(&error);
    target.Close();
    // The folder is flushed once before the rename too: a folder that cannot
    // be flushed fails the restore while the target is still as it was.
    if (ok) ok = files::FlushFolder(files::Parent(image), &error) && files::Replace(temporary, image, &error);
    if (!ok) {
        files::Remove(temporary);
        return damaged ? Refused(error) : Failed(error);
    }
    outcome.bytesWritten = written;
    return outcome;
}

bool CompareFiles(const std::string &a, const std::string &b, Comparison *result, std::ostream *progressOut,
                  std::string *error, bool digests) {
    File fa, fb;
    if (!fa.OpenRead(a, error) || !fb.OpenRead(b, error) || !fa.Size(&result->sizeA, error) ||
        !fb.Size(&result->sizeB, error))
        return false;
    if (result->sizeA != result->sizeB) result->firstDifference = std::min(result->sizeA, result->sizeB);
    AlignedBuffer ba(kCopyBufferBytes), bb(kCopyBufferBytes);
    if (ba.data() == nullptr || bb.data() == nullptr) return *error = "no memory for the compare buffers", false;
    Sha256 ha, hb;
    Progress progress(progressOut, "comparing", std::max(result->sizeA, result->sizeB));
    for (uint64_t at = 0; at < std::max(result->sizeA, result->sizeB);) {
        const uint64_t step = kCopyBufferBytes;
        const size_t na = at < result->sizeA ? static_cast<size_t>(std::min(step, result->sizeA - at)) : 0;
        const size_t nb = at < result->sizeB ? static_cast<size_t>(std::min(step, result->sizeB - at)) : 0;
        if ((na > 0 && !fa.ReadAt(at, ba.data(), na, error)) || (nb > 0 && !fb.ReadAt(at, bb.data(), nb, error)))
            return false;
        if (digests) {
            ha.Update(ba.data(), na);
            hb.Update(bb.data(), nb);
        }
        if (result->firstDifference > at) {
            const size_t both = std::min(na, nb);
            if (std::memcmp(ba.data(), bb.data(), both) != 0)
                for (size_t i = 0; i < both; ++i)
                    if (ba.data()[i] != bb.data()[i]) {
                        result->firstDifference = at + i;
                        break;
                    }
        }
        at += std::max(na, nb);
        progress.Add(std::max(na, nb));
    }
    if (digests) {
        result->shaA = ha.FinalHex();
        result->shaB = hb.FinalHex();
    }
    return true;
}

} // namespace kvtool

#include "backup/copy.h"

#include <algorithm>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "hostio/format.h"
#include "backup/sha256.h"
#include "backup/workers.h"

namespace kvtool {

namespace {

constexpr uint64_t kProgressFrom = 256ull << 20; // shorter copies end before anyone waits
constexpr size_t kSlots = 6;                     // chunks in flight: the engine's whole memory

bool AllZero(const uint8_t *p, size_t bytes) {
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        uint64_t w[8];
        std::memcpy(w, p + i, 64);
        any |= w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7];
        if (any != 0) return false;
    }
    for (; i < bytes; ++i) any |= p[i];
    return any == 0;
}

struct Piece {
    size_t at;     // in the slot's buffer
    size_t length;
    size_t extent; // the extent it belongs to
    uint8_t digest[32];
};

// One chunk on its way: read on a worker, hashed on the workers, written here.
struct Slot {
    std::unique_ptr<AlignedBuffer> buffer;
    uint64_t source = 0; // where the chunk was read from
    size_t bytes = 0;
    size_t item = 0;     // the range or extent it is part of
    uint64_t within = 0; // its offset in that range or extent
    bool readFailed = false;
    std::string readError;
    std::vector<Piece> pieces;
    std::vector<std::pair<size_t, uint64_t>> runs; // (at in the buffer, where to) with the lengths below
    std::vector<size_t> runLengths;
    Workers::Group read, hash, write;
    bool writeFailed = false;
    std::string writeError;
};

// A chunk of the work: `length` bytes at `source`, part `within` of item `item`.
struct Segment {
    uint64_t source;
    size_t length;
    size_t item;
    uint64_t within;
};

// Runs the chunks through the slots: each one's read is queued as early as a
// slot is free, consume (here: plan, queue the hashing, write) takes them in
// order, and retire (here: the digests, in order) follows one chunk behind,
// so the writes never wait for the hashing of the chunk just written.
class Pipeline {
public:
    Pipeline(File &source, size_t chunkBytes)
        : source_(source), workers_(Workers::Shared()), writer_(Workers::Serial()) {
        for (Slot &slot : slots_) slot.buffer.reset(new AlignedBuffer(chunkBytes));
    }
    ~Pipeline() { Drain(); }

    bool Ready(std::string *error) {
        for (Slot &slot : slots_)
            if (slot.buffer->data() == nullptr) return *error = "no memory for the copy buffers", false;
        return true;
    }

    // The writes, one after the other on a thread of their own: writers of
    // one file only queue for it in the kernel (spinning there, on the
    // cores the hashing needs), and the writes are what the copy waits
    // for, so none waits in the shared queue behind reads and hashing.
    Workers &Writer() { return writer_; }

    bool Run(const std::function<bool(Segment *)> &next, const std::function<bool(Slot &)> &consume,
             const std::function<bool(Slot &)> &retire, std::string *error) {
        size_t issued = 0, done = 0;
        bool more = true;
        Slot *behind = nullptr; // consumed, not retired yet: still holds its chunk
        auto issue = [&]() {
            while (more && issued - done + (behind != nullptr ? 1 : 0) < kSlots) {
                Segment s;
                if (!next(&s)) {
                    more = false;
                    break;
                }
                Slot &slot = slots_[issued++ % kSlots];
                slot.source = s.source;
                slot.bytes = s.length;
                slot.item = s.item;
                slot.within = s.within;
                slot.readFailed = false;
                slot.writeFailed = false;
                slot.pieces.clear();
                slot.runs.clear();
                slot.runLengths.clear();
                workers_.Post(&slot.read, [this, &slot] {
                    std::string why;
                    if (!source_.ReadAt(slot.source, slot.buffer->data(), slot.bytes, &why))
                        slot.readFailed = true, slot.readError = why;
                });
            }
        };
        issue();
        while (done < issued) {
            Slot &slot = slots_[done % kSlots];
            workers_.Wait(&slot.read);
            if (slot.readFailed) return *error = slot.readError, false;
            if (!consume(slot)) return false;
            if (behind != nullptr) {
                workers_.Wait(&behind->hash);
                writer_.Wait(&behind->write);
                if (behind->writeFailed) return *error = behind->writeError, false;
                if (!retire(*behind)) return false;
            }
            behind = &slot;
            ++done;
            issue();
        }
        if (behind != nullptr) {
            workers_.Wait(&behind->hash);
            writer_.Wait(&behind->write);
            if (behind->writeFailed) return *error = behind->writeError, false;
            if (!retire(*behind)) return false;
        }
        return true;
    }

    void WaitHash(Slot &slot) { workers_.Wait(&slot.hash); }

    // Queues the hashing of the slot's pieces, a few pieces a task.
    void Hash(Slot &slot) {
        const size_t n = slot.pieces.size(), tasks = std::max<size_t>(1, std::min<size_t>(n, workers_.Count()));
        for (size_t t = 0; t < tasks; ++t)
            workers_.Post(&slot.hash, [&slot, t, tasks, n] {
                for (size_t i = t * n / tasks; i < (t + 1) * n / tasks; ++i) {
                    Piece &p = slot.pieces[i];
                    Sha256 hash;
                    hash.Update(slot.buffer->data() + p.at, p.length);
                    hash.Final(p.digest);
                }
            },
            true); // before the reads queued ahead: the writes wait for these first
    }

private:
    // Nothing may touch a buffer once the pipeline is gone.
    void Drain() {
        for (Slot &slot : slots_) {
            workers_.Wait(&slot.read);
            workers_.Wait(&slot.hash);
            writer_.Wait(&slot.write);
        }
    }

    File &source_;
    Workers &workers_, &writer_;
    Slot slots_[kSlots];
};

// Splits [at, at + length) of a slot into hash pieces, continuing an extent
// whose first `within` bytes came before.
void AddPieces(Slot &slot, size_t at, size_t length, size_t extent) {
    for (size_t p = 0; p < length; p += kHashPieceBytes)
        slot.pieces.push_back(Piece{at + p, std::min(kHashPieceBytes, length - p), extent, {}});
}

} // namespace

std::string ExtentChecksum(const void *data, size_t bytes) {
    Sha256 outer;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t at = 0; at < bytes; at += kHashPieceBytes) {
        uint8_t digest[32];
        Sha256 piece;
        piece.Update(p + at, std::min(kHashPieceBytes, bytes - at));
        piece.Final(digest);
        outer.Update(digest, sizeof digest);
    }
    return outer.FinalHex();
}

Progress::Progress(std::ostream *err, const std::string &verb, uint64_t totalBytes)
    : err_(totalBytes >= kProgressFrom ? err : nullptr), verb_(verb), total_(totalBytes),
#ifdef _WIN32
      terminal_(_isatty(2) != 0)
#else
      terminal_(isatty(2) != 0)
#endif
{
}

void Progress::Add(uint64_t bytes) {
    done_ += bytes;
    if (err_ == nullptr) return;
    // Redrawn at each per cent on a terminal; elsewhere a line per quarter.
    const int percent = static_cast<int>(done_ * 100 / total_);
    const int step = terminal_ ? percent : percent / 25 * 25;
    if (step == shown_) return;
    shown_ = step;
    *err_ << (terminal_ ? "\r" : "") << verb_ << " " << FormatBytes(done_) << " of " << FormatBytes(total_) << " ("
          << percent << " %)" << (terminal_ ? "  " : "\n") << std::flush;
}

void Progress::Done() {
    if (err_ != nullptr && shown_ >= 0 && terminal_) *err_ << "\n" << std::flush;
    err_ = nullptr;
}

bool CopyRanges(File &source, const std::vector<ByteRange> &ranges, File &data, File &pieces, HeldPieces *held,
                size_t chunkBytes, bool dropZeros, Progress &progress, std::vector<StoredExtent> *extents,
                uint64_t *dataBytes, const std::function<void(uint64_t)> &chunkDone, std::string *error) {
    Pipeline pipe(source, chunkBytes);
    if (!pipe.Ready(error)) return false;
    // Chunks never span two ranges, and end on the volume's pieces but at a
    // range's end: no piece is cut in two.
    size_t range = 0;
    uint64_t within = 0;
    auto next = [&](Segment *s) {
        while (range < ranges.size() && within >= ranges[range].length) ++range, within = 0;
        if (range >= ranges.size()) return false;
        const uint64_t at = ranges[range].offset + within;
        uint64_t n = std::min<uint64_t>(chunkBytes, ranges[range].length - within);
        if (within + n < ranges[range].length && (at + n) / kHashPieceBytes * kHashPieceBytes > at)
            n = (at + n) / kHashPieceBytes * kHashPieceBytes - at;
        *s = Segment{at, static_cast<size_t>(n), range, within};
        within += n;
        return true;
    };
    // Extents are numbered as they open; the one open now and the end (in
    // the volume) it has reached.
    const size_t first = extents->size();
    bool open = false, openZeros = false;
    uint64_t openEnd = 0;
    uint64_t copied = 0;
    static constexpr size_t kSkipped = SIZE_MAX;
    uint8_t zeros[32];
    ZeroPieceDigest(kHashPieceBytes, zeros);
    // The slot's pieces: cut on the volume's 64 KiB pieces, so that an
    // extent's pieces are the volume's (its first may be shorter, and then
    // ends it).
    struct Cut {
        size_t at, length; // in the slot's buffer
        bool zero;
    };
    std::vector<Cut> cuts;
    auto consume = [&](Slot &slot) {
        const uint8_t *bytes = slot.buffer->data();
        cuts.clear();
        for (size_t p = 0; p < slot.bytes;) {
            const size_t length = static_cast<size_t>(
                std::min<uint64_t>(slot.bytes - p, kHashPieceBytes - (slot.source + p) % kHashPieceBytes));
            cuts.push_back(Cut{p, length, AllZero(bytes + p, length)});
            p += length;
        }
        // Against what the chain holds, the pieces' digests decide what is
        // stored: the hashing comes before the plan.
        if (held != nullptr) {
            for (const Cut &c : cuts)
                if (!c.zero) slot.pieces.push_back(Piece{c.at, c.length, kSkipped, {}});
            pipe.Hash(slot);
            pipe.WaitHash(slot);
        }
        // Pieces of zeros are stored in neither copy: a full copy leaves them
        // out (a restore starts from zeros), an increment records them as an
        // extent of zeros (they must overwrite what the chain held there).
        // Pieces the chain holds already are left out of an increment.
        size_t hashed = 0; // the next of slot.pieces, with held
        for (const Cut &c : cuts) {
            const bool zero = c.zero;
            const size_t p = c.at, length = c.length;
            const uint64_t at = slot.source + p;
            Piece *piece = held != nullptr && !zero ? &slot.pieces[hashed++] : nullptr;
            if (held != nullptr) {
                uint8_t shortZeros[32];
                const uint8_t *fresh = zero ? zeros : piece->digest;
                if (zero && length != kHashPieceBytes) ZeroPieceDigest(length, shortZeros), fresh = shortZeros;
                uint8_t chain[32];
                if (held->Digest(at, length, chain) && std::memcmp(chain, fresh, 32) == 0) {
                    open = false;
                    continue;
                }
            }
            if (zero && dropZeros) {
                open = false;
                continue;
            }
            // An extent of data goes on only after whole pieces.
            if (!open || openZeros != zero || openEnd != at ||
                (!zero && (extents->back().length % kHashPieceBytes != 0 || extents->back().length >= kMaxExtentBytes))) {
                extents->push_back(StoredExtent{at, 0, {}, zero});
                open = true;
                openZeros = zero;
            }
            extents->back().length += length;
            openEnd = at + length;
            if (zero) continue;
            if (piece != nullptr) piece->extent = extents->size() - 1;
            else slot.pieces.push_back(Piece{p, length, extents->size() - 1, {}});
            if (!slot.runs.empty() && slot.runs.back().first + slot.runLengths.back() == p)
                slot.runLengths.back() += length;
            else
                slot.runs.emplace_back(p, *dataBytes), slot.runLengths.push_back(length);
            *dataBytes += length;
        }
        if (held != nullptr)
            slot.pieces.erase(std::remove_if(slot.pieces.begin(), slot.pieces.end(),
                                             [&](const Piece &p) { return p.extent == kSkipped; }),
                              slot.pieces.end());
        // The next range starts its own extent, even where it touches this one.
        if (slot.within + slot.bytes >= ranges[slot.item].length) open = false;
        if (held == nullptr) pipe.Hash(slot);
        // Written on the writer's thread: this one hands out work.
        pipe.Writer().Post(&slot.write, [&data, &slot] {
            std::string why;
            for (size_t i = 0; i < slot.runs.size() && !slot.writeFailed; ++i)
                if (!data.WriteAt(slot.runs[i].second, slot.buffer->data() + slot.runs[i].first, slot.runLengths[i],
                                  &why))
                    slot.writeFailed = true, slot.writeError = why;
        });
        copied += slot.bytes;
        progress.Add(slot.bytes);
        if (chunkDone) chunkDone(copied);
        return true;
    };
    // The outer hash of the extent being finished, fed in piece order; the
    // digests themselves go to the piece file, in the same order.
    Sha256 outer;
    size_t current = first;
    auto close = [&](size_t i) {
        if (!(*extents)[i].zeros) (*extents)[i].sha256 = outer.FinalHex();
    };
    std::vector<uint8_t> digests;
    uint64_t digestsAt = 0;
    auto spill = [&](size_t from) {
        if (digests.empty() || digests.size() < from) return true;
        if (!pieces.WriteAt(digestsAt, digests.data(), digests.size(), error)) return false;
        digestsAt += digests.size();
        digests.clear();
        return true;
    };
    auto retire = [&](Slot &slot) {
        for (const Piece &p : slot.pieces) {
            while (p.extent != current) close(current++);
            outer.Update(p.digest, sizeof p.digest);
            digests.insert(digests.end(), p.digest, p.digest + sizeof p.digest);
        }
        return spill(64 << 10);
    };
    if (!pipe.Run(next, consume, retire, error) || !spill(0)) return false;
    while (current < extents->size()) close(current++);
    return true;
}

namespace {

// A backup's data read and checked extent by extent, and written to the
// target where there is one.
bool Replay(File &data, const Manifest &manifest, File *target, size_t chunkBytes, Progress &progress,
            bool *damaged, std::string *error) {
    *damaged = false;
    // Extents of zeros hold no data: they overwrite what earlier backups put
    // there, in any order with the others (no two extents overlap).
    for (const StoredExtent &e : manifest.extents)
        if (e.zeros && target != nullptr && !target->Zero(e.offset, e.length, error)) return false;
    Pipeline pipe(data, chunkBytes);
    if (!pipe.Ready(error)) return false;
    size_t extent = 0;
    uint64_t within = 0, from = 0;
    auto next = [&](Segment *s) {
        while (extent < manifest.extents.size() &&
               (manifest.extents[extent].zeros || within >= manifest.extents[extent].length))
            ++extent, within = 0;
        if (extent >= manifest.extents.size()) return false;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunkBytes, manifest.extents[extent].length - within));
        *s = Segment{from, n, extent, within};
        within += n;
        from += n;
        return true;
    };
    auto consume = [&](Slot &slot) {
        AddPieces(slot, 0, slot.bytes, slot.item);
        pipe.Hash(slot);
        // Written on the writer's thread too: this thread only hands the
        // chunks out, so the reads, the writes and the hashing run side by side.
        const uint64_t at = manifest.extents[slot.item].offset + slot.within;
        if (target != nullptr)
            pipe.Writer().Post(&slot.write, [target, &slot, at] {
                std::string why;
                if (!target->WriteAt(at, slot.buffer->data(), slot.bytes, &why))
                    slot.writeFailed = true, slot.writeError = why;
            });
        progress.Add(slot.bytes);
        return true;
    };
    Sha256 outer;
    size_t current = 0;
    auto finish = [&](size_t i) {
        if (manifest.extents[i].zeros || outer.FinalHex() == manifest.extents[i].sha256) return true;
        *damaged = true;
        *error = "backup " + std::to_string(manifest.number) + " is damaged: extent " + std::to_string(i + 1) + " (" +
                 std::to_string(manifest.extents[i].length) + " bytes at " +
                 std::to_string(manifest.extents[i].offset) + ") does not match its checksum";
        return false;
    };
    auto retire = [&](Slot &slot) {
        for (const Piece &p : slot.pieces) {
            while (p.extent != current)
                if (!finish(current++)) return false;
            outer.Update(p.digest, sizeof p.digest);
        }
        return true;
    };
    if (!pipe.Run(next, consume, retire, error)) {
        if (!*damaged && error->find("cannot read") == 0)
            *damaged = true, *error = "backup " + std::to_string(manifest.number) + " is damaged: " + *error;
        return false;
    }
    while (current < manifest.extents.size())
        if (!finish(current++)) return false;
    return true;
}

} // namespace

bool ApplyBackup(File &data, const Manifest &manifest, File &target, size_t chunkBytes, Progress &progress,
                 bool *damaged, std::string *error) {
    return Replay(data, manifest, &target, chunkBytes, progress, damaged, error);
}

bool CheckBackup(File &data, const Manifest &manifest, size_t chunkBytes, bool *damaged, std::string *error) {
    Progress quiet(nullptr, "", 0);
    return Replay(data, manifest, nullptr, chunkBytes, quiet, damaged, error);
}

} // namespace kvtool

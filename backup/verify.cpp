/*
 * Compares a backup with a disk image, and checks a repository against itself. The image
 * comparison has two passes: ReadPlanned hands over the backup's data to compare, then the image's
 * allocated stretches outside that data are read on the shared workers and must be zero. Both
 * passes use the same slot buffers and lower one atomic offset, so the least difference wins
 * whatever order pieces finish in. The repository check reads the manifests first, then follows
 * parent links and reads data files only for those that passed.
 */
#include "backup/verify.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>

#include "backup/copy.h"
#include "backup/repository.h"
#include "backup/restore.h"
#include "backup/workers.h"
#include "hostio/file_io.h"

namespace kvtool {

namespace {

// The index of the first byte that is not zero, or `bytes`.
size_t FirstNonZero(const uint8_t *p, size_t bytes) {
    size_t i = 0;
    // A nonzero word only stops this loop; the byte loop then finds the place in it, and also
    // covers a tail under 8 bytes. With 20 bytes and the first nonzero at 13, i stops at 8, then
    // steps to 13.
    for (; i + 8 <= bytes; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word != 0) break;
    }
    while (i < bytes && p[i] == 0) ++i;
    return i;
}

// The least of the differences found, from any thread.
void NoteDifference(std::atomic<uint64_t> &first, uint64_t at) {
    uint64_t seen = first.load();
    // A failed exchange reloads seen, so the loop ends once at is stored or another thread has
    // stored something no greater.
    while (at < seen && !first.compare_exchange_weak(seen, at)) {
    }
}

} // namespace

VerifyOutcome VerifyImage(const std::string &repo, uint32_t at, const std::string &imagePath, std::ostream *progressOut) {
    VerifyOutcome outcome;
    std::vector<Manifest> chain;
    std::vector<File> data;
    const RestoreOutcome opened = OpenChain(repo, at, &chain, &data);
    outcome.status = opened.status;
    outcome.error = opened.error;
    if (opened.status != Status::kOk) return outcome;
    outcome.at = opened.at;
    outcome.volumeBytes = opened.volumeBytes;
    File image;
    std::string error;
    if (!image.OpenRead(imagePath, &error) || !image.Size(&outcome.imageBytes, &error))
        return outcome.status = Status::kFailed, outcome.error = error, outcome;
    // Past the shorter of the two nothing is compared: the sizes differ there.
    const uint64_t common = std::min(outcome.imageBytes, outcome.volumeBytes);
    // Differing sizes count as a difference at the shorter one's end: an image of 100 bytes
    // against a volume of 120 starts at 100, and only a lower offset replaces it.
    std::atomic<uint64_t> first(outcome.imageBytes != outcome.volumeBytes ? common : UINT64_MAX);
    std::atomic<uint64_t> compared(0), checked(0);
    std::vector<std::unique_ptr<AlignedBuffer>> scratch(PlanSlots());
    for (auto &buffer : scratch) {
        buffer.reset(new AlignedBuffer(kCopyBufferBytes));
        if (buffer->data() == nullptr)
            return outcome.status = Status::kFailed, outcome.error = "no memory for the compare buffers", outcome;
    }

    // The backup's data against the image's bytes at the same places.
    const std::vector<PlannedRange> plan = PlanRestore(chain);
    bool damaged = false;
    uint64_t read = 0;
    const bool ok = ReadPlanned(
        chain, data, plan, false,
        [&](size_t slot, uint64_t offset, const uint8_t *bytes, size_t length, std::string *why) {
            // Returning true keeps the read going, so the backup's data past the image's end does
            // not stop the pass.
            if (offset >= common) return true;
            // A piece across the end is cut: offset 4096, length 4096 and common 6000 give n =
            // 1904.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(length, common - offset));
            uint8_t *theirs = scratch[slot]->data();
            if (!image.ReadAt(offset, theirs, n, why)) return false;
            if (std::memcmp(bytes, theirs, n) != 0)
                for (size_t i = 0; i < n; ++i)
                    if (bytes[i] != theirs[i]) {
                        NoteDifference(first, offset + i);
                        break;
                    }
            compared += n;
            return true;
        },
        progressOut, "verifying", &read, &damaged, &error);
    if (!ok) return outcome.status = damaged ? Status::kBadInput : Status::kFailed, outcome.error = error, outcome;

    // Everywhere else the backup holds zeros: the image's holes there are
    // equal unread, its allocated stretches are read.
    std::vector<ByteRange> zeros;
    {
        // p never goes back, which relies on the plan and the stretches both coming in ascending
        // order. Planned ranges marked zeros are passed over, so the image's bytes there are
        // checked too.
        size_t p = 0;
        uint64_t from = 0, start = 0, end = 0;
        while (from < common && image.NextData(from, common, &start, &end)) {
            // The stretch less the backup's data ranges.
            for (uint64_t next = start; next < end;) {
                while (p < plan.size() && (plan[p].zeros || plan[p].offset + plan[p].length <= next)) ++p;
                if (p == plan.size() || plan[p].offset >= end) {
                    zeros.push_back(ByteRange{next, end - next});
                    break;
                }
                // For a stretch [0, 100) and data at 30 of length 20, this adds {0, 30}, next
                // becomes 50, and the following turn adds {50, 50}. Data reaching past end
                // finishes the loop with p left in place for the next stretch.
                if (plan[p].offset > next) zeros.push_back(ByteRange{next, plan[p].offset - next});
                next = plan[p].offset + plan[p].length;
            }
            from = end;
        }
    }
    uint64_t toCheck = 0;
    for (const ByteRange &r : zeros) toCheck += r.length;
    Progress progress(progressOut, "checking", toCheck);
    Workers &workers = Workers::Shared();
    struct Check {
        Workers::Group group;
        bool failed = false;
        std::string why;
    };
    std::vector<Check> checks(scratch.size());
    size_t issued = 0;
    bool failed = false;
    for (const ByteRange &r : zeros)
        for (uint64_t done = 0; done < r.length && !failed;) {
            const size_t slot = issued++ % checks.size();
            Check &c = checks[slot];
            // Slots are taken in turn, so with 4 of them the fifth piece waits for the first. The
            // wait must come before c.failed is read or the buffer reused, as the task writes both
            // without a lock.
            workers.Wait(&c.group);
            if (c.failed) {
                error = c.why, failed = true;
                break;
            }
            const uint64_t offset = r.offset + done;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyBufferBytes, r.length - done));
            // slot, offset and n are copied because they go out of scope before the task may run.
            // The rest is captured by reference, so the function must not return before the waits
            // below.
            workers.Post(&c.group, [&, slot, offset, n] {
                Check &mine = checks[slot];
                uint8_t *bytes = scratch[slot]->data();
                if (!image.ReadAt(offset, bytes, n, &mine.why)) {
                    mine.failed = true;
                    return;
                }
                const size_t i = FirstNonZero(bytes, n);
                if (i < n) NoteDifference(first, offset + i);
                checked += n;
            });
            done += n;
            progress.Add(n);
        }
    // Reached after a failure too, since tasks still running use this function's locals. The first
    // error noted is kept.
    for (Check &c : checks) {
        workers.Wait(&c.group);
        if (c.failed && !failed) error = c.why, failed = true;
    }
    progress.Done();
    if (failed) return outcome.status = Status::kFailed, outcome.error = error, outcome;
    // A difference leaves status at kOk, so callers must look at firstDifference as well.
    outcome.firstDifference = first.load();
    outcome.dataCompared = compared.load();
    outcome.zerosChecked = checked.load();
    return outcome;
}

bool RepositoryCheck::Sound() const {
    // With status kOk, an empty list of backups passes, as all_of is true for it.
    return status == Status::kOk &&
           std::all_of(backups.begin(), backups.end(), [](const Backup &b) { return b.problem.empty(); });
}

RepositoryCheck CheckRepository(const std::string &dir, std::ostream *progressOut) {
    RepositoryCheck check;
    const Repository repo(dir);
    if (!files::IsFolder(dir)) return check.status = Status::kBadInput, check.error = dir + ": no such repository", check;
    if (!repo.Exists())
        return check.status = Status::kBadInput, check.error = dir + " is not a backup repository", check;
    RepositoryIdentity identity;
    std::string error;
    if (!repo.ReadIdentity(&identity, &error)) return check.status = Status::kBadInput, check.error = error, check;

    // Each manifest read once: a chain's links are looked up, not read again.
    std::map<uint32_t, Manifest> sound;
    for (uint32_t number : Repository::NumbersIn(files::List(dir))) {
        RepositoryCheck::Backup b;
        b.number = number;
        Manifest m;
        // A manifest that fails here or belongs to another volume is listed with its problem but
        // kept out of sound, so backups built on it are reported as broken chains.
        if (!repo.ReadManifest(number, &m, &b.problem)) {
            check.backups.push_back(b);
            continue;
        }
        b.full = m.full;
        b.dataBytes = m.dataBytes;
        if (m.volume != identity.Label() || m.volumeBytes != identity.volumeBytes)
            b.problem = "it is not of this repository's volume (" + identity.Label() + "): " + m.volume;
        else
            sound.emplace(number, std::move(m));
        check.backups.push_back(b);
    }
    for (RepositoryCheck::Backup &b : check.backups) {
        if (!b.problem.empty()) continue;
        const Manifest &m = sound.at(b.number);
        // Every link back to its full copy there and sound.
        for (uint32_t parent = m.parent, child = m.number; parent != 0;) {
            // child names the link that breaks, not the backup being checked: if 4 needs 3 and 3
            // needs a missing 2, backup 4 also reports that 3 needs 2. Parent 0 ends the chain.
            const auto link = sound.find(parent);
            if (link == sound.end()) {
                b.problem = "broken chain: backup " + std::to_string(child) + " needs backup " +
                            std::to_string(parent) + ", which is missing or damaged";
                break;
            }
            child = parent;
            parent = link->second.parent;
        }
        if (!b.problem.empty()) continue;
        // Every extent of its data file read and checked.
        std::vector<Manifest> one{m};
        // Only this backup's own data file is opened; its parents' files are read in their own
        // turns.
        std::vector<File> data(1);
        if (!repo.DataSound(one, &b.problem)) continue;
        if (!data[0].OpenRead(repo.DataPath(m), &b.problem)) continue;
        std::vector<PlannedRange> whole;
        const std::vector<uint64_t> offsets = DataOffsets(m);
        for (size_t k = 0; k < m.extents.size(); ++k)
            if (!m.extents[k].zeros)
                whole.push_back(PlannedRange{m.extents[k].offset, m.extents[k].length, 0, k, offsets[k], false});
        bool damaged = false;
        uint64_t read = 0;
        const std::string verb = "checking backup " + std::to_string(m.number) + ":";
        // The callback accepts everything because the checking is ReadPlanned's own. A failure
        // leaves its reason in b.problem, and the loop goes on to the next backup.
        ReadPlanned(one, data, whole, false,
                    [](size_t, uint64_t, const uint8_t *, size_t, std::string *) { return true; }, progressOut,
                    verb.c_str(), &read, &damaged, &b.problem);
        check.bytesRead += read;
    }
    return check;
}

} // namespace kvtool

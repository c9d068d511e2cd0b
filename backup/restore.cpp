#include "backup/restore.h"

#include <algorithm>
#include <cstring>

#include "backup/copy.h"
#include "hostio/file_io.h"
#include "backup/repository.h"
#include "backup/sha256.h"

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

} // namespace

RestoreOutcome RestoreImage(const std::string &repoDir, uint32_t at, const std::string &image, bool force,
                            std::ostream *progressOut) {
    const Repository repo(repoDir);
    if (!files::IsFolder(repoDir)) return Refused(repoDir + ": no such repository");
    if (!repo.Exists()) return Refused(repoDir + " is not a backup repository");
    const uint32_t last = repo.Last();
    if (last == 0) return Refused(repoDir + " holds no backup yet");
    if (at == 0) at = last;
    if (at > last)
        return Refused("--at " + std::to_string(at) + ": the repository's chain ends at backup " +
                       std::to_string(last));
    std::vector<Manifest> chain;
    std::string error;
    if (!repo.Chain(at, &chain, &error) || !repo.DataSound(chain, &error)) return Refused(error);
    // A manifest copied in from another repository is of another volume.
    RepositoryIdentity identity;
    if (!repo.ReadIdentity(&identity, &error)) return Refused(error);
    for (const Manifest &m : chain)
        if (m.volume != identity.Label() || m.volumeBytes != identity.volumeBytes)
            return Refused("backup " + std::to_string(m.number) + " is not of this repository's volume (" +
                           identity.Label() + "): " + m.volume);
    uint64_t total = 0;
    std::vector<File> data(chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
        if (!data[i].OpenRead(repo.DataPath(chain[i]), &error)) return Failed(error);
        total += chain[i].dataBytes;
    }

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
    RestoreOutcome outcome;
    outcome.at = at;
    outcome.volumeBytes = chain.back().volumeBytes;
    bool ok = target.SetSize(outcome.volumeBytes, &error);
    // The restored bytes are not read again here: the cache would only cost
    // a copy and its pages (the flush below makes them durable either way).
    target.DirectWrites();
    Progress progress(progressOut, "restoring", total);
    bool damaged = false;
    for (size_t i = 0; ok && i < chain.size(); ++i)
        ok = ApplyBackup(data[i], chain[i], target, kCopyBufferBytes, progress, &damaged, &error);
    progress.Done();
    if (ok) ok = target.Flush(&error);
    target.Close();
    // The folder is flushed once before the rename too: a folder that cannot
    // be flushed fails the restore while the target is still as it was.
    if (ok) ok = files::FlushFolder(files::Parent(image), &error) && files::Replace(temporary, image, &error);
    if (!ok) {
        files::Remove(temporary);
        return damaged ? Refused(error) : Failed(error);
    }
    outcome.bytesWritten = total;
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

#include "tools/copy.h"

#include <algorithm>
#include <cstring>

#include "tools/report.h"
#include "tools/sha256.h"

namespace kvtool {

namespace {

constexpr uint64_t kProgressFrom = 256ull << 20; // shorter copies end before anyone waits
constexpr size_t kZeroPiece = 64u << 10;         // a full copy drops zeros in pieces this large

bool AllZero(const uint8_t *p, size_t bytes) {
    uint64_t any = 0;
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        any |= word;
        if ((i & 4095) == 4088 && any != 0) return false;
    }
    for (size_t i = bytes & ~size_t{7}; i < bytes; ++i) any |= p[i];
    return any == 0;
}

} // namespace

Progress::Progress(std::ostream *err, const std::string &verb, uint64_t totalBytes)
    : err_(totalBytes >= kProgressFrom ? err : nullptr), verb_(verb), total_(totalBytes) {}

void Progress::Add(uint64_t bytes) {
    done_ += bytes;
    if (err_ == nullptr) return;
    const int percent = static_cast<int>(done_ * 100 / total_);
    if (percent == shown_) return;
    shown_ = percent;
    *err_ << "\r" << verb_ << " " << FormatBytes(done_) << " of " << FormatBytes(total_) << " (" << percent << " %)  "
          << std::flush;
}

void Progress::Done() {
    if (err_ != nullptr && shown_ >= 0) *err_ << "\n" << std::flush;
    err_ = nullptr;
}

bool CopyRanges(File &source, const std::vector<ByteRange> &ranges, File &data, AlignedBuffer &buffer,
                bool dropZeros, Progress &progress, std::vector<StoredExtent> *extents, uint64_t *dataBytes,
                const std::function<void(uint64_t)> &chunkDone, std::string *error) {
    uint64_t copied = 0;
    for (const ByteRange &range : ranges) {
        Sha256 hash;
        bool open = false; // an extent is being written
        StoredExtent extent;
        auto close = [&]() {
            if (!open) return;
            extent.sha256 = hash.FinalHex();
            extents->push_back(extent);
            open = false;
        };
        for (uint64_t done = 0; done < range.length;) {
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), range.length - done));
            const uint64_t at = range.offset + done;
            if (!source.ReadAt(at, buffer.data(), chunk, error)) return false;
            // Pieces: the whole chunk, or zero-free stretches of it.
            const size_t piece = dropZeros ? kZeroPiece : chunk;
            for (size_t p = 0; p < chunk;) {
                const size_t n = std::min(piece, chunk - p);
                if (dropZeros && AllZero(buffer.data() + p, n)) {
                    close();
                    p += n;
                    continue;
                }
                size_t run = n; // zero-free pieces written in one go
                while (dropZeros && p + run < chunk) {
                    const size_t next = std::min(piece, chunk - p - run);
                    if (AllZero(buffer.data() + p + run, next)) break;
                    run += next;
                }
                if (!open) {
                    extent = StoredExtent{at + p, 0, {}};
                    open = true;
                }
                hash.Update(buffer.data() + p, run);
                if (!data.WriteAt(*dataBytes, buffer.data() + p, run, error)) return false;
                *dataBytes += run;
                extent.length += run;
                p += run;
            }
            done += chunk;
            copied += chunk;
            progress.Add(chunk);
            if (chunkDone) chunkDone(copied);
        }
        close();
    }
    return true;
}

bool ApplyBackup(File &data, const Manifest &manifest, File &target, AlignedBuffer &buffer, Progress &progress,
                 std::string *error) {
    uint64_t from = 0;
    for (size_t i = 0; i < manifest.extents.size(); ++i) {
        const StoredExtent &e = manifest.extents[i];
        Sha256 hash;
        for (uint64_t done = 0; done < e.length;) {
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), e.length - done));
            if (!data.ReadAt(from, buffer.data(), chunk, error)) {
                *error = "backup " + std::to_string(manifest.number) + " is damaged: " + *error;
                return false;
            }
            hash.Update(buffer.data(), chunk);
            if (!target.WriteAt(e.offset + done, buffer.data(), chunk, error)) return false;
            from += chunk;
            done += chunk;
            progress.Add(chunk);
        }
        if (hash.FinalHex() != e.sha256)
            return *error = "backup " + std::to_string(manifest.number) + " is damaged: extent " +
                            std::to_string(i + 1) + " (" + std::to_string(e.length) + " bytes at " +
                            std::to_string(e.offset) + ") does not match its checksum",
                   false;
    }
    return true;
}

} // namespace kvtool

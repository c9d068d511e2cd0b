// `kestrovan restore` and `kestrovan verify`: the image as at a backup,
// rebuilt from the repository's full copy and increments.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "hostio/status.h"

namespace kvtool {

struct RestoreOutcome {
    Status status = Status::kOk; // kFailed: the storage failed; kBadInput: bad input
    std::string error;
    uint32_t at = 0;        // the backup restored
    uint64_t volumeBytes = 0;
    uint64_t bytesWritten = 0;
};

// Rebuilds the image as at backup `at` (0: the last) into `image`: written to
// a temporary file beside it, renamed over it when complete. An existing
// image is replaced only with `force`, and only a plain file outside the
// repository's folder. Every checksum is checked; a broken chain or a
// damaged backup writes nothing.
RestoreOutcome RestoreImage(const std::string &repo, uint32_t at, const std::string &image, bool force,
                            std::ostream *progress);

// The first byte where two files differ (UINT64_MAX when equal; sizes count
// too) and, with digests, the SHA-256 of each.
struct Comparison {
    std::string shaA, shaB;
    uint64_t firstDifference = UINT64_MAX;
    uint64_t sizeA = 0, sizeB = 0;
};
bool CompareFiles(const std::string &a, const std::string &b, Comparison *result, std::ostream *progress,
                  std::string *error, bool digests = true);


} // namespace kvtool

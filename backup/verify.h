// `kestrovan verify`: a backup against an image, and a repository against
// itself, each at the cost of the data and not of the volume.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "hostio/status.h"

namespace kvtool {

struct VerifyOutcome {
    Status status = Status::kOk; // kBadInput: a broken chain or a damaged backup; kFailed: the storage
    std::string error;
    uint32_t at = 0;
    uint64_t volumeBytes = 0, imageBytes = 0;
    uint64_t firstDifference = UINT64_MAX; // UINT64_MAX: the image is the backup's, byte for byte
    uint64_t dataCompared = 0; // the backup's bytes of data compared with the image's
    uint64_t zerosChecked = 0; // the image's data where the backup holds zeros, read to check them
};

// Whether `image` is what restoring backup `at` (0: the last) would give,
// without writing it: the backup's data, read and checked as a restore
// reads it, against the image's bytes there; elsewhere the backup holds
// zeros, so only the image's allocated stretches there are read (a hole
// against zeros is equal unread). Sizes that differ are a difference.
VerifyOutcome VerifyImage(const std::string &repo, uint32_t at, const std::string &image, std::ostream *progress);

// The repository's own integrity: every manifest (its checksum and fields,
// its volume the repository's, its parents there), every data file (there,
// of its manifest's size) and every extent's checksum.
struct RepositoryCheck {
    Status status = Status::kOk; // not kOk: no repository to check (error says why)
    std::string error;
    struct Backup {
        uint32_t number = 0;
        bool full = false;
        uint64_t dataBytes = 0;
        std::string problem; // empty: sound
    };
    std::vector<Backup> backups; // by number
    uint64_t bytesRead = 0;
    bool Sound() const;
};
RepositoryCheck CheckRepository(const std::string &repo, std::ostream *progress);

} // namespace kvtool

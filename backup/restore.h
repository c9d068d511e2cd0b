// `kestrovan restore` and `kestrovan verify`: the image as at a backup,
// rebuilt from the repository's full copy and increments.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "backup/repository.h"
#include "hostio/file_io.h"
#include "hostio/status.h"

namespace kvtool {

struct RestoreOutcome {
    Status status = Status::kOk; // kFailed: the storage failed; kBadInput: bad input
    std::string error;
    uint32_t at = 0;        // the backup restored
    uint64_t volumeBytes = 0;
    uint64_t bytesWritten = 0; // the image's bytes from the repository, each written once
    uint64_t bytesRead = 0;    // of the data files: the pieces that hold any of them (whole extents where no piece file vouches)
};

// One range of the image as at the chain's last backup and where its bytes
// are: the `length` bytes at `offset` of the volume are those at `dataOffset`
// of the data file of chain[link], inside its extent number `extent` (from
// 0, in manifest order), or zeros.
struct PlannedRange {
    uint64_t offset = 0;
    uint64_t length = 0;
    size_t link = 0;
    size_t extent = 0;
    uint64_t dataOffset = 0; // unused for zeros
    bool zeros = false;
};

// The plan of a restore from `chain` (a full copy first, then its increments,
// as Repository::Chain gives it): for each range that any backup of the chain
// holds, the newest one that holds it, in volume order, no two overlapping.
// What no backup holds reads as zeros and is not listed (a full copy leaves
// its zeros out). Written in this order, each range once, the plan gives
// the image of the chain's last backup; merged into one full copy, it is
// that backup on its own.
std::vector<PlannedRange> PlanRestore(const std::vector<Manifest> &chain);

// Where each extent of a manifest starts in its data file (the extents' bytes
// lie one after the other, in manifest order; zeros hold none).
std::vector<uint64_t> DataOffsets(const Manifest &manifest);

// The chain that rebuilds backup `at` (0: the last), every manifest and data
// file checked as a restore checks them (the chain of one volume, the
// repository's own), each data file open for reading. On a fault, the
// outcome says why (kBadInput for the repository's faults).
RestoreOutcome OpenChain(const std::string &repo, uint32_t at, std::vector<Manifest> *chain,
                         std::vector<File> *data);

// Reads the data the plan takes from the chain's data files, in parallel,
// checking every byte it hands on: where a backup's piece file vouches for
// an extent (its digests there hash to the extent's checksum), only the
// pieces that hold planned ranges are read, each checked against its
// digest; any other extent that holds a planned range is read whole and
// checked against its checksum. An extent that holds none is not read. `deliver` gets each planned range's bytes
// once (a range may come in more than one call), at its volume offset: on one
// thread of its own, in the order of the reads, with `serial`; else on the
// reading threads, with the number of a buffer of kCopyBufferBytes
// (0 to PlanSlots() - 1) that is its own until it returns. Progress on
// `progress` as "VERB 12 MiB of 49 MiB". False on the first fault, with
// *damaged set for the repository's faults (not the storage's or deliver's).
using Deliver = std::function<bool(size_t slot, uint64_t offset, const uint8_t *bytes, size_t length,
                                   std::string *error)>;
bool ReadPlanned(const std::vector<Manifest> &chain, std::vector<File> &data, const std::vector<PlannedRange> &plan,
                 bool serial, const Deliver &deliver, std::ostream *progress, const char *verb, uint64_t *bytesRead,
                 bool *damaged, std::string *error);
// Reads in flight in ReadPlanned.
size_t PlanSlots();

// Rebuilds the image as at backup `at` (0: the last) into `image`: written to
// a temporary file beside it, renamed over it when complete. An existing
// image is replaced only with `force`, and only a plain file outside the
// repository's folder. Every block of the image is written once, from the
// newest backup that holds it; every extent read is checked against its
// checksum; a broken chain or a damaged backup writes nothing.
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

// SHA-256 (FIPS 180-4): the checksum of every extent a backup copies and of
// every manifest. The compression function has a portable form and one using
// the processor's SHA instructions, chosen at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvtool {

class Sha256 {
public:
    enum class Path { kFastest, kPortable, kShaInstructions };

    explicit Sha256(Path path = Path::kFastest);
    void Update(const void *data, size_t bytes);
    // The digest; the object starts over afterwards.
    void Final(uint8_t digest[32]);
    std::string FinalHex();

    // Whether this processor has the SHA instructions (and this build can use
    // them).
    static bool HasShaInstructions();

private:
    void Reset();
    void Blocks(const uint8_t *data, size_t blocks);

    uint32_t state_[8];
    uint8_t pending_[64];
    size_t pendingBytes_ = 0;
    uint64_t totalBytes_ = 0;
    bool instructions_ = false;
};

std::string Sha256Hex(const void *data, size_t bytes);
std::string HexOf(const uint8_t *bytes, size_t count);

} // namespace kvtool

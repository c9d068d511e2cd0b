#include "refdriver/bitmap_bits.h"

namespace kvref {

void ClearTaken(uint8_t *live, const uint8_t *snapshot, const uint8_t *keep, size_t bytes) {
    // A plain loop over restrict pointers, which the compiler turns into vector
    // code; byte stores through a member would reload every pointer after each.
    uint8_t *__restrict out = live;
    const uint8_t *__restrict taken = snapshot;
    const uint8_t *__restrict again = keep;
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(out[i] & ~(taken[i] & ~again[i]));
}

} // namespace kvref

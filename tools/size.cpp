/*
 * Works out and prints the tracking figures for a volume of a given size, without opening one. The
 * size becomes 512-byte units, the units give the granularity, and both give the block count, from
 * which the bitmap's size follows.
 */
#include "tools/size.h"

#include "monitor/bitmapfile/sizing.h"
#include "tools/blocks.h"
#include "tools/options.h"
#include "tools/report.h"
#include "tools/usage.h"

namespace kvtool {

int RunSize(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    SizeOptions o;
    std::string error;
    // A rejected size ends here with exit status 2, before any of the arithmetic below.
    if (!ParseSizeArgs(args, &o, &error)) return UsageError(err, error, "size");
    if (o.help) return PrintCommandHelp(out, "size"), kExitOk;

    // The driver reports the length in 512-byte units, whatever the sector size.
    const uint64_t units = o.sizeBytes / kDriverSectorBytes;
    // 64 GiB, for example, arrives here as 134217728 units.
    const uint32_t g = kv::GranularityForLength(units);
    const uint64_t blocks = BlockCount(units, g);
    const uint64_t bitmap = BitmapBytesFor(blocks);
    // Of the computed sizes only this one takes the sector size, so changing --sector-size leaves
    // the granularity and the bitmap as they were.
    const uint32_t file = kv::BitmapFileBytes(units, g, o.sectorBytes);
    out << "volume        " << o.sizeBytes << " bytes (" << FormatBytes(o.sizeBytes) << "): "
        << o.sizeBytes / o.sectorBytes << " sectors of " << o.sectorBytes << " bytes; the driver reports " << units
        << " units of 512 bytes (its unit, whatever the sector size)\n"
        << "granularity   " << g << " (units of 512 bytes per bit)\n"
        << "block size    " << g * kDriverSectorBytes << " bytes (" << FormatBytes(g * kDriverSectorBytes) << ")\n"
        << "bitmap        " << blocks << " bits, " << bitmap << " bytes (" << FormatBytes(bitmap)
        << "; the limit is below " << kv::kBitmapLimitBytes << ")\n"
        << "bitmap file   " << kv::kBitmapFileName << " of " << file << " bytes (" << FormatBytes(file) << ", "
        << file / o.sectorBytes << " sectors)\n"
        << "largest volume the module tracks: " << LargestVolumeText() << "\n";
    return kExitOk;
}

} // namespace kvtool

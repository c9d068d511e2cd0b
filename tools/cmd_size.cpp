// `kestrovan size`: what the module chooses for a volume of a given size.
#include "kestrovan/hostkit_bits.h"
#include "monitor/bitmapfile/sizing.h"
#include "backup/blocks.h"
#include "demo/options.h"
#include "demo/report.h"
#include "tools/commands.h"

namespace kvtool {
namespace cmd_size {

extern const char kHelp[] =
    "\n"
    "What the module chooses for a volume of BYTES: the granularity (512-byte units\n"
    "per bitmap bit), the bitmap's size, the size of the bitmap file QZMONBMP.SYS\n"
    "on the volume, and the block size in bytes. Refuses a volume above the\n"
    "largest the module can track. BYTES takes K, M, G, T and KiB, MiB, GiB, TiB\n"
    "(binary) or KB, MB, GB, TB (decimal: 64GB is 64 000 000 000 bytes); a volume\n"
    "of one sector is the smallest.\n"
    "\n"
    "  --sector-size N   the volume's bytes per sector (default 512); it sizes the\n"
    "                    bitmap file, never the granularity\n"
    "\n"
    "Exit status: 0, or 2 for a bad command line or a size the module cannot track.\n";

int Run(const CommandArgs &args, std::ostream &out, std::ostream &err) {
    SizeOptions o;
    std::string error;
    if (!ParseSizeArgs(args, &o, &error)) return UsageError(err, error, "size");
    if (o.help) return PrintCommandHelp(out, "size"), kExitOk;

    // The driver reports the length in 512-byte units, whatever the sector size.
    const uint64_t units = o.sizeBytes / KVHK_SECTOR_BYTES;
    const uint32_t g = kv::GranularityForLength(units);
    const uint64_t blocks = BlockCount(units, g);
    const uint64_t bitmap = kvhk_bitmap_bytes(blocks);
    const uint32_t file = kv::BitmapFileBytes(units, g, o.sectorBytes);
    out << "volume        " << o.sizeBytes << " bytes (" << FormatBytes(o.sizeBytes) << "): "
        << o.sizeBytes / o.sectorBytes << " sectors of " << o.sectorBytes << " bytes; the driver reports " << units
        << " units of 512 bytes (its unit, whatever the sector size)\n"
        << "granularity   " << g << " (units of 512 bytes per bit)\n"
        << "block size    " << g * KVHK_SECTOR_BYTES << " bytes (" << FormatBytes(g * KVHK_SECTOR_BYTES) << ")\n"
        << "bitmap        " << blocks << " bits, " << bitmap << " bytes (" << FormatBytes(bitmap)
        << "; the limit is below " << kv::kBitmapLimitBytes << ")\n"
        << "bitmap file   " << kv::kBitmapFileName << " of " << file << " bytes (" << FormatBytes(file) << ", "
        << file / o.sectorBytes << " sectors)\n"
        << "largest volume the module tracks: " << LargestVolumeText() << "\n";
    return kExitOk;
}

} // namespace cmd_size
} // namespace kvtool

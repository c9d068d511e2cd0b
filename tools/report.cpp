/*
 * Turns byte counts, bitmaps and a finished run into text for people and for programs. A
 * changed-block bitmap first becomes a grid of shares in MapVolume; PrintMap then draws that grid
 * through CellChar, with row labels from FormatBytes. WriteJson walks a DemoReport in one pass and
 * hands the lists to JsonList, which calls a small writer for each item. No state is kept between
 * calls.
 */
#include "tools/report.h"

#include <cstdio>

#include "refdriver/bitmap_bits.h"

namespace kvtool {

// Climbs to the largest unit not above the value and stops at PiB, so the product in the loop
// reaches 2^50 at most and cannot overflow. 1536 stops at KiB with a remainder of 512 and prints
// as 1.50 KiB; 2048 divides evenly and prints as 2 KiB.
std::string FormatBytes(uint64_t bytes) {
    static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    unsigned unit = 0;
    uint64_t scale = 1;
    while (unit + 1 < sizeof kUnits / sizeof kUnits[0] && bytes >= scale * 1024) {
        scale *= 1024;
        ++unit;
    }
    char text[32];
    if (bytes % scale == 0)
        std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(bytes / scale), kUnits[unit]);
    else
        std::snprintf(text, sizeof text, "%.2f %s", static_cast<double>(bytes) / static_cast<double>(scale),
                      kUnits[unit]);
    return text;
}

std::string FormatShare(uint64_t part, uint64_t whole) {
    // Keeps a zero whole out of the division, and lets a true zero print differently from a tiny
    // share: 1 of 100000 is 0.001 percent and gives <0.01%, where two decimals would read 0.00%.
    if (part == 0 || whole == 0) return "0%";
    const double percent = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    if (percent < 0.01) return "<0.01%";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%%", percent);
    return text;
}

std::string FormatHex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

VolumeMap MapVolume(const std::vector<uint8_t> &bitmap, uint64_t blocks, unsigned columns, unsigned rows) {
    VolumeMap map;
    map.columns = columns;
    map.rows = rows;
    map.blocks = blocks;
    const uint64_t cells = static_cast<uint64_t>(columns) * rows;
    map.shares.assign(cells, 0.0);
    // Without cells the division and remainder below would be by zero; the caller gets the
    // dimensions and an empty share list.
    if (cells == 0) return map;
    // Cell i starts at floor(i * blocks / cells) = i * q + floor(i * r / cells),
    // kept as a running sum so that no cell needs a division; the bits are then
    // counted for all cells in one walk over the words.
    const uint64_t q = blocks / cells, r = blocks % cells;
    // For 10 blocks in 4 cells, q and r are both 2: carry reaches 4 at the second and fourth
    // cells, each of which takes one more block, and the bounds become 0, 2, 5, 7, 10. The last
    // bound equals blocks, so no block is left out.
    std::vector<uint64_t> bounds(static_cast<size_t>(cells) + 1), counts(static_cast<size_t>(cells));
    uint64_t carry = 0;
    for (uint64_t cell = 0; cell < cells; ++cell) {
        uint64_t end = bounds[cell] + q;
        carry += r;
        // Both carry and r are below cells before the addition, so one subtraction brings carry
        // back into range.
        if (carry >= cells) {
            carry -= cells;
            ++end;
        }
        bounds[cell + 1] = end;
    }
    kvref::CountSetBitsBetween(bitmap.data(), bitmap.size(), bounds.data(), static_cast<size_t>(cells), counts.data());
    for (size_t cell = 0; cell < cells; ++cell) {
        // Clear and full cells, most of a map, skip the division (their shares are exact).
        const uint64_t width = bounds[cell + 1] - bounds[cell];
        // With more cells than blocks some cells have equal bounds and no bits to count; this skip
        // also keeps their zero width out of the division.
        if (counts[cell] == 0) continue;
        map.shares[cell] =
            counts[cell] == width ? 1.0 : static_cast<double>(counts[cell]) / static_cast<double>(width);
    }
    return map;
}

char CellChar(double share) {
    // The tests run upwards, so each one relies on those before it. A single changed block gives a
    // share above zero and shows at least a dot, however large the cell; exactly 0.10 gives ':'
    // and exactly 0.50 gives '#'.
    if (share <= 0.0) return ' ';
    if (share < 0.10) return '.';
    if (share < 0.50) return ':';
    return '#';
}

void PrintMap(std::ostream &out, const VolumeMap &map, uint64_t blockBytes, uint64_t volumeBytes,
              const std::string &indent) {
    const uint64_t cells = static_cast<uint64_t>(map.columns) * map.rows;
    const std::string frame = "+" + std::string(map.columns, '-') + "+";
    // Twelve spaces match the width of a row label (11 characters and a space), which puts the
    // frame's corners over the rows' bars.
    const std::string pad(12, ' ');
    out << indent << pad << frame << "\n";
    for (unsigned row = 0; row < map.rows; ++row) {
        // Multiplies before dividing, to get the row's first block as MapVolume cut it: row 1 of
        // an 8 x 4 map over 100 blocks starts at 1 * 8 * 100 / 32 = block 25, which is then scaled
        // to bytes.
        uint64_t rowStart = static_cast<uint64_t>(row) * map.columns * map.blocks / cells * blockBytes;
        // A label never names an offset past the volume's end.
        if (rowStart > volumeBytes) rowStart = volumeBytes;
        char label[16];
        std::snprintf(label, sizeof label, "%11s ", FormatBytes(rowStart).c_str());
        out << indent << label << "|";
        for (unsigned column = 0; column < map.columns; ++column)
            out << CellChar(map.shares[static_cast<size_t>(row) * map.columns + column]);
        out << "|\n";
    }
    out << indent << pad << frame << "\n";
    out << indent << "one cell: " << FormatBytes(volumeBytes / (cells == 0 ? 1 : cells))
        << " of the volume;  changed blocks in a cell: ' ' none  '.' under 10%  ':' 10-50%  '#' 50% or more\n";
}

namespace {

void JsonExtent(std::ostream &out, const Extent &e) {
    out << "{\"firstBlock\": " << e.firstBlock << ", \"blocks\": " << e.blocks << ", \"offset\": " << e.offset
        << ", \"length\": " << e.length << "}";
}

void JsonWrite(std::ostream &out, const Write &w) {
    out << "{\"offset\": " << w.offset << ", \"length\": " << w.length << ", \"kind\": \"" << KindName(w.kind)
        << "\"}";
}

// One item a line, the closing bracket under the key.
template <class T, class F>
void JsonList(std::ostream &out, const std::vector<T> &items, F item, const std::string &indent) {
    out << "[";
    // The separator goes before an item, so no comma trails the last one; an empty list skips both
    // line breaks and prints as [].
    for (size_t i = 0; i < items.size(); ++i) {
        out << (i == 0 ? "\n" : ",\n") << indent << "  ";
        item(out, items[i]);
    }
    if (!items.empty()) out << "\n" << indent;
    out << "]";
}

} // namespace

// Bit 0 decides whether the other bits are looked at. A state of 3 reads "epoch running,
// tracking", 5 reads "epoch running, paused, a snapshot out", and 6 is just "no epoch".
std::string DescribeState(uint32_t state) {
    if ((state & 1u) == 0) return "no epoch";
    std::string text = "epoch running, ";
    text += (state & 2u) != 0 ? "tracking" : "paused";
    if ((state & 4u) != 0) text += ", a snapshot out";
    return text;
}

namespace {

// Callers print the result unquoted, as a JSON number: 1.5 becomes 1.500.
std::string Ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ms);
    return text;
}

void JsonInfo(std::ostream &out, const InfoRecord &i) {
    // The tag is a hex string because many JSON readers hold numbers as doubles, which are exact
    // only up to 2^53. The state stays the raw number, not the words of DescribeState.
    out << "{\"tag\": \"" << FormatHex(i.tag) << "\", \"volumeUnits\": " << i.volumeUnits
        << ", \"granularity\": " << i.granularity << ", \"bitsSet\": " << i.bitsSet
        << ", \"bitmapBytes\": " << i.bitmapBytes << ", \"state\": " << i.state << ", \"epoch\": " << i.epoch
        << "}";
}

void JsonStep(std::ostream &out, const Step &s) {
    out << "{\"step\": \"" << s.name << "\", \"call\": \"" << s.call << "\", \"info\": ";
    JsonInfo(out, s.info);
    out << "}";
}

} // namespace

void WriteJson(std::ostream &out, const DemoReport &r) {
    out << "{\n"
        << "  \"volume\": {\"drive\": \"" << r.drive << ":\", \"bytes\": " << r.volumeBytes
        << ", \"sectorBytes\": " << r.sectorBytes << "},\n"
        << "  \"seed\": " << r.seed << ",\n"
        << "  \"workload\": \"" << r.workload << "\",\n"
        << "  \"tag\": \"" << FormatHex(r.tag) << "\",\n"
        << "  \"nextTag\": \"" << FormatHex(r.nextTag) << "\",\n"
        << "  \"granularity\": {\"sectors\": " << r.granularity << ", \"blockBytes\": "
        << static_cast<uint64_t>(r.granularity) * kDriverSectorBytes << "},\n"
        << "  \"blocks\": " << r.blocks << ",\n"
        << "  \"bitmapBytes\": " << r.bitmapBytes << ",\n"
        << "  \"bitmapFileBytes\": " << r.bitmapFileBytes << ",\n"
        << "  \"timings\": {\"openMs\": " << Ms(r.openMs) << "},\n"
        << "  \"steps\": ";
    JsonList(out, r.steps, JsonStep, "  ");
    out << ",\n  \"pause\": ";
    // The key is present in both cases: null tells a reader that no pause was made, an object
    // gives its figures and its writes.
    if (!r.pause.made) {
        out << "null";
    } else {
        out << "{\n    \"afterRound\": " << r.pause.afterRound << ",\n    \"tracked\": false,\n"
            << "    \"blocks\": " << r.pause.blocks << ",\n    \"bitsSetBefore\": " << r.pause.bitsBefore
            << ",\n    \"bitsSetAfter\": " << r.pause.bitsAfter << ",\n    \"unreportedBlocks\": "
            << r.pause.unreported << ",\n    \"writes\": ";
        JsonList(out, r.pause.writes, JsonWrite, "    ");
        out << "\n  }";
    }
    out << ",\n  \"rounds\": [";
    // Each round is an object with nested lists, so the separators are written here by the same
    // rule as in JsonList; the indents passed down match the depth of the key.
    for (size_t i = 0; i < r.rounds.size(); ++i) {
        const RoundReport &round = r.rounds[i];
        out << (i == 0 ? "\n" : ",\n") << "    {\n"
            << "      \"round\": " << round.number << ",\n"
            << "      \"changedBlocks\": " << round.changedBlocks << ",\n"
            << "      \"changedBytes\": " << round.changedBytes << ",\n"
            << "      \"verified\": " << (round.verified ? "true" : "false") << ",\n"
            << "      \"timings\": {\"infoMs\": " << Ms(round.timings.infoMs) << ", \"bitmapMs\": "
            << Ms(round.timings.bitmapMs) << ", \"extentsMs\": " << Ms(round.timings.extentsMs) << "},\n"
            << "      \"extents\": ";
        JsonList(out, round.extents, JsonExtent, "      ");
        out << ",\n      \"writes\": ";
        JsonList(out, round.writes, JsonWrite, "      ");
        out << "\n    }";
    }
    out << "\n  ]\n}\n";
}

} // namespace kvtool

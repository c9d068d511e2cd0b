#include "demo/report.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdio>

#include "kestrovan/hostkit.h"

namespace kvtool {

namespace {

// The map counted cell by cell, in one pass of the host library's count
// over the cells' bounds. (Drawing it from the runs of set bits instead
// saved 3 to 5 us on maps of few runs and cost 5 to 70 times this on maps
// with a run bound every bit or two: bench/blocks_bench.cpp, blocks/map.)
void CountCells(const std::vector<uint8_t> &bitmap, uint64_t blocks, uint64_t cells, std::vector<double> &shares) {
    // Cell i starts at floor(i * blocks / cells) = i * q + floor(i * r / cells),
    // kept as a running sum so that no cell needs a division.
    const uint64_t q = blocks / cells, r = blocks % cells;
    std::vector<uint64_t> bounds(static_cast<size_t>(cells) + 1), counts(static_cast<size_t>(cells));
    uint64_t carry = 0;
    for (uint64_t cell = 0; cell < cells; ++cell) {
        uint64_t end = bounds[cell] + q;
        carry += r;
        if (carry >= cells) {
            carry -= cells;
            ++end;
        }
        bounds[cell + 1] = end;
    }
    kvhk_count_between(bitmap.data(), bitmap.size(), bounds.data(), static_cast<size_t>(cells), counts.data());
    for (size_t cell = 0; cell < cells; ++cell) {
        const uint64_t width = bounds[cell + 1] - bounds[cell];
        if (counts[cell] == 0) continue;
        shares[cell] = counts[cell] == width ? 1.0 : static_cast<double>(counts[cell]) / static_cast<double>(width);
    }
}

} // namespace

VolumeMap MapVolume(const std::vector<uint8_t> &bitmap, uint64_t blocks, unsigned columns, unsigned rows) {
    VolumeMap map;
    map.columns = columns;
    map.rows = rows;
    map.blocks = blocks;
    const uint64_t cells = static_cast<uint64_t>(columns) * rows;
    map.shares.assign(cells, 0.0);
    if (cells == 0 || blocks == 0) return map;
    CountCells(bitmap, blocks, cells, map.shares);
    return map;
}

char CellChar(double share) {
    if (share <= 0.0) return ' ';
    if (share < 0.10) return '.';
    if (share < 0.50) return ':';
    return '#';
}

void PrintMap(std::ostream &out, const VolumeMap &map, uint64_t blockBytes, uint64_t volumeBytes,
              const std::string &indent) {
    const uint64_t cells = static_cast<uint64_t>(map.columns) * map.rows;
    const std::string frame = "+" + std::string(map.columns, '-') + "+";
    const std::string pad(12, ' ');
    out << indent << pad << frame << "\n";
    for (unsigned row = 0; row < map.rows; ++row) {
        uint64_t rowStart = static_cast<uint64_t>(row) * map.columns * map.blocks / cells * blockBytes;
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
    out << "{\"firstBlock\": " << e.first_block << ", \"blocks\": " << e.blocks << ", \"offset\": " << e.offset
        << ", \"length\": " << e.length << "}";
}

// Millions of these: formatted into one buffer, one write to the stream.
void JsonWrite(std::ostream &out, const Write &w, const std::string &lead) {
    out.write(lead.data(), static_cast<std::streamsize>(lead.size()));
    char line[128]; // the longest: two 20-digit numbers and the longest kind
    char *at = line;
    const auto put = [&](const char *text) {
        const size_t n = std::min(std::strlen(text), static_cast<size_t>(line + sizeof line - at));
        std::memcpy(at, text, n);
        at += n;
    };
    put("{\"offset\": ");
    at = std::to_chars(at, line + sizeof line, w.offset).ptr;
    put(", \"length\": ");
    at = std::to_chars(at, line + sizeof line, w.length).ptr;
    put(", \"kind\": \"");
    put(KindName(w.kind));
    put("\"}");
    out.write(line, at - line);
}

// A round's writes as a list, streamed.
bool JsonWrites(std::ostream &out, const WritesOf &writes, int round, const std::string &indent) {
    out << "[";
    const std::string first = "\n" + indent + "  ", next = ",\n" + indent + "  ";
    bool any = false;
    const bool ok = writes(round, [&](const Write &w) {
        JsonWrite(out, w, any ? next : first);
        any = true;
    });
    if (any) out << "\n" << indent;
    out << "]";
    return ok;
}

// One item a line, the closing bracket under the key.
template <class T, class F>
void JsonList(std::ostream &out, const std::vector<T> &items, F item, const std::string &indent) {
    out << "[";
    for (size_t i = 0; i < items.size(); ++i) {
        out << (i == 0 ? "\n" : ",\n") << indent << "  ";
        item(out, items[i]);
    }
    if (!items.empty()) out << "\n" << indent;
    out << "]";
}

} // namespace

std::string DescribeState(uint32_t state) {
    if ((state & 1u) == 0) return "no epoch";
    std::string text = "epoch running, ";
    text += (state & 2u) != 0 ? "tracking" : "paused";
    if ((state & 4u) != 0) text += ", a snapshot out";
    if ((state & 8u) != 0) text += ", writes missed since the last hand-back";
    return text;
}

namespace {

std::string Ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ms);
    return text;
}

void JsonInfo(std::ostream &out, const InfoRecord &i) {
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

bool WriteJson(std::ostream &out, const DemoReport &r, const WritesOf &writes) {
    out << "{\n"
        << "  \"volume\": {\"drive\": \"" << r.drive << ":\", \"bytes\": " << r.volumeBytes
        << ", \"sectorBytes\": " << r.sectorBytes << "},\n"
        << "  \"seed\": " << r.seed << ",\n"
        << "  \"workload\": \"" << r.workload << "\",\n"
        << "  \"tag\": \"" << FormatHex(r.tag) << "\",\n"
        << "  \"nextTag\": \"" << FormatHex(r.nextTag) << "\",\n"
        << "  \"granularity\": {\"sectors\": " << r.granularity << ", \"blockBytes\": "
        << static_cast<uint64_t>(r.granularity) * KVHK_SECTOR_BYTES << "},\n"
        << "  \"blocks\": " << r.blocks << ",\n"
        << "  \"bitmapBytes\": " << r.bitmapBytes << ",\n"
        << "  \"bitmapFileBytes\": " << r.bitmapFileBytes << ",\n"
        << "  \"timings\": {\"openMs\": " << Ms(r.openMs) << "},\n"
        << "  \"steps\": ";
    JsonList(out, r.steps, JsonStep, "  ");
    out << ",\n  \"pause\": ";
    if (!r.pause.made) {
        out << "null";
    } else {
        out << "{\n    \"afterRound\": " << r.pause.afterRound << ",\n    \"tracked\": false,\n"
            << "    \"blocks\": " << r.pause.blocks << ",\n    \"bitsSetBefore\": " << r.pause.bitsBefore
            << ",\n    \"bitsSetAfter\": " << r.pause.bitsAfter << ",\n    \"unreportedBlocks\": "
            << r.pause.unreported << ",\n    \"writes\": ";
        if (!JsonWrites(out, writes, -1, "    ")) return false;
        out << "\n  }";
    }
    out << ",\n  \"rounds\": [";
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
        if (!JsonWrites(out, writes, static_cast<int>(i), "      ")) return false;
        out << "\n    }";
    }
    out << "\n  ]\n}\n";
    return true;
}

} // namespace kvtool

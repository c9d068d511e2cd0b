#include "demo/report.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdio>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kestrovan/hostkit.h"

namespace kvtool {

namespace {

// Two doubles a store where the build has SSE2 (the compiler leaves this
// loop scalar at -O2).
void FillOnes(double *at, double *end) {
#if defined(__SSE2__)
    const __m128d ones = _mm_set1_pd(1.0);
    for (; end - at >= 2; at += 2) _mm_storeu_pd(at, ones);
#endif
    for (; at < end; ++at) *at = 1.0;
}

// Cell c holds blocks [Start(c), Start(c + 1)) with Start(c) = floor(c * blocks
// / cells). Most cells of a map are all clear or all set, so the map is drawn
// from the runs of set bits: a cell inside a run is 1 at once, a clear one is
// never touched (the shares start at 0), and only a cell that holds a run's
// end gets counted and divided. A block's cell and a cell's start come from a
// reciprocal and one exact correction, without a division.
class CellSink final : public RunSink {
public:
    CellSink(double *shares, uint64_t blocks, uint64_t cells, uint64_t limit)
        : shares_(shares), blocks_(blocks), cells_(cells), limit_(limit),
          perBlock_(1.0 / static_cast<double>(blocks)), perCell_(1.0 / static_cast<double>(cells)) {
        // Cells of a power of two blocks each (a volume and a map of powers of
        // two, the usual case) are found by shifts.
        const uint64_t width = blocks / cells;
        if (blocks % cells == 0 && (width & (width - 1)) == 0) shift_ = static_cast<unsigned>(__builtin_ctzll(width));
    }

    void Runs(const uint64_t *bounds, size_t runs) override {
        for (size_t k = 0; k < runs; ++k) {
            const uint64_t first = bounds[2 * k];
            if (first >= limit_) return; // bits past the blocks, or past the bitmap
            const uint64_t end = std::min(bounds[2 * k + 1], limit_);
            if (first >= openEnd_) {
                // A run in a later cell than the open one.
                Close();
                open_ = CellOf(first);
                openStart_ = kNone;
                openEnd_ = Start(open_ + 1);
            }
            const uint64_t cell = open_;
            if (end <= openEnd_) {
                shares_[cell] += Real(end - first);
                continue;
            }
            // The run leaves the cell, which is then complete; the cells it
            // covers are full, and the one it ends in stays open.
            shares_[cell] = (shares_[cell] + Real(openEnd_ - first)) / Real(openEnd_ - OpenStart());
            open_ = CellOf(end - 1);
            FillOnes(shares_ + cell + 1, shares_ + open_);
            openStart_ = Start(open_);
            openEnd_ = Start(open_ + 1);
            shares_[open_] = Real(end - openStart_);
        }
    }

    // Divides the cell still holding a count.
    void Close() {
        if (open_ == kNone) return;
        shares_[open_] /= Real(openEnd_ - OpenStart());
        open_ = kNone;
        openEnd_ = 0;
    }

private:
    static constexpr uint64_t kNone = ~uint64_t{0};
    static constexpr unsigned kNoShift = 64;

    // Everything here is below 2^53: the signed conversions, one instruction
    // each, where the unsigned ones branch on the top bit.
    static uint64_t Truncate(double x) { return static_cast<uint64_t>(static_cast<int64_t>(x)); }
    static double Real(uint64_t n) { return static_cast<double>(static_cast<int64_t>(n)); }

    // The c with Start(c) <= x < Start(c + 1): floor(((x + 1) * cells - 1) / blocks).
    uint64_t CellOf(uint64_t x) const {
        if (shift_ != kNoShift) return x >> shift_;
        const uint64_t scaled = (x + 1) * cells_ - 1;
        uint64_t c = Truncate(static_cast<double>(static_cast<int64_t>(scaled)) * perBlock_);
        c -= c * blocks_ > scaled ? 1 : 0;
        c += (c + 1) * blocks_ <= scaled ? 1 : 0;
        return c;
    }
    uint64_t Start(uint64_t c) const {
        if (shift_ != kNoShift) return c << shift_;
        const uint64_t scaled = c * blocks_;
        uint64_t s = Truncate(static_cast<double>(static_cast<int64_t>(scaled)) * perCell_);
        s -= s * cells_ > scaled ? 1 : 0;
        s += (s + 1) * cells_ <= scaled ? 1 : 0;
        return s;
    }

    double *shares_;
    uint64_t blocks_, cells_, limit_;
    double perBlock_, perCell_;
    unsigned shift_ = kNoShift;
    // The cell that may still take bits, its bounds (openStart_ found when needed).
    uint64_t open_ = kNone, openStart_ = kNone, openEnd_ = 0;

    uint64_t OpenStart() {
        if (openStart_ == kNone) openStart_ = Start(open_);
        return openStart_;
    }
};

// The map counted cell by cell: for more cells than blocks (cells without
// blocks) and for sizes whose products above would not be exact.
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
    // The runs' way needs every cell to hold a block, and (cells + 1) * blocks
    // below 2^53 so that the products and the counts in doubles are exact. It
    // costs tens of nanoseconds a run, counting a cell costs a pass over its
    // words and a few nanoseconds: cells of 64 words or more are counted.
    if (blocks < cells || blocks >= (uint64_t{1} << 53) / (cells + 1) || blocks / cells >= 4096) {
        CountCells(bitmap, blocks, cells, map.shares);
        return map;
    }
    CellSink sink(map.shares.data(), blocks, cells, std::min<uint64_t>(blocks, static_cast<uint64_t>(bitmap.size()) * 8));
    ScanRuns(bitmap, sink);
    sink.Close();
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
        << static_cast<uint64_t>(r.granularity) * kDriverSectorBytes << "},\n"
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

#include "demo/picture.h"

#include <cctype>
#include <cstdio>

#include "demo/font.h"
#include "demo/options.h"

namespace kvtool {

namespace {

constexpr unsigned kScale = 2; // font pixels per glyph pixel
constexpr unsigned kAdvance = (kGlyphWidth + 1) * kScale;
constexpr unsigned kLine = (kGlyphHeight + 4) * kScale;
constexpr unsigned kMargin = 16;
constexpr unsigned kCell = 7;
constexpr unsigned kScaleWidth = 8 * kAdvance + 8; // "12.5 GIB" and a tick
constexpr unsigned kMapLeft = kMargin + kScaleWidth;
constexpr unsigned kMapWidth = kPictureColumns * kCell, kMapHeight = kPictureRows * kCell;
constexpr unsigned kWidth = kMapLeft + kMapWidth + kMargin;
constexpr unsigned kScaleEvery = 8; // rows between offset labels

const uint8_t kBackground[3] = {250, 250, 247};
const uint8_t kInk[3] = {20, 20, 24};
const uint8_t kPauseInk[3] = {30, 90, 200};
const uint8_t kFrame[3] = {120, 120, 128};

class Canvas {
public:
    explicit Canvas(unsigned height) {
        image_.width = kWidth;
        image_.height = height;
        image_.rgb.resize(static_cast<size_t>(kWidth) * height * 3);
        Fill(0, 0, kWidth, height, kBackground);
    }
    void Fill(unsigned x, unsigned y, unsigned w, unsigned h, const uint8_t c[3]) {
        for (unsigned j = y; j < y + h && j < image_.height; ++j)
            for (unsigned i = x; i < x + w && i < image_.width; ++i) {
                uint8_t *p = &image_.rgb[(static_cast<size_t>(j) * image_.width + i) * 3];
                p[0] = c[0];
                p[1] = c[1];
                p[2] = c[2];
            }
    }
    void Frame(unsigned x, unsigned y, unsigned w, unsigned h, const uint8_t c[3]) {
        Fill(x, y, w, 1, c);
        Fill(x, y + h - 1, w, 1, c);
        Fill(x, y, 1, h, c);
        Fill(x + w - 1, y, 1, h, c);
    }
    // Text with its top left corner at (x, y); returns the x after it.
    unsigned Text(unsigned x, unsigned y, const std::string &text, const uint8_t c[3]) {
        for (char ch : text) {
            for (unsigned gy = 0; gy < kGlyphHeight; ++gy) {
                const uint8_t row = GlyphRow(ch, gy);
                for (unsigned gx = 0; gx < kGlyphWidth; ++gx)
                    if (row & (1u << (kGlyphWidth - 1 - gx)))
                        Fill(x + gx * kScale, y + gy * kScale, kScale, kScale, c);
            }
            x += kAdvance;
        }
        return x;
    }
    Image Take() { return std::move(image_); }

private:
    Image image_;
};

std::string Upper(std::string text) {
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string GiB(uint64_t bytes) {
    char text[32];
    const double gib = static_cast<double>(bytes) / static_cast<double>(kGiB);
    std::snprintf(text, sizeof text, gib >= 100 || gib == static_cast<double>(static_cast<uint64_t>(gib)) ? "%.0f GIB"
                                     : gib >= 10                                                      ? "%.1f GIB"
                                                                                                      : "%.2f GIB",
                  gib);
    return text;
}

void DrawMap(Canvas &canvas, unsigned top, const PicturePanel &panel, uint64_t volumeBytes) {
    const VolumeMap &map = panel.map;
    for (unsigned row = 0; row < map.rows && row < kPictureRows; ++row)
        for (unsigned column = 0; column < map.columns && column < kPictureColumns; ++column) {
            uint8_t c[3];
            CellColour(map.shares[static_cast<size_t>(row) * map.columns + column], panel.pause, c);
            canvas.Fill(kMapLeft + column * kCell, top + row * kCell, kCell, kCell, c);
        }
    canvas.Frame(kMapLeft - 1, top - 1, kMapWidth + 2, kMapHeight + 2, panel.pause ? kPauseInk : kFrame);
    // The offset of the first byte of every kScaleEvery-th row, and the end.
    for (unsigned row = 0; row <= kPictureRows; row += kScaleEvery) {
        const uint64_t offset = volumeBytes / kPictureRows * row;
        const unsigned y = top + row * kCell;
        canvas.Fill(kMapLeft - 6, y == top ? y : y - 1, 5, 1, kInk);
        const std::string label = row == kPictureRows ? GiB(volumeBytes) : GiB(offset);
        const unsigned textY = row == kPictureRows ? y - kGlyphHeight * kScale : y;
        canvas.Text(kMapLeft - 8 - static_cast<unsigned>(label.size()) * kAdvance, textY, label, kInk);
    }
}

} // namespace

void CellColour(double share, bool pause, uint8_t rgb[3]) {
    static const uint8_t kNone[3] = {52, 56, 64};
    static const uint8_t kLow[3] = {250, 214, 60};
    static const uint8_t kMid[3] = {245, 140, 30};
    static const uint8_t kHigh[3] = {215, 30, 30};
    static const uint8_t kPause[3] = {80, 160, 255};
    const uint8_t *c = share <= 0.0 ? kNone : pause ? kPause : share < 0.10 ? kLow : share < 0.50 ? kMid : kHigh;
    rgb[0] = c[0];
    rgb[1] = c[1];
    rgb[2] = c[2];
}

Image RenderPicture(const Picture &picture) {
    const unsigned panelHeight = 2 * kLine + 6 + kMapHeight + 16;
    const unsigned legendHeight = 2 * kLine + 8;
    const unsigned height =
        kMargin + 3 * kLine + static_cast<unsigned>(picture.panels.size()) * panelHeight + legendHeight + kMargin;
    Canvas canvas(height);

    unsigned y = kMargin;
    canvas.Text(kMargin, y, picture.title, kInk);
    y += kLine;
    canvas.Text(kMargin, y, picture.subtitle, kInk);
    y += kLine;
    canvas.Text(kMargin, y,
                "EACH MAP: THE VOLUME ROW BY ROW, 0 AT TOP LEFT; ONE ROW " +
                    Upper(FormatBytes(picture.volumeBytes / kPictureRows)) + ", ONE CELL " +
                    Upper(FormatBytes(picture.volumeBytes / kPictureRows / kPictureColumns)),
                kFrame);
    y += kLine;

    for (const PicturePanel &panel : picture.panels) {
        const uint8_t *ink = panel.pause ? kPauseInk : kInk;
        const unsigned x = canvas.Text(kMargin, y, panel.label, ink);
        canvas.Text(x + kAdvance, y, panel.figures, ink);
        y += kLine;
        canvas.Text(kMargin + 2 * kAdvance, y, panel.note, panel.pause ? kPauseInk : kFrame);
        y += kLine + 6;
        DrawMap(canvas, y, panel, picture.volumeBytes);
        y += kMapHeight + 16;
    }

    // The legend: a swatch for each colour, then what it means.
    struct Entry {
        double share;
        bool pause;
        const char *text;
    };
    const Entry rows[2][3] = {{{0.0, false, "NO BLOCK CHANGED"},
                               {0.05, false, "UNDER 10% OF A CELL'S BLOCKS"},
                               {0.3, false, "10-50%"}},
                              {{0.9, false, "50% OR MORE"},
                               {1.0, true, "WRITTEN WHILE PAUSED: NOT TRACKED"},
                               {-1, false, nullptr}}};
    for (const auto &row : rows) {
        unsigned x = kMargin;
        for (const Entry &entry : row) {
            if (entry.text == nullptr) continue;
            uint8_t c[3];
            CellColour(entry.share, entry.pause, c);
            canvas.Fill(x, y, 2 * kCell, 2 * kCell, c);
            canvas.Frame(x, y, 2 * kCell, 2 * kCell, kFrame);
            x = canvas.Text(x + 2 * kCell + 8, y, entry.text, kInk) + 3 * kAdvance;
        }
        y += kLine;
    }
    return canvas.Take();
}

} // namespace kvtool

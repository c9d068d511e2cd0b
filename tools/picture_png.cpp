// libpng's simplified API: it owns the format; we hand it RGB rows.
#include <png.h>

#include <cstdint>
#include <cstring>

#include "tools/picture.h"

namespace kvtool {

namespace {

constexpr unsigned kGapPixels = 8;

struct Rgb {
    uint8_t r, g, b;
};

Rgb CellColour(double share) {
    if (share <= 0.0) return {40, 44, 52};
    if (share > 1.0) share = 1.0;
    // Yellow for a touch, red for a cell written through.
    return {255, static_cast<uint8_t>(220 - 190 * share), static_cast<uint8_t>(60 - 40 * share)};
}

} // namespace

bool PictureAvailable() { return true; }

bool WritePicture(const std::string &path, const std::vector<VolumeMap> &maps, unsigned cellPixels,
                  std::string *error) {
    if (maps.empty() || cellPixels == 0) return *error = "nothing to draw", false;
    const unsigned width = maps[0].columns * cellPixels;
    unsigned height = 0;
    for (const VolumeMap &map : maps) height += map.rows * cellPixels;
    height += kGapPixels * static_cast<unsigned>(maps.size() - 1);

    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3, 255); // the gap is white
    unsigned top = 0;
    for (const VolumeMap &map : maps) {
        for (unsigned y = 0; y < map.rows * cellPixels; ++y)
            for (unsigned x = 0; x < map.columns * cellPixels && x < width; ++x) {
                const Rgb c = CellColour(map.shares[(y / cellPixels) * map.columns + x / cellPixels]);
                uint8_t *p = &pixels[(static_cast<size_t>(top + y) * width + x) * 3];
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
            }
        top += map.rows * cellPixels + kGapPixels;
    }

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr)) {
        *error = image.message[0] != '\0' ? image.message : "libpng could not write the file";
        png_image_free(&image);
        return false;
    }
    return true;
}

} // namespace kvtool

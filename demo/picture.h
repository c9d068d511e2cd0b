// The demo's picture: a title, one panel per round (and one for the pause)
// with its label and figures, an offset scale in GiB and a legend, drawn into
// RGB pixels here; the platform's PNG encoder writes the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demo/report.h"

namespace kvtool {

struct PicturePanel {
    std::string label;   // "ROUND 1"
    std::string figures; // "1234 BLOCKS CHANGED, 1.20% OF THE VOLUME"
    std::string note;    // a second line, may be empty
    VolumeMap map;
    bool pause = false; // untracked writes, drawn in the pause colour
};

struct Picture {
    std::string title;
    std::string subtitle;
    uint64_t volumeBytes = 0;
    std::vector<PicturePanel> panels;
};

// The map resolution a picture draws.
constexpr unsigned kPictureColumns = 128, kPictureRows = 32;

struct Image {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb; // rows top to bottom, 3 bytes a pixel
};

Image RenderPicture(const Picture &picture);

// The RGB colour of a map cell (the legend shows these).
void CellColour(double share, bool pause, uint8_t rgb[3]);

// PNG bytes of the image, by the platform's own encoder; false with a reason.
bool EncodePng(const Image &image, std::vector<uint8_t> *png, std::string *error);

} // namespace kvtool

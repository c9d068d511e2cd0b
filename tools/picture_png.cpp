// PNG by libpng's simplified API: it owns the format; we hand it RGB rows.
#include <png.h>

#include <cstring>

#include "tools/picture.h"

namespace kvtool {

bool EncodePng(const Image &image, std::vector<uint8_t> *png, std::string *error) {
    png_image info;
    std::memset(&info, 0, sizeof info);
    info.version = PNG_IMAGE_VERSION;
    info.width = image.width;
    info.height = image.height;
    info.format = PNG_FORMAT_RGB;
    png_alloc_size_t bytes = 0;
    // The first call tells the size, the second writes.
    if (png_image_write_to_memory(&info, nullptr, &bytes, 0, image.rgb.data(), 0, nullptr)) {
        png->resize(bytes);
        if (png_image_write_to_memory(&info, png->data(), &bytes, 0, image.rgb.data(), 0, nullptr)) {
            png->resize(bytes);
            return true;
        }
    }
    *error = info.message[0] != '\0' ? info.message : "libpng could not encode the picture";
    png_image_free(&info);
    return false;
}

} // namespace kvtool

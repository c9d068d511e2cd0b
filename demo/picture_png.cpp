// PNG by libpng's simplified API: it owns the format; we hand it RGB rows.
#include <png.h>

#include <cstring>

#include "demo/picture.h"

namespace kvtool {

bool EncodePng(const Image &image, std::vector<uint8_t> *png, std::string *error) {
    png_image info;
    std::memset(&info, 0, sizeof info);
    info.version = PNG_IMAGE_VERSION;
    info.width = image.width;
    info.height = image.height;
    info.format = PNG_FORMAT_RGB;
    // Encoded once, into room for the largest PNG these pixels can make.
    png_alloc_size_t bytes = PNG_IMAGE_PNG_SIZE_MAX(info);
    png->resize(static_cast<size_t>(bytes));
    if (png_image_write_to_memory(&info, png->data(), &bytes, 0, image.rgb.data(), 0, nullptr)) {
        png->resize(static_cast<size_t>(bytes));
        return true;
    }
    *error = info.message[0] != '\0' ? info.message : "libpng could not encode the picture";
    png_image_free(&info);
    return false;
}

} // namespace kvtool

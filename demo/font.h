// A 5 x 7 pixel font for the demo's picture: upper case, digits and the
// punctuation the picture's texts use. Lower case is drawn as upper case.
#pragma once

#include <cstdint>

namespace kvtool {

constexpr unsigned kGlyphWidth = 5, kGlyphHeight = 7;

// Row y of the glyph for c, bit 4 the leftmost pixel; a character without a
// glyph draws as a box.
uint8_t GlyphRow(char c, unsigned y);

} // namespace kvtool

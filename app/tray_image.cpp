/*
 * Paints the tray picture in two passes, a vertical gradient and then the letter over it, and
 * converts the result to 16-bit and one-bit pixels. The state picks the gradient, and the caller
 * passes the brightness separately. The mapping from decoder inputs to a state and the state's log
 * text are here too. Nothing is kept between calls.
 */
#include "app/tray_image.h"

#include <cstddef>

namespace app {

namespace {

// The letter Q inside rows and columns 2 to 13: '#' glyph colour, '+' the
// half-tone that smooths its curves.
constexpr const char* kGlyph[12] = {
    "...+####+...",
    "..##+..+##..",
    ".##......##.",
    ".##......##.",
    "##........##",
    "##........##",
    "##........##",
    "##....##..##",
    ".#.....##.#.",
    ".##+...+###.",
    "..###+.####+",
    "...+####+.##",
};
constexpr int kGlyphOrigin = 2;

// Parts must lie in 0 to 255, as nothing is masked: a larger green would spill into red. rgb(144,
// 144, 255) gives 0x9090FF.
constexpr uint32_t rgb(int red, int green, int blue)
{
    return (static_cast<uint32_t>(red) << 16) | (static_cast<uint32_t>(green) << 8) | static_cast<uint32_t>(blue);
}

} // namespace

void drawTrayImage(TrayState state, int brightness, TrayImage& image)
{
    for (int row = 0; row < kTrayImageSide; ++row) {
        // The strongest part runs from 128 in row 0 to 248 in row 15, so it stays within its eight
        // bits.
        const uint32_t background = state == TrayState::notReceiving ? rgb(128 + 8 * row, 64 + row, 32 + row)
                                                                     : rgb(32 + row, 64 + row, 128 + 8 * row);
        for (int column = 0; column < kTrayImageSide; ++column)
            image[row * kTrayImageSide + column] = background;
    }
    const uint32_t glyph = rgb(brightness, brightness, 255);
    // Halfway between the glyph colour and the blue gradient's top row (32, 64, 128): brightness
    // 144 gives (88, 104, 191), 255 gives (143, 159, 191).
    const uint32_t halfTone = rgb((brightness + 32) / 2, (brightness + 64) / 2, 191);
    for (int row = 0; row < 12; ++row) {
        for (int column = 0; column < 12; ++column) {
            uint32_t& pixel = image[(row + kGlyphOrigin) * kTrayImageSide + column + kGlyphOrigin];
            // A '.' matches neither case and leaves the gradient showing.
            if (kGlyph[row][column] == '#')
                pixel = glyph;
            else if (kGlyph[row][column] == '+')
                pixel = halfTone;
        }
    }
}

void toRgb565(const TrayImage& image, TrayImage16& out)
{
    for (std::size_t i = 0; i < image.size(); ++i) {
        const uint32_t p = image[i];
        const uint32_t red = (p >> 16) & 0xFF, green = (p >> 8) & 0xFF, blue = p & 0xFF;
        // Drops the low bits of each part: 0x9090FF becomes 31 | (36 << 5) | (18 << 11), which is
        // 0x949F.
        out[i] = static_cast<uint16_t>((blue >> 3) | ((green >> 2) << 5) | ((red >> 3) << 11));
    }
}

void toMonochrome(const TrayImage& image, TrayImage1& out)
{
    // Bits are only ever added below, so leftovers in the caller's array must go first.
    out.fill(0);
    for (int row = 0; row < kTrayImageSide; ++row) {
        for (int column = 0; column < kTrayImageSide; ++column) {
            const uint32_t p = image[row * kTrayImageSide + column];
            if ((p & 0x808000u) != 0)
                out[row * 2 + column / 8] |= static_cast<uint8_t>(0x80u >> (column % 8));
        }
    }
}

TrayState trayStateFor(bool switchEnabled, bool switchValue, int32_t streamStatus, int32_t audioPlayingNow)
{
    // The switch is tested first, so a stream status left at 1 does not matter while the decoder
    // is off.
    if (!switchEnabled || !switchValue)
        return TrayState::disabled;
    return streamStatus == 1 && audioPlayingNow == 1 ? TrayState::receiving : TrayState::notReceiving;
}

const char* trayStateName(TrayState state)
{
    switch (state) {
    case TrayState::disabled: return "decoder disabled";
    case TrayState::receiving: return "receiving";
    case TrayState::notReceiving: return "waiting for a stream";
    }
    return "unknown";
}

} // namespace app

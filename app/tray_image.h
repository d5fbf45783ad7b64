#pragma once
// The tray icon's picture: a 16 x 16 image drawn in memory for each decoder
// state, and its conversions for displays of 16 bits and of other depths.
// Pure functions; the headless tray logs the state and keeps the image so
// that a desktop tray can show it.
#include <array>
#include <cstdint>

namespace app {

enum class TrayState : int32_t {
    disabled = 0,     // the decoder is switched off
    receiving = 1,    // switched on and packets arrive
    notReceiving = 2, // switched on, no packets (yet, or any more)
};

inline constexpr int kTrayImageSide = 16;
// Pixels 0x00RRGGBB, rows top to bottom.
using TrayImage = std::array<uint32_t, kTrayImageSide * kTrayImageSide>;
// 5-6-5 pixels for a 16-bit display.
using TrayImage16 = std::array<uint16_t, kTrayImageSide * kTrayImageSide>;
// One bit a pixel, leftmost pixel in the top bit, 2 bytes a row.
using TrayImage1 = std::array<uint8_t, kTrayImageSide * 2>;

// 144 for the disabled look, 255 otherwise.
constexpr int trayBrightness(TrayState state) { return state == TrayState::disabled ? 144 : 255; }

// Draws the whole image: the gradient of the state (blue, or red for
// notReceiving) and the letter Q in the glyph colour (brightness,
// brightness, 255) with a half-tone edge ((b + 32) / 2, (b + 64) / 2, 191).
void drawTrayImage(TrayState state, int brightness, TrayImage& image);

// (blue >> 3) | ((green >> 2) << 5) | ((red >> 3) << 11) for every pixel.
void toRgb565(const TrayImage& image, TrayImage16& out);
// A pixel is set when bit 15 (top of green) or bit 23 (top of red) is set.
void toMonochrome(const TrayImage& image, TrayImage1& out);

// The state the icon shows. The decoder counts as on only when its switch
// is both enabled and true; receiving needs stream status 1 and audio
// playing 1.
TrayState trayStateFor(bool switchEnabled, bool switchValue, int32_t streamStatus, int32_t audioPlayingNow);

const char* trayStateName(TrayState state);

} // namespace app

/*
 * Compares tray icon pixels with fixed colours and counts. A state and its brightness go into
 * drawTrayImage, which fills a 16 by 16 array. The two conversions get hand-set pixels instead, so
 * their results do not depend on the drawing. A last table covers how switch and stream values
 * choose the state.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/tray_image.h"

namespace {

using app::TrayImage;
using app::TrayState;

// Pixels lie row by row, so row 15, column 0 is index 240.
uint32_t at(const TrayImage& image, int row, int column) { return image[row * 16 + column]; }

TEST(TrayImage, GradientsAndBorderPerState)
{
    struct Case {
        TrayState state;
        uint32_t top, bottom; // column 0 of rows 0 and 15
    };
    for (const Case c : {Case{TrayState::disabled, 0x204080, 0x2F4FF8}, Case{TrayState::receiving, 0x204080, 0x2F4FF8},
                         Case{TrayState::notReceiving, 0x804020, 0xF84F2F}}) {
        TrayImage image{};
        image.fill(0xDEADBEEF); // nothing of an earlier image may remain
        app::drawTrayImage(c.state, app::trayBrightness(c.state), image);
        EXPECT_EQ(at(image, 0, 0), c.top);
        EXPECT_EQ(at(image, 15, 0), c.bottom);
        // Rows and columns 0, 1, 14 and 15 keep the row's gradient.
        for (int row = 0; row < 16; ++row)
            for (int column : {0, 1, 14, 15}) {
                EXPECT_EQ(at(image, row, column), at(image, row, 0));
                EXPECT_EQ(at(image, column, row), at(image, column, 0));
            }
        // The fill left 0xDE in the top byte, so drawing must clear it.
        EXPECT_EQ(image[0] >> 24, 0u);
    }
}

TEST(TrayImage, GlyphHas56PixelsAndA10PixelHalfToneEdge)
{
    struct Case {
        TrayState state;
        // The half tone is the glyph colour averaged per channel with 0x204080, rounded down: 0x90
        // and 0x20 give 0x58. It is the same for notReceiving, although that gradient starts at
        // 0x804020.
        uint32_t glyph, halfTone;
    };
    for (const Case c : {Case{TrayState::disabled, 0x9090FF, 0x5868BF}, Case{TrayState::receiving, 0xFFFFFF, 0x8F9FBF},
                         Case{TrayState::notReceiving, 0xFFFFFF, 0x8F9FBF}}) {
        TrayImage image{};
        app::drawTrayImage(c.state, app::trayBrightness(c.state), image);
        EXPECT_EQ(std::count(image.begin(), image.end(), c.glyph), 56);
        EXPECT_EQ(std::count(image.begin(), image.end(), c.halfTone), 10);
    }
}

TEST(TrayImage, SixteenBitAndMonochromeConversions)
{
    TrayImage image{};
    image[0] = 0x00FF8040; // red 255, green 128, blue 64
    image[1] = 0x00008000; // only the top bit of green
    image[2] = 0x007F7FFF; // neither top bit: blue alone never counts
    image[9] = 0x00800000; // only the top bit of red
    image[31] = 0x00FFFFFF;
    app::TrayImage16 sixteen{};
    app::toRgb565(image, sixteen);
    // Red 255 becomes 31, green 128 becomes 32 and blue 64 becomes 8; shifted by 11, 5 and 0 bits
    // they add up to 0xFC08.
    EXPECT_EQ(sixteen[0], 0xFC08);
    EXPECT_EQ(sixteen[31], 0xFFFF);
    app::TrayImage1 mono{};
    app::toMonochrome(image, mono);
    // Each row takes two bytes, leftmost pixel in the top bit, so pixel 9 is bit 6 of byte 1.
    EXPECT_EQ(mono[0], 0xC0); // pixels 0 and 1 of row 0
    EXPECT_EQ(mono[1], 0x40); // pixel 9
    EXPECT_EQ(mono[3], 0x01); // pixel 15 of row 1
    EXPECT_EQ(std::count(mono.begin(), mono.end(), 0), 29);
}

TEST(TrayImage, StateFromSwitchAndStreamWords)
{
    struct Case {
        bool enabled, value;
        int32_t stream, playing;
        TrayState expected;
    };
    // Either switch flag being false outweighs a playing stream. Stream status 2 does not count as
    // receiving even while audio plays.
    const Case cases[] = {
        {true, false, 1, 1, TrayState::disabled},
        {false, true, 1, 1, TrayState::disabled}, // switched off by the enabled-state rules
        {true, true, 0, 0, TrayState::notReceiving},
        {true, true, 1, 0, TrayState::notReceiving},
        {true, true, 2, 1, TrayState::notReceiving},
        {true, true, 1, 1, TrayState::receiving},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::trayStateFor(c.enabled, c.value, c.stream, c.playing), c.expected)
            << c.enabled << c.value << c.stream << c.playing;
}

} // namespace

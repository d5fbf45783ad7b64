// Windows-1252 <-> UTF-8 at the edges of the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codepage.h"

using platform::cp1252ToUtf8;
using platform::utf8ToCp1252Lossy;

TEST(Codepage, Cp1252ToUtf8)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain ASCII", "plain ASCII"},
        {"5 \xB5s", "5 \xC2\xB5s"},              // micro sign
        {"\x80", "\xE2\x82\xAC"},                 // euro sign
        {"\x99", "\xE2\x84\xA2"},                 // trade mark
        {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},       // e acute
        {"\x81", "\xC2\x81"},                     // undefined byte: its C1 control
        {"\xFF", "\xC3\xBF"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cp1252ToUtf8(c.in), c.out) << c.in;
}

TEST(Codepage, Utf8ToCp1252RoundTripsAndReplacesTheRest)
{
    for (int byte = 1; byte < 256; ++byte) {
        const std::string one(1, static_cast<char>(byte));
        ASSERT_EQ(utf8ToCp1252Lossy(cp1252ToUtf8(one)), one) << byte;
    }
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"USB Audio \xC2\xAE", "USB Audio \xAE"},
        {"\xE4\xB8\xAD", "?"},          // a character cp1252 cannot hold
        {"\xF0\x9F\x8E\xB5 x", "? x"},  // four-byte sequence
        {"bad \xC3", "bad ?"},          // cut sequence
        {"\xC0\xAF", "??"},             // overlong form
        {"\x80x", "?x"},                // stray continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8ToCp1252Lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(platform::isAscii("abc"));
    EXPECT_FALSE(platform::isAscii("\xB5"));
}

TEST(Codepage, Utf8ReadingAndTheCodePageOfACodePoint)
{
    struct Case {
        std::string in;
        bool wellFormed;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xC2\xB5s \xE2\x82\xAC \xF0\x9F\x8E\xB5", true},
        {"\xB5", false},             // a Windows-1252 byte on its own
        {"\xC3", false},             // cut sequence
        {"\xE0\x80\xAF", false},     // overlong form
        {"\xED\xA0\x80", false},     // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", false}, // beyond U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::isUtf8(c.in), c.wellFormed) << c.in;

    const std::string text = "a\xC2\xB5\xE2\x82\xAC\xB5";
    std::size_t at = 0;
    std::vector<int32_t> read;
    while (at < text.size())
        read.push_back(platform::readUtf8(text, at));
    EXPECT_EQ(read, (std::vector<int32_t>{'a', 0xB5, 0x20AC, -1}));

    EXPECT_EQ(platform::windows1252ByteOf(0x20AC), 0x80);
    EXPECT_EQ(platform::windows1252ByteOf(0xFC), 0xFC);
    EXPECT_EQ(platform::windows1252ByteOf(0x2122), 0x99);
    EXPECT_EQ(platform::windows1252ByteOf(0x81), 0x81); // undefined byte: its C1 control
    EXPECT_EQ(platform::windows1252ByteOf(0x80), -1);   // the C1 control whose byte is the euro sign
    EXPECT_EQ(platform::windows1252ByteOf(0x3A9), -1);  // Greek capital omega
    EXPECT_EQ(platform::windows1252ByteOf(0x1F3B5), -1);
}

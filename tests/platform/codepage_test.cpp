// Windows-1252 <-> UTF-8 at the edges of the program.
#include <gtest/gtest.h>

#include <string>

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

/*
 * Converts text between Windows-1252 and UTF-8 and checks whether bytes are ASCII or well-formed
 * UTF-8. One table serves both directions: indexed by byte when encoding to UTF-8, searched by
 * code point on the way back. isUtf8() and utf8ToCp1252Lossy() both step through their input with
 * readUtf8(), which reports malformed bytes as -1.
 */
#include "platform/codepage.h"

#include <cstdint>

namespace platform {

namespace {

// Unicode code points of the bytes 0x80..0x9F in Windows-1252; the five
// undefined bytes map to the C1 control of the same value.
constexpr uint16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

uint32_t codePointOf(unsigned char byte)
{
    if (byte >= 0x80 && byte <= 0x9F)
        return kHighControls[byte - 0x80];
    return byte;
}

// Three bytes are the longest form needed, as every code point from codePointOf() is below
// 0x10000. Byte 0x80 becomes 0x20AC and is written as E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

bool isAscii(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

std::string cp1252ToUtf8(std::string_view text)
{
    if (isAscii(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text)
        appendUtf8(out, codePointOf(static_cast<unsigned char>(c)));
    return out;
}

// Code points 0x80..0x9F are not passed straight through: 0x81 is found in the table, but 0x80 is
// not and gives -1.
int windows1252ByteOf(uint32_t codePoint)
{
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF))
        return static_cast<int>(codePoint);
    for (int i = 0; i < 32; ++i)
        if (kHighControls[i] == codePoint)
            return 0x80 + i;
    return -1;
}

// `at` must be inside the text on entry. Each call moves it forward by at least one byte, even on
// an error, which is what lets the callers' loops end.
int32_t readUtf8(std::string_view text, std::size_t& at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    int length = 0;
    uint32_t cp = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        ++at; // stray continuation byte or invalid lead
        return -1;
    }
    // A sequence cut off by the end of the text fails here, before its missing bytes could be
    // read.
    bool valid = at + static_cast<std::size_t>(length) <= text.size();
    for (int k = 1; valid && k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + static_cast<std::size_t>(k)]);
        if ((next & 0xC0) != 0x80)
            valid = false;
        else
            cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms and UTF-16 surrogates are malformed too.
    static constexpr uint32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80, for example, decodes to 0, below the two-byte minimum 0x80, and is refused.
    if (!valid || cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++at; // resynchronise on the next byte
        return -1;
    }
    at += static_cast<std::size_t>(length);
    return static_cast<int32_t>(cp);
}

bool isUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();)
        if (readUtf8(text, i) < 0)
            return false;
    return true;
}

std::string utf8ToCp1252Lossy(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // A valid character without a Windows-1252 byte becomes one '?', but a malformed sequence can
    // give several: a trailing E2 82 yields two, one per byte.
    for (std::size_t i = 0; i < text.size();) {
        const int32_t cp = readUtf8(text, i);
        const int byte = cp < 0 ? -1 : windows1252ByteOf(static_cast<uint32_t>(cp));
        out += byte < 0 ? '?' : static_cast<char>(byte);
    }
    return out;
}

} // namespace platform

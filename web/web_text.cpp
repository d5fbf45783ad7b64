#include "web/web_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/codepage.h"

namespace web {
namespace {

// The escape of one byte, or null when the byte stands for itself.
const char* escapeOf(unsigned char c, char (&scratch)[5])
{
    switch (c) {
    case '"': return "\\\"";
    case '\'': return "\\'";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    default: break;
    }
    // Byte 0x1F becomes \x1F, four characters that fill scratch exactly with the NUL. The result
    // lasts only until the next call with the same scratch, so callers copy it at once.
    if (c < 0x20 || c == 0x7F) {
        std::snprintf(scratch, sizeof scratch, "\\x%02X", c);
        return scratch;
    }
    return nullptr;
}

} // namespace

int formatString(char* buffer, std::size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // A result of size or more means the text was cut: "abcdef" into 4 bytes stores "abc" and
    // returns 6.
    const int length = std::vsnprintf(size == 0 ? nullptr : buffer, size, format, arguments);
    va_end(arguments);
    return length < 0 ? -1 : length;
}

void appendBounded(char* destination, std::size_t capacity, const char* source)
{
    if (capacity == 0)
        return;
    std::size_t length = ::strnlen(destination, capacity);
    // No NUL was found within the buffer, so its last byte is given up for the terminator and
    // nothing is appended.
    if (length >= capacity)
        length = capacity - 1;
    while (length + 1 < capacity && *source != '\0')
        destination[length++] = *source++;
    destination[length] = '\0';
}

void escapeJsText(const char* source, char* destination, int limit)
{
    int written = 0;
    char scratch[5];
    for (; limit > 0 && *source != '\0'; ++source) {
        const char* escape = escapeOf(static_cast<unsigned char>(*source), scratch);
        const int length = escape ? static_cast<int>(std::strlen(escape)) : 1;
        // Stopping instead of skipping keeps the output a true prefix of the text: with limit 3,
        // ab"c gives ab, not abc.
        if (written + length > limit)
            break;
        if (escape)
            std::memcpy(destination + written, escape, static_cast<std::size_t>(length));
        else
            destination[written] = *source;
        written += length;
    }
    // The destination needs limit + 1 bytes; even a limit of zero or less writes this NUL.
    destination[written] = '\0';
}

void appendJsEscaped(std::string& out, std::string_view text)
{
    char scratch[5];
    for (const char c : text) {
        if (const char* escape = escapeOf(static_cast<unsigned char>(c), scratch))
            out += escape;
        else
            out += c;
    }
}

void appendJsonEscaped(std::string& out, std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // The test needs the unsigned byte: where char is signed, 0xE9 would be negative and
            // count as below 0x20.
            if (byte < 0x20 || byte == 0x7F) {
                char scratch[8];
                std::snprintf(scratch, sizeof scratch, "\\u%04X", byte);
                out += scratch;
            } else {
                out += c;
            }
        }
    }
}

namespace {

// The four hexadecimal digits of a \u escape at `at`, or -1.
int32_t hexQuad(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return -1;
    int32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

} // namespace

JsonText decodeJsonText(std::string_view raw, std::string& out)
{
    // On failure out keeps what was decoded so far, so callers must check the result. raw must not
    // view out's own storage, which is overwritten here.
    out.clear();
    const bool utf8 = platform::isUtf8(raw);
    auto put = [&](uint32_t codePoint) {
        const int byte = platform::windows1252ByteOf(codePoint);
        if (byte <= 0)
            return false; // nothing to store it as, or a NUL that would end the text
        out += static_cast<char>(byte);
        return true;
    };
    for (std::size_t i = 0; i < raw.size();) {
        const char c = raw[i];
        if (c != '\\') {
            if (!utf8 || static_cast<unsigned char>(c) < 0x80) {
                out += c;
                ++i;
            } else if (!put(static_cast<uint32_t>(platform::readUtf8(raw, i)))) {
                return JsonText::NotStorable;
            }
            continue;
        }
        if (i + 1 >= raw.size())
            return JsonText::BadEscape;
        const char kind = raw[i + 1];
        i += 2;
        char simple = 0;
        switch (kind) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return JsonText::BadEscape;
        }
        if (simple != 0) {
            out += simple;
            continue;
        }
        int32_t unit = hexQuad(raw, i);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
            return JsonText::BadEscape;
        i += 4;
        uint32_t codePoint = static_cast<uint32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) { // a pair of UTF-16 surrogates
            const int32_t low = i + 1 < raw.size() && raw[i] == '\\' && raw[i + 1] == 'u' ? hexQuad(raw, i + 2) : -1;
            if (low < 0xDC00 || low > 0xDFFF)
                return JsonText::BadEscape;
            i += 6;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // Windows-1252 has no such character, so a valid pair ends as NotStorable, apart from
            // a broken one.
            codePoint = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                        (static_cast<uint32_t>(low) - 0xDC00);
        }
        if (!put(codePoint))
            return JsonText::NotStorable;
    }
    return JsonText::Decoded;
}

bool hasControlCharacter(std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab counts too, and an empty text gives false.
        if (byte < 0x20 || byte == 0x7F)
            return true;
    }
    return false;
}

} // namespace web

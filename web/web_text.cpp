#include "web/web_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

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
    const int length = std::vsnprintf(size == 0 ? nullptr : buffer, size, format, arguments);
    va_end(arguments);
    return length < 0 ? -1 : length;
}

void appendBounded(char* destination, std::size_t capacity, const char* source)
{
    if (capacity == 0)
        return;
    std::size_t length = ::strnlen(destination, capacity);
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
        if (written + length > limit)
            break;
        if (escape)
            std::memcpy(destination + written, escape, static_cast<std::size_t>(length));
        else
            destination[written] = *source;
        written += length;
    }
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

bool hasControlCharacter(std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return true;
    }
    return false;
}

} // namespace web
